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

interface MediaLink {
  path: string;
  size: number;
}

/**
 * The bytes of a managed media file (only the cloud job runner reads files
 * this way). The back end checks the file as it always did (managed, no links,
 * at most 50 MiB, the same errors) and admits it to the local-asset server;
 * the bytes then come from there, many times faster than in a command reply.
 */
export async function read_media(path: string): Promise<ArrayBuffer> {
  const ipc = bridge();
  if (!ipc) return Promise.reject("浏览器预览。请在桌面应用中打开以访问本机工作区。");
  let link: MediaLink;
  try {
    link = (await ipc.invoke("read_media_link", { path })) as MediaLink;
  } catch (error) {
    return Promise.reject(error_text(error));
  }
  let bytes: ArrayBuffer;
  try {
    const response = await fetch(ipc.assetUrl(link.path), { cache: "no-store" });
    // The server checks the file again: gone, replaced by a link or no longer a file.
    if (!response.ok) return Promise.reject(response.status === 404 ? "Outside cache" : `Media read failed ${response.status}`);
    bytes = await response.arrayBuffer();
  } catch (error) {
    return Promise.reject(error_text(error));
  }
  if (bytes.byteLength !== link.size) return Promise.reject("File changed while read");
  return bytes;
}

/** The local-asset URL of a media file the back end admitted; "" outside the window. */
export function asset_url(path: string): string {
  const ipc = bridge();
  return ipc ? ipc.assetUrl(path) : "";
}
