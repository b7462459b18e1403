// The page's one channel to the back end: the window's bridge object.
// `call_op` sends an operation; its promise rejects with the back end's error
// text as a plain string, exactly as sent, so callers can show it through
// `localize_error` or compare it.
import type { OpArgs, OpName, OpReply, TaggedReply, VantrelIpc, WorkspaceSnapshot } from "./contract";
import { share_unchanged } from "./share_unchanged";
import { is_changes, merge_changes } from "./snapshot_changes";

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

/**
 * The last workspace snapshot and the tag of its text. The page reads the
 * snapshot every 2.5 s, and most of the time it is the one it holds: the
 * back end then sends nothing again, and the same object is the reply (the
 * page never changes a snapshot it got). After a change the page names the
 * snapshot it holds (`since`) and the back end sends only the works that
 * changed, which the reader merges into the held one; a changed snapshot
 * reuses what did not change, so the page keeps one copy of it.
 */
let lastSnapshot: { tag: string; value: WorkspaceSnapshot } | null = null;

type TaggedIpc = VantrelIpc & Required<Pick<VantrelIpc, "invokeTagged">>;

function ask_snapshot(ipc: TaggedIpc, args: { since?: string }, tag: string): Promise<TaggedReply> {
  return ipc.invokeTagged("vantrel", { op: "snapshot", args }, tag).catch((error: unknown) => Promise.reject(error_text(error)));
}

async function read_snapshot(ipc: TaggedIpc): Promise<WorkspaceSnapshot> {
  const known = lastSnapshot;
  let reply = await ask_snapshot(ipc, known ? { since: known.tag } : {}, known?.tag ?? "");
  if (reply.unchanged && known) return known.value;
  let value: WorkspaceSnapshot | null = null;
  if (is_changes(reply.value)) {
    // Merged into the snapshot it names; one that does not fit (it cannot
    // happen unless something is amiss) is read again whole.
    value = known ? merge_changes(known.value, known.tag, reply.value) : null;
    if (value && lastSnapshot && lastSnapshot.value !== known?.value) value = share_unchanged(lastSnapshot.value, value);
    if (!value) reply = await ask_snapshot(ipc, {}, "");
  }
  if (!value) {
    const fresh = reply.value as WorkspaceSnapshot;
    value = lastSnapshot ? share_unchanged(lastSnapshot.value, fresh) : fresh;
  }
  lastSnapshot = reply.tag ? { tag: reply.tag, value } : null;
  return value;
}

/** Forgets the last snapshot (tests start each window afresh). */
export function forget_snapshot(): void {
  lastSnapshot = null;
}

export function call_op<K extends OpName>(op: K, ...rest: keyof OpArgs<K> extends never ? [args?: OpArgs<K>] : [args: OpArgs<K>]): Promise<OpReply<K>> {
  const ipc = bridge();
  if (!ipc) return Promise.reject("浏览器预览。请在桌面应用中打开以访问本机工作区。");
  if (op === "snapshot" && ipc.invokeTagged) {
    return read_snapshot(ipc as TaggedIpc) as Promise<OpReply<K>>;
  }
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
