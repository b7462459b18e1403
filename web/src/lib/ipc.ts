// The page's one channel to the back end: the window's bridge object.
// `call_op` sends an operation; its promise rejects with the back end's error
// text as a plain string, exactly as sent, so callers can show it through
// `localize_error` or compare it.
import type { OpArgs, OpName, OpReply, VantrelIpc } from "./contract";

function bridge(): VantrelIpc | undefined {
  return typeof window === "undefined" ? undefined : window.__VANTREL_IPC__;
}

/** True inside the program's window (the bridge object exists), false in a browser preview. */
export function is_desktop(): boolean {
  return bridge() !== undefined;
}

function error_text(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export function call_op<K extends OpName>(op: K, ...rest: keyof OpArgs<K> extends never ? [args?: OpArgs<K>] : [args: OpArgs<K>]): Promise<OpReply<K>> {
  const ipc = bridge();
  if (!ipc) return Promise.reject("浏览器预览。请在桌面应用中打开以访问本机工作区。");
  const args = rest[0] ?? {};
  return ipc.invoke("vantrel", { op, args }).then(
    (value) => (value === undefined ? null : value) as OpReply<K>,
    (error: unknown) => Promise.reject(error_text(error)),
  );
}

/** The bytes of a managed media file (only the cloud job runner reads files this way). */
export function read_media(path: string): Promise<ArrayBuffer> {
  const ipc = bridge();
  if (!ipc) return Promise.reject("浏览器预览。请在桌面应用中打开以访问本机工作区。");
  return ipc.invoke("read_media", { path }).then(
    (value) => value as ArrayBuffer,
    (error: unknown) => Promise.reject(error_text(error)),
  );
}

/** The local-asset URL of a media file the back end admitted; "" outside the window. */
export function asset_url(path: string): string {
  const ipc = bridge();
  return ipc ? ipc.assetUrl(path) : "";
}
