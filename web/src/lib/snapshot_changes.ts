// The page's reader of a snapshot that carries only what changed since the
// one the page holds: it rebuilds the whole document from the held one, so
// that everything above the reader sees exactly what a whole reply gives.
import type { AssetDocument, SnapshotChanges, WorkspaceSnapshot } from "./contract";
import { same_json } from "./share_unchanged";

/** Whether a `snapshot` reply carries only what changed (member `delta`). */
export function is_changes(value: unknown): value is SnapshotChanges {
  return typeof value === "object" && value !== null && "delta" in value;
}

function is_index_list(value: unknown): value is number[] {
  return Array.isArray(value) && value.every((n) => Number.isInteger(n) && n >= 0);
}

/**
 * The whole snapshot that `reply` describes as changes to `held` (the
 * snapshot of tag `heldTag`), or null when the reply does not fit it (the
 * caller then asks for the whole document). What did not change keeps its
 * object from `held`, a changed work too when its document is the same, and
 * an unchanged workspace is `held` itself.
 */
export function merge_changes(held: WorkspaceSnapshot, heldTag: string, reply: SnapshotChanges): WorkspaceSnapshot | null {
  const { delta, assets: sent, ...members } = reply;
  if (typeof delta !== "object" || delta === null || delta.base !== heldTag) return null;
  if (!Array.isArray(sent) || !is_index_list(delta.at) || delta.at.length !== sent.length) return null;
  if (!Array.isArray(delta.removed) || !Number.isInteger(delta.count)) return null;
  const drop = new Set<string>(delta.removed);
  for (const work of sent) drop.add(work.id);

  const before = held.assets ?? [];
  const old = new Map<string, AssetDocument>();
  const assets: AssetDocument[] = [];
  let next = 0;
  const place_sent = () => {
    while (next < sent.length && delta.at[next] === assets.length) {
      const work = sent[next];
      const kept = old.get(work.id);
      assets.push(kept && same_json(kept, work) ? kept : work);
      next += 1;
    }
  };
  // A sent work may go before the held copy of itself is reached: its old
  // object is looked up first so that an equal document keeps it.
  for (const work of before) if (drop.has(work.id)) old.set(work.id, work);
  for (const work of before) {
    if (drop.has(work.id)) continue;
    place_sent();
    assets.push(work);
  }
  place_sent();
  if (next !== sent.length || assets.length !== delta.count) return null;

  let assetsSame = assets.length === before.length;
  for (let i = 0; assetsSame && i < assets.length; i += 1) assetsSame = assets[i] === before[i];
  const merged = { ...members, assets: assetsSame ? before : assets } as WorkspaceSnapshot;
  const record = merged as unknown as Record<string, unknown>;
  const previous = held as unknown as Record<string, unknown>;
  for (const key of Object.keys(record)) {
    if (key !== "assets" && same_json(previous[key], record[key])) record[key] = previous[key];
  }
  const keys = new Set([...Object.keys(previous), ...Object.keys(record)]);
  for (const key of keys) if (previous[key] !== record[key]) return merged;
  return held;
}
