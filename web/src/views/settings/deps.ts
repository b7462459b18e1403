// Temporary stand-ins for the shared library until it lands on main; every
// name here is replaced by the shared module of the same name.
import type { ReactNode } from "react";

export type FeishuConfigView = {
  mode: string;
  baseToken: string;
  assetTableId: string;
  commentTableId: string;
  appId: string;
  hasSecret: boolean;
  autoSync: boolean;
  cliAvailable: boolean;
};

export type CreatorAccount = {
  id: string;
  platform: string;
  nickname: string;
  handle: string;
  avatarUrl: string;
  updatedAt: string;
};

export type WorkspaceSnapshot = {
  assets: unknown[];
  collections: unknown[];
  jobs: { status: string }[];
  pairings: string[];
  port: number;
  appVersion?: string;
  settings: { cache: string | null; autoDelete: boolean; hotFolder?: string | null };
  feishu?: FeishuConfigView;
  creatorAccounts?: CreatorAccount[];
};

export type FeishuCliStatus = {
  installed: boolean;
  brand: string;
  userReady: boolean;
  botReady: boolean;
  userName: string;
};

export type UpdateInfo = {
  currentVersion: string;
  latestVersion: string;
  hasUpdate: boolean;
  downloadUrl: string | null;
  notes: string;
};

export const PLATFORM_LABELS: Record<string, string> = {
  douyin: "抖音",
  xiaohongshu: "小红书",
  local: "本地",
  bilibili: "哔哩哔哩",
  wechat_channels: "视频号",
};

type Ipc = { invoke(command: string, payload: unknown): Promise<unknown> };

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function call_op(op: string, args: Record<string, unknown> = {}): Promise<any> {
  const ipc = (window as unknown as { __VANTREL_IPC__?: Ipc }).__VANTREL_IPC__;
  if (!ipc) return Promise.reject("Desktop bridge unavailable");
  return ipc.invoke("vantrel", { op, args });
}

export async function save_export_file(_name: string, _bytes: Uint8Array): Promise<string | null> {
  throw new Error("not yet");
}

export function build_diagnostics(_snapshot: WorkspaceSnapshot): Uint8Array {
  return new Uint8Array();
}

export function parse_feishu_link(_text: string): { baseToken: string; tableId?: string } | null {
  return null;
}

export function Icon(_props: { name: string; size?: number }) {
  return null;
}

export function Modal(props: { title: string; close: () => void; children?: ReactNode }) {
  return props.children ?? null;
}
