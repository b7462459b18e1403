// What the shell runs that belongs to other front-end modules: the capture
// intake of every poll and cloud transcription (the cloud job runner), the
// batch export and the Feishu sync. The shell takes them as one object so
// tests can hand in their own.
import type { AssetDocument, FeishuSyncReply, WorkspaceSnapshot } from "../lib/contract";
import { sync_assets_to_feishu } from "../lib/feishu_sync";
import { export_assets } from "../engines/exports";
import { load_detail } from "../lib/detail";
import { save_export_file } from "../lib/export_file";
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
  /** Resolves to the saved file's path, or null when the save dialog was cancelled. */
  export_assets(assets: AssetDocument[], format: string): Promise<string | null>;
  sync_assets_to_feishu(snapshot: WorkspaceSnapshot, assets: AssetDocument[]): Promise<FeishuSyncReply>;
}

export const DEFAULT_SERVICES: ShellServices = {
  syncCaptures: (onSnapshot, onJobError) => cloud_runner().syncCaptures(onSnapshot, onJobError),
  transcribe: (asset, progress) => cloud_runner().transcribe(asset, progress),
  export_assets: async (assets, format) => {
    let saved: string | null = null;
    await export_assets(assets, format, {
      load_detail,
      save_export_file: async (name, bytes) => {
        saved = (await save_export_file(name, bytes)) ?? null;
        return saved;
      },
    });
    return saved;
  },
  sync_assets_to_feishu,
};
