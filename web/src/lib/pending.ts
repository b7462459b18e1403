// Functions of front-end modules that arrive after the shell: the document
// exports, the Feishu records and the cloud job runner. Until their modules
// land, each fails with the same text the back end uses for its own missing
// operations, and the views show it as any other failure.
import type { AssetDetail, AssetDocument, FeishuSyncItem } from "./contract";

function not_available(name: string): Error {
  return new Error(`Operation not available yet: ${name}`);
}

export interface ZipEntry {
  name: string;
  bytes: Uint8Array;
}

export function write_stored_zip(_entries: ZipEntry[]): Uint8Array {
  throw not_available("write_stored_zip");
}

export function build_feishu_record(
  _asset: AssetDocument,
  _collectionName: string,
  _versions: AssetDetail["versions"],
  _ocr: AssetDetail["ocr"],
  _analyses: AssetDetail["analyses"],
  _comments: AssetDetail["comments"],
): FeishuSyncItem {
  throw not_available("build_feishu_record");
}

export async function export_assets(_assets: AssetDocument[], format: string): Promise<void> {
  throw not_available(`export_assets ${format}`);
}
