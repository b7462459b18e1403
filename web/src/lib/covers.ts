// Covers are fetched by the back end into the media cache, strictly one at a
// time in the order asked, so a screen of cards never opens a burst of
// downloads; one failure does not hold up the next.
import { call_op } from "./ipc";

let chain: Promise<unknown> = Promise.resolve();

export function cache_cover(assetId: string): Promise<string> {
  const next = chain.then(
    () => call_op("cacheCover", { assetId }),
    () => call_op("cacheCover", { assetId }),
  );
  chain = next.catch(() => undefined);
  return next;
}
