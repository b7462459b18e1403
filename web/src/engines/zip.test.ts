import { describe, expect, it } from "vitest";
import fc from "fast-check";
import { unzipSync } from "fflate";

import {
  ZIP_DUPLICATE_NAME,
  ZIP_INVALID_NAME,
  ZIP_NAME_TOO_LONG,
  ZIP_TOO_LARGE,
  ZIP_TOO_MANY_ENTRIES,
  crc32,
  write_stored_zip,
  type ZipEntry,
} from "./zip";

const text = (value: string) => new TextEncoder().encode(value);
const hex = (bytes: Uint8Array) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");

// The bitwise definition, one bit at a time.
function reference_crc32(bytes: Uint8Array): number {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = crc & 1 ? (crc >>> 1) ^ 0xedb88320 : crc >>> 1;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

/** Names of the archive's entries in central-directory order, with their bytes. */
function read_back(archive: Uint8Array): [string, string][] {
  const names: string[] = [];
  const files = unzipSync(archive, {
    filter: (file) => {
      names.push(file.name);
      return true;
    },
  });
  return names.map((name) => [name, hex(files[name])]);
}

describe("crc32", () => {
  it("gives the standard check values and agrees with the bitwise definition", () => {
    expect(crc32(new Uint8Array(0))).toBe(0);
    expect(crc32(text("123456789"))).toBe(0xcbf43926);
    expect(crc32(text("hi"))).toBe(0xd8932aac);
    fc.assert(
      fc.property(fc.uint8Array({ maxLength: 200 }), fc.nat(7), (bytes, offset) => {
        const view = bytes.subarray(Math.min(offset, bytes.length));
        expect(crc32(view)).toBe(reference_crc32(view));
      }),
    );
  });
});

describe("write_stored_zip", () => {
  it("writes the fixed records of a tiny archive byte for byte", () => {
    const archive = write_stored_zip([
      { name: "a.txt", bytes: text("hi") },
      { name: "目录/b", bytes: new Uint8Array(0) },
    ]);
    // Local records at 0 (30 + 5 + 2 bytes) and 37 (0x25; 30 + 8 bytes), the
    // central directory at 75 (0x4b) of 105 (0x69) bytes, the end record at 180.
    // Central headers: made by Unix (1e03), external attributes 0100644 << 16.
    expect(hex(archive)).toBe(
      "504b030414000008000000002100ac2a93d8020000000200000005000000612e" +
        "7478746869504b03041400000800000000210000000000000000000000000008" +
        "000000e79baee5bd952f62504b01021e0314000008000000002100ac2a93d802" +
        "00000002000000050000000000000000000000a48100000000612e747874504b" +
        "01021e0314000008000000002100000000000000000000000000080000000000" +
        "000000000000a48125000000e79baee5bd952f62504b05060000000002000200" +
        "690000004b0000000000",
    );
  });

  it("writes an empty list as the 22-byte end record alone", () => {
    expect(hex(write_stored_zip([]))).toBe("504b0506" + "00".repeat(18));
  });

  it("refuses names that cannot be extracted on Windows", () => {
    const bad = [
      "", "dir/", "/abs", "a//b", ".", "a/./b", "..", "x.", "x ", "a<b", "a>b", "a:b", 'a"b', "a\\b", "a|b", "a?b", "a*b",
      "a\u0001b", "a\u001fb", "con", "CON.txt", "dir/Lpt9.log", "nul.", "com1.tar.gz", "a\ud800b", "\udc00",
      "COM\u00b9", "lpt\u00b3.txt", "CONIN$", "dir/conout$.csv", "nul .txt",
    ];
    for (const name of bad) expect(() => write_stored_zip([{ name, bytes: new Uint8Array(0) }]), JSON.stringify(name)).toThrow(ZIP_INVALID_NAME);
    const good = ["console.txt", "com10", "lpt0", "comX", "com\u2074", "conin", "_con", ".hidden", "a b.txt", "子目录/文件.txt", "emoji😀.txt", "a\u007fb"];
    for (const name of good) expect(read_back(write_stored_zip([{ name, bytes: text(name) }]))).toEqual([[name, hex(text(name))]]);
  });

  it("refuses names equal after NFC and lower-casing", () => {
    const cases: [string, string][] = [
      ["a.txt", "A.TXT"],
      ["caf\u00e9", "CAFE\u0301"],
      ["Dir/X", "dir/x"],
    ];
    for (const [first, second] of cases) {
      expect(() =>
        write_stored_zip([
          { name: first, bytes: new Uint8Array(0) },
          { name: second, bytes: new Uint8Array(0) },
        ]),
      ).toThrow(ZIP_DUPLICATE_NAME);
    }
  });

  it("checks entry count, name length and archive size in that order", () => {
    const empty = new Uint8Array(0);
    const many = Array.from({ length: 65_535 }, (_, i) => ({ name: `${i}`, bytes: empty }));
    expect(() => write_stored_zip(many)).toThrow(ZIP_TOO_MANY_ENTRIES);
    expect(write_stored_zip(many.slice(1)).length).toBeGreaterThan(0);
    // The count is checked before any name.
    expect(() => write_stored_zip(many.map(() => ({ name: "", bytes: empty })))).toThrow(ZIP_TOO_MANY_ENTRIES);

    expect(() => write_stored_zip([{ name: "a".repeat(65_536), bytes: empty }])).toThrow(ZIP_NAME_TOO_LONG);
    expect(() => write_stored_zip([{ name: "目".repeat(21_846), bytes: empty }])).toThrow(ZIP_NAME_TOO_LONG);
    expect(write_stored_zip([{ name: "a".repeat(65_535), bytes: empty }]).length).toBe(2 * 65_535 + 30 + 46 + 22);
    // Names are checked in entry order: an invalid name before a long one.
    expect(() => write_stored_zip([{ name: "a:b", bytes: empty }, { name: "a".repeat(65_536), bytes: empty }])).toThrow(ZIP_INVALID_NAME);

    // The size is computed before anything is allocated.
    const huge = { length: 0xffff_ffff - 30 - 46 - 22 - 2 } as Uint8Array;
    expect(() => write_stored_zip([{ name: "a", bytes: huge }])).toThrow(ZIP_TOO_LARGE);
    const two = [
      { name: "a", bytes: { length: 0x8000_0000 } as Uint8Array },
      { name: "b", bytes: { length: 0x8000_0000 } as Uint8Array },
    ];
    expect(() => write_stored_zip(two)).toThrow(ZIP_TOO_LARGE);
  });

  it("either fails with one of its texts or writes an archive that lists back entry for entry", () => {
    const ZIP_TEXTS = [ZIP_INVALID_NAME, ZIP_DUPLICATE_NAME, ZIP_NAME_TOO_LONG];
    const part = fc.oneof(
      fc.string({ maxLength: 6 }),
      fc.string({ unit: "binary", maxLength: 4 }),
      fc.constantFrom("a", "A", "x.txt", "X.TXT", "con", "nul.txt", "é", "e\u0301", "..", "目录", " ", "\ud83d"),
    );
    const name = fc.array(part, { minLength: 1, maxLength: 3 }).map((parts) => parts.join("/"));
    const entries = fc.array(fc.record({ name, bytes: fc.uint8Array({ maxLength: 40 }) }), { maxLength: 6 });
    fc.assert(
      fc.property(entries, (list: ZipEntry[]) => {
        let archive: Uint8Array;
        try {
          archive = write_stored_zip(list);
        } catch (error) {
          expect(ZIP_TEXTS).toContain((error as Error).message);
          return;
        }
        expect(read_back(archive)).toEqual(list.map((entry) => [entry.name, hex(entry.bytes)]));
        expect(write_stored_zip(list)).toEqual(archive);
      }),
      { numRuns: 500 },
    );
  });
});
