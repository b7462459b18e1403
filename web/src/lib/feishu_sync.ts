// Sends a list of assets to the Feishu tables in one call. Details are read
// one after the other; when one cannot be read nothing is sent.
import type { AssetDocument, FeishuSyncItem, OpReply, WorkspaceSnapshot } from "./contract";
import { load_detail } from "./detail";
import { call_op } from "./ipc";
import { build_feishu_record } from "../engines/feishu";

export async function sync_assets_to_feishu(
  snapshot: WorkspaceSnapshot,
  assets: readonly AssetDocument[],
): Promise<OpReply<"syncFeishu">> {
  const names = new Map((snapshot.collections ?? []).map((c) => [c.id, c.name]));
  const items: FeishuSyncItem[] = [];
  for (const asset of assets) {
    const detail = await load_detail(asset.id);
    items.push(
      build_feishu_record(
        asset,
        names.get(asset.collectionId) ?? asset.collectionId,
        detail.versions,
        detail.ocr,
        detail.analyses,
        detail.comments,
      ),
    );
  }
  return call_op("syncFeishu", { items });
}
