// Hands a finished export file to the back end, which asks where to save it.
import type { OpReply } from "./contract";
import { call_op } from "./ipc";

/** A multiple of 3, so that only the last chunk's Base64 carries padding. */
export const EXPORT_CHUNK_BYTES = 24_576;

function chunk_base64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 1) binary += String.fromCharCode(bytes[i]);
  return btoa(binary);
}

export function base64_of(bytes: Uint8Array): string {
  const pieces: string[] = [];
  for (let offset = 0; offset < bytes.length; offset += EXPORT_CHUNK_BYTES) {
    pieces.push(chunk_base64(bytes.subarray(offset, offset + EXPORT_CHUNK_BYTES)));
  }
  return pieces.join("");
}

/** The saved path, or null when the user cancelled the save dialog. */
export function save_export_file(filename: string, bytes: Uint8Array): Promise<OpReply<"saveExport">> {
  return call_op("saveExport", { filename, base64: base64_of(bytes) });
}
