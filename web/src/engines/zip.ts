// A stored (uncompressed) ZIP writer with fixed records: no clock, no extra
// fields, no data descriptors, no ZIP64. The same entries always give the same
// bytes. Names are checked against what Windows can extract before anything
// is written; the archive is one array of exactly the computed size.
//
// The central directory says the archive was made on Unix, with each entry a
// regular file of mode 0644. Info-ZIP's unzip reads names of archives made on
// MS-DOS as code page 437 whatever the UTF-8 flag says, so the Chinese names
// came out garbled there; with the Unix host it takes the flag, as zipfile,
// 7-Zip, libarchive and Windows' own reader do.

export interface ZipEntry {
  /** A relative path with "/" between folders. */
  name: string;
  bytes: Uint8Array;
}

export const ZIP_TOO_MANY_ENTRIES = "ZIP 条目过多";
export const ZIP_INVALID_NAME = "无效 ZIP 文件名";
export const ZIP_DUPLICATE_NAME = "重复 ZIP 文件名";
export const ZIP_NAME_TOO_LONG = "ZIP 文件名过长";
export const ZIP_TOO_LARGE = "超过 ZIP32 上限";

const MAX_ENTRIES = 65_534;
const MAX_NAME_BYTES = 65_535;
const ZIP32_LIMIT = 0xffff_ffff;
const LOCAL_HEADER = 30;
const CENTRAL_HEADER = 46;
const END_RECORD = 22;
const VERSION = 20;
// High byte 3: Unix; low byte 30: the writer follows version 3.0 of the format.
const VERSION_MADE_BY = (3 << 8) | 30;
// A regular file (S_IFREG) readable by all, writable by its owner, in the high
// half; the low half (MS-DOS attributes) stays empty.
const EXTERNAL_ATTRIBUTES_FILE = 0o100644 * 0x1_0000;
const UTF8_NAME_FLAG = 0x0800;
const DOS_DATE_1980_01_01 = 0x0021;

// Sixteen tables of 256 entries: the first is the standard reflected table,
// table k gives the effect of a byte followed by k zero bytes, so the loop
// takes sixteen bytes (four 32-bit words) per step and each byte is still
// looked up once, in the table for its position. They are built when the
// module loads (16 KiB, a few microseconds): tables held in constants let the
// engine drop the bounds checks of the byte lookups.
function crc_tables(): Int32Array[] {
  const t: Int32Array[] = Array.from({ length: 16 }, () => new Int32Array(256));
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[0][n] = c;
  }
  for (let n = 0; n < 256; n++) {
    let c = t[0][n];
    for (let k = 1; k < 16; k++) {
      c = t[0][c & 0xff] ^ (c >>> 8);
      t[k][n] = c;
    }
  }
  return t;
}

const [T0, T1, T2, T3, T4, T5, T6, T7, T8, T9, T10, T11, T12, T13, T14, T15] = crc_tables();

// Words are read in the machine's byte order; the word loop assumes the
// first byte in memory is the lowest, and is skipped on other machines.
const LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

/** The CRC-32 of ZIP (reflected polynomial 0xEDB88320), as an unsigned number. */
export function crc32(bytes: Uint8Array): number {
  let crc = -1;
  let i = 0;
  const n = bytes.length;
  // Bytes up to a 4-byte boundary of the buffer one at a time, then whole
  // 16-byte blocks as words, then the rest one at a time.
  const head = Math.min(n, (4 - (bytes.byteOffset & 3)) & 3);
  while (i < head) crc = T0[(crc ^ bytes[i++]) & 0xff] ^ (crc >>> 8);
  const blocks = LITTLE_ENDIAN ? (n - i) >>> 4 : 0;
  if (blocks > 0) {
    const words = new Int32Array(bytes.buffer, bytes.byteOffset + i, blocks * 4);
    for (let w = 0; w < words.length; w += 4) {
      const a = words[w] ^ crc;
      const b = words[w + 1];
      const c = words[w + 2];
      const d = words[w + 3];
      crc =
        T15[a & 0xff] ^
        T14[(a >>> 8) & 0xff] ^
        T13[(a >>> 16) & 0xff] ^
        T12[a >>> 24] ^
        T11[b & 0xff] ^
        T10[(b >>> 8) & 0xff] ^
        T9[(b >>> 16) & 0xff] ^
        T8[b >>> 24] ^
        T7[c & 0xff] ^
        T6[(c >>> 8) & 0xff] ^
        T5[(c >>> 16) & 0xff] ^
        T4[c >>> 24] ^
        T3[d & 0xff] ^
        T2[(d >>> 8) & 0xff] ^
        T1[(d >>> 16) & 0xff] ^
        T0[d >>> 24];
    }
    i += blocks * 16;
  }
  while (i < n) crc = T0[(crc ^ bytes[i++]) & 0xff] ^ (crc >>> 8);
  return (crc ^ -1) >>> 0;
}

// eslint-disable-next-line no-control-regex -- control characters are what this refuses
const FORBIDDEN_NAME_CHARACTERS = /[<>:"\\|?*\u0000-\u001f]/;
// Names Windows opens as devices whatever follows their first dot, in any
// letter case, also with white space before that dot: the superscript ports
// and the console's own two count as well.
const DEVICE_NAMES = new Set(["CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"]);
const DEVICE_PORT = /^(?:COM|LPT)[1-9\u00b9\u00b2\u00b3]$/;
const TRAILING_WHITE_SPACE = /[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/;

/** True when Windows takes the file name (one path part) for a device. */
export function is_reserved_device_name(name: string): boolean {
  const dot = name.indexOf(".");
  const stem = (dot < 0 ? name : name.slice(0, dot)).replace(TRAILING_WHITE_SPACE, "").toUpperCase();
  return DEVICE_NAMES.has(stem) || DEVICE_PORT.test(stem);
}

// A name must be writable as UTF-8, so a surrogate without its partner is refused.
const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;

function valid_name(name: string): boolean {
  if (typeof name !== "string" || LONE_SURROGATE.test(name)) return false;
  return name
    .split("/")
    .every(
      (part) =>
        part !== "" &&
        !FORBIDDEN_NAME_CHARACTERS.test(part) &&
        !part.endsWith(".") &&
        !part.endsWith(" ") &&
        !is_reserved_device_name(part),
    );
}

const encoder = new TextEncoder();

/** The archive of the entries, in their order; throws an Error with one of the ZIP_* texts. */
export function write_stored_zip(entries: readonly ZipEntry[]): Uint8Array {
  if (entries.length > MAX_ENTRIES) throw new Error(ZIP_TOO_MANY_ENTRIES);
  const names: Uint8Array[] = [];
  const folded = new Set<string>();
  for (const entry of entries) {
    if (!valid_name(entry.name)) throw new Error(ZIP_INVALID_NAME);
    const key = entry.name.normalize("NFC").toLowerCase();
    if (folded.has(key)) throw new Error(ZIP_DUPLICATE_NAME);
    folded.add(key);
    const name = encoder.encode(entry.name);
    if (name.length > MAX_NAME_BYTES) throw new Error(ZIP_NAME_TOO_LONG);
    names.push(name);
  }
  let local_size = 0;
  let central_size = 0;
  entries.forEach((entry, i) => {
    local_size += LOCAL_HEADER + names[i].length + entry.bytes.length;
    central_size += CENTRAL_HEADER + names[i].length;
  });
  const size = local_size + central_size + END_RECORD;
  if (size >= ZIP32_LIMIT) throw new Error(ZIP_TOO_LARGE);

  const out = new Uint8Array(size);
  const view = new DataView(out.buffer);
  const offsets: number[] = [];
  const crcs: number[] = [];
  let at = 0;
  entries.forEach((entry, i) => {
    const name = names[i];
    const crc = crc32(entry.bytes);
    offsets.push(at);
    crcs.push(crc);
    view.setUint32(at, 0x04034b50, true);
    view.setUint16(at + 4, VERSION, true);
    view.setUint16(at + 6, UTF8_NAME_FLAG, true);
    view.setUint16(at + 8, 0, true);
    view.setUint16(at + 10, 0, true);
    view.setUint16(at + 12, DOS_DATE_1980_01_01, true);
    view.setUint32(at + 14, crc, true);
    view.setUint32(at + 18, entry.bytes.length, true);
    view.setUint32(at + 22, entry.bytes.length, true);
    view.setUint16(at + 26, name.length, true);
    view.setUint16(at + 28, 0, true);
    out.set(name, at + LOCAL_HEADER);
    out.set(entry.bytes, at + LOCAL_HEADER + name.length);
    at += LOCAL_HEADER + name.length + entry.bytes.length;
  });
  const central_offset = at;
  entries.forEach((entry, i) => {
    const name = names[i];
    view.setUint32(at, 0x02014b50, true);
    view.setUint16(at + 4, VERSION_MADE_BY, true);
    view.setUint16(at + 6, VERSION, true);
    view.setUint16(at + 8, UTF8_NAME_FLAG, true);
    view.setUint16(at + 10, 0, true);
    view.setUint16(at + 12, 0, true);
    view.setUint16(at + 14, DOS_DATE_1980_01_01, true);
    view.setUint32(at + 16, crcs[i], true);
    view.setUint32(at + 20, entry.bytes.length, true);
    view.setUint32(at + 24, entry.bytes.length, true);
    view.setUint16(at + 28, name.length, true);
    // Extra field length, comment length, disk number and internal
    // attributes stay zero.
    view.setUint32(at + 38, EXTERNAL_ATTRIBUTES_FILE, true);
    view.setUint32(at + 42, offsets[i], true);
    out.set(name, at + CENTRAL_HEADER);
    at += CENTRAL_HEADER + name.length;
  });
  view.setUint32(at, 0x06054b50, true);
  view.setUint16(at + 8, entries.length, true);
  view.setUint16(at + 10, entries.length, true);
  view.setUint32(at + 12, central_size, true);
  view.setUint32(at + 16, central_offset, true);
  return out;
}
