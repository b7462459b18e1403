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

export async function load_detail(assetId: string): Promise<AssetDetail> {
  return usable_detail(await call_op("detail", { assetId }));
}
