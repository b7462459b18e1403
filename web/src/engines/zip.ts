// A stored (uncompressed) ZIP writer with fixed records: no clock, no extra
// fields, no data descriptors, no ZIP64. The same entries always give the same
// bytes. Names are checked against what Windows can extract before anything
// is written; the archive is one array of exactly the computed size.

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
const UTF8_NAME_FLAG = 0x0800;
const DOS_DATE_1980_01_01 = 0x0021;

// Eight tables of 256 entries: the first is the standard reflected table, the
// others let the loop take eight bytes per step (each byte is still looked up
// once, in the table for its position).
let crc_tables: Uint32Array[] | null = null;

function tables(): Uint32Array[] {
  if (crc_tables !== null) return crc_tables;
  const t: Uint32Array[] = Array.from({ length: 8 }, () => new Uint32Array(256));
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[0][n] = c >>> 0;
  }
  for (let n = 0; n < 256; n++) {
    let c = t[0][n];
    for (let k = 1; k < 8; k++) {
      c = t[0][c & 0xff] ^ (c >>> 8);
      t[k][n] = c >>> 0;
    }
  }
  crc_tables = t;
  return t;
}

/** The CRC-32 of ZIP (reflected polynomial 0xEDB88320), as an unsigned number. */
export function crc32(bytes: Uint8Array): number {
  const [t0, t1, t2, t3, t4, t5, t6, t7] = tables();
  let crc = 0xffffffff;
  let i = 0;
  const n = bytes.length;
  const fast_end = n - (n % 8);
  while (i < fast_end) {
    const a = (bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (bytes[i + 3] << 24)) ^ crc;
    crc =
      t7[a & 0xff] ^
      t6[(a >>> 8) & 0xff] ^
      t5[(a >>> 16) & 0xff] ^
      t4[a >>> 24] ^
      t3[bytes[i + 4]] ^
      t2[bytes[i + 5]] ^
      t1[bytes[i + 6]] ^
      t0[bytes[i + 7]];
    i += 8;
  }
  while (i < n) crc = t0[(crc ^ bytes[i++]) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

// eslint-disable-next-line no-control-regex -- control characters are what this refuses
const FORBIDDEN_NAME_CHARACTERS = /[<>:"\\|?*\u0000-\u001f]/;
const RESERVED_DEVICE = /^(?:con|prn|aux|nul|com[1-9]|lpt[1-9])(?:\..*)?$/i;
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
        !RESERVED_DEVICE.test(part),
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
    view.setUint16(at + 4, VERSION, true);
    view.setUint16(at + 6, VERSION, true);
    view.setUint16(at + 8, UTF8_NAME_FLAG, true);
    view.setUint16(at + 10, 0, true);
    view.setUint16(at + 12, 0, true);
    view.setUint16(at + 14, DOS_DATE_1980_01_01, true);
    view.setUint32(at + 16, crcs[i], true);
    view.setUint32(at + 20, entry.bytes.length, true);
    view.setUint32(at + 24, entry.bytes.length, true);
    view.setUint16(at + 28, name.length, true);
    // Extra field length, comment length, disk number, internal and external
    // attributes stay zero.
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
