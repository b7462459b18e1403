// The one cloud job runner of the page, wired to the window: the control
// plane of the build (a test build's window may name a loopback stand-in,
// which its allow-list then admits too), requests through the window's HTTP
// facility, files through `read_media`, pictures shrunk on a canvas.
import build from "../../../config/build.json";
import { call_op, read_media } from "../lib/ipc";
import { compress_image_for_ocr } from "./compress";
import { ControlPlaneClient, type HttpRequest, type HttpResponse } from "./control_plane_client";
import { CloudJobRunner, type CallOp } from "./runner";

function to_base64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

function from_base64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

interface FacilityReply {
  status: number;
  headers: [string, string][];
  body: string;
}

/** One request through the window's HTTP facility (allow-listed hosts only, no redirects). */
export async function facility_http(request: HttpRequest): Promise<HttpResponse> {
  const ipc = window.__VANTREL_IPC__;
  if (!ipc) throw new Error("浏览器预览。请在桌面应用中打开以访问本机工作区。");
  const reply = (await ipc.invoke("http_fetch", {
    method: request.method,
    url: request.url,
    headers: request.headers,
    body: request.body ? to_base64(request.body) : null,
    timeoutMs: request.timeoutMs,
  })) as FacilityReply;
  return { status: reply.status, headers: reply.headers, body: from_base64(reply.body) };
}

/** The control plane's base address: the build's, or the test window's loopback stand-in. */
export function control_plane_base(): string {
  const base = window.__VANTREL_IPC__?.controlPlaneBase;
  return typeof base === "string" && base !== "" ? base : build.controlPlaneBase;
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

let runner: CloudJobRunner | null = null;

export function cloud_runner(): CloudJobRunner {
  runner ??= new CloudJobRunner({
    call_op: call_op as unknown as CallOp,
    client: new ControlPlaneClient(control_plane_base(), facility_http, wait),
    read_media,
    compress_image_for_ocr,
  });
  return runner;
}
