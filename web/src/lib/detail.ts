// An asset's detail without the texts no view can use: blank versions and
// recogniser output that is only box coordinates.
import type { AssetDetail } from "./contract";
import { call_op } from "./ipc";
import { is_coordinate_junk } from "./text";

export function usable_detail(detail: AssetDetail): AssetDetail {
  return {
    ...detail,
    versions: (detail.versions ?? []).filter((version) => {
      const text = (version.fullText ?? "").trim();
      return text !== "" && !is_coordinate_junk(text);
    }),
    ocr: (detail.ocr ?? []).filter((block) => !is_coordinate_junk(block.text ?? "")),
  };
}

// A read started when the user asks for a work, before its view is built: the
// back end reads while the page builds the view. It serves only the first load
// of that work in the same task (the view's first load runs in the task that
// built it); later it is dropped, so no load ever gets an older reply.
let early: { assetId: string; reply: Promise<AssetDetail> } | null = null;

/** Starts reading a work's detail for the view about to show it. */
export function prefetch_detail(assetId: string): void {
  const reply = call_op("detail", { assetId });
  // Whoever takes it sees the rejection; a dropped one needs no handler.
  reply.catch(() => undefined);
  const entry = { assetId, reply };
  early = entry;
  setTimeout(() => {
    if (early === entry) early = null;
  }, 0);
}

export async function load_detail(assetId: string): Promise<AssetDetail> {
  const taken = early;
  early = null;
  return usable_detail(await (taken && taken.assetId === assetId ? taken.reply : call_op("detail", { assetId })));
}
