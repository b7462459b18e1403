// What the shell hands each view.
import type { AssetDocument, WorkspaceSnapshot } from "../lib/contract";
import type { ToastAction } from "./Toast";

export type BatchKind = "download" | "asr" | "save" | "feishu" | "xlsx" | "csv" | "zip";

/** Shows a toast (with a button when `action` is given); English error texts become their Chinese wording. */
export type Notice = (message: unknown, action?: ToastAction | null) => void;
/** Reads a new snapshot; resolves when it is applied or dropped. */
export type Refresh = () => Promise<void>;

export interface BoardProps {
  snapshot: WorkspaceSnapshot;
  removeOne: (asset: AssetDocument) => void;
  remove: () => void;
  downloadingId: string;
  selectIds: ReadonlySet<string>;
  /** Sets the selection; pass a function of the current one so clicks in one frame all count. */
  select: (next: ReadonlySet<string> | ((current: ReadonlySet<string>) => ReadonlySet<string>)) => void;
  busy: boolean;
  batch: (kind: BatchKind) => void;
  open: (asset: AssetDocument, ms?: number) => void;
  importFile: () => void;
  settings: () => void;
  notice: Notice;
}

export interface LibraryProps {
  snapshot: WorkspaceSnapshot;
  removeOne: (asset: AssetDocument) => void;
  busy: boolean;
  open: (asset: AssetDocument, ms?: number) => void;
  search: () => void;
  importFile: () => void;
  notice: Notice;
}

export interface PublishProps {
  snapshot: WorkspaceSnapshot;
  openAsset: (asset: AssetDocument, ms?: number) => void;
  refresh: Refresh;
  notice: Notice;
}

export interface SettingsProps {
  snapshot: WorkspaceSnapshot;
  notice: Notice;
  refresh: Refresh;
}

export interface EditorProps {
  asset: AssetDocument;
  snapshot: WorkspaceSnapshot;
  busy: boolean;
  importFile: () => void;
  remove: () => void;
  jump: { ms: number; n: number };
  notice: Notice;
  refresh: Refresh;
}
