// The views of the rail, and the workspace as the page knows it before the
// back end's first reply.
import type { WorkspaceSnapshot } from "../lib/contract";
import type { IconName } from "./Icon";

export type ViewKey = "board" | "editor" | "library" | "publish" | "settings";

export const NAV_VIEWS: readonly { key: ViewKey; label: string; icon: IconName }[] = [
  { key: "board", label: "爆款选品台", icon: "board" },
  { key: "editor", label: "拉片精修台", icon: "cut" },
  { key: "library", label: "对标资产库", icon: "library" },
  { key: "publish", label: "发布与账号", icon: "send" },
  { key: "settings", label: "设置与诊断", icon: "settings" },
];

export const EMPTY_SNAPSHOT: WorkspaceSnapshot = Object.freeze({
  assets: [],
  collections: [],
  glossary: [],
  publishDrafts: [],
  settings: { cache: "", autoDelete: false },
  port: 0,
  pairings: [],
  rules: { ruleVersion: "" },
  jobs: [],
}) as WorkspaceSnapshot;

export const PREVIEW_MESSAGE = "浏览器预览。请在桌面应用中打开以访问本机工作区。";

/** Whether the snapshot's Feishu settings let assets sync on their own. */
export function feishu_auto_sync_on(snapshot: WorkspaceSnapshot): boolean {
  const feishu = snapshot.feishu;
  return Boolean(feishu?.autoSync && feishu.baseToken && feishu.assetTableId);
}
