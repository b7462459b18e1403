// What the shell runs that belongs to other front-end modules: the capture
// intake of every poll and cloud transcription (the cloud job runner), the
// batch export and the Feishu sync. The shell takes them as one object so
// tests can hand in their own.
import type { AssetDocument, FeishuSyncReply, WorkspaceSnapshot } from "../lib/contract";
import { sync_assets_to_feishu } from "../lib/feishu_sync";
import { export_assets } from "../engines/exports";
import { cloud_runner } from "../cloud";

export interface ShellServices {
  /**
   * One intake step of the poll: reads the snapshot first and hands it to
   * `onSnapshot`, then applies pending captures and resumes cloud jobs.
   * Resolves true when it changed something, so the shell reads again.
   */
  syncCaptures(
    onSnapshot: (snapshot: WorkspaceSnapshot) => void,
    onJobError?: (error: unknown) => void,
  ): Promise<boolean>;
  transcribe(asset: AssetDocument, progress?: (text: string) => void): Promise<unknown>;
  export_assets(assets: AssetDocument[], format: string): Promise<void>;
  sync_assets_to_feishu(snapshot: WorkspaceSnapshot, assets: AssetDocument[]): Promise<FeishuSyncReply>;
}

export const DEFAULT_SERVICES: ShellServices = {
  syncCaptures: (onSnapshot, onJobError) => cloud_runner().syncCaptures(onSnapshot, onJobError),
  transcribe: (asset, progress) => cloud_runner().transcribe(asset, progress),
  export_assets: (assets, format) => export_assets(assets, format),
  sync_assets_to_feishu,
};
