import { describe, expect, it } from "vitest";
import fc from "fast-check";
import { unzipSync } from "fflate";

import {
  INVALID_SEGMENT_TIMES,
  INVALID_TIMECODE,
  SRT_NOT_TIMED,
  UNKNOWN_EXPORT_FORMAT,
  XLSX_CELL_TOO_LONG,
  XLSX_TOO_MANY_COLUMNS,
  XLSX_TOO_MANY_ROWS,
  column_letters,
  csv_cell,
  export_assets,
  export_asset_version,
  export_batch_summary,
  export_source,
  export_version,
  format_timecode,
  sanitize_file_name,
  srt_exportable,
  write_docx,
  write_table_export,
  write_xlsx,
  xml_escape,
  type ExportSource,
} from "./exports";
import type { AssetDetail, AssetDocument, TranscriptVersion } from "./types";

const decode = (bytes: Uint8Array) => new TextDecoder("utf-8", { ignoreBOM: true }).decode(bytes);
const names_of = (archive: Uint8Array) => {
  const names: string[] = [];
  unzipSync(archive, { filter: (file) => (names.push(file.name), true) });
  return names;
};

function source(overrides: Partial<ExportSource> = {}): ExportSource {
  return {
    title: "咖啡教程",
    fullText: undefined,
    segments: [
      { seq: 2, startMs: 1500, endMs: 3000, speaker: "主播", text: "第二句" },
      { seq: 1, startMs: 0, endMs: 1500, speaker: null, text: "第一句\n换行" },
      { seq: 3, startMs: 3000, endMs: 3000, text: "  " },
    ],
    ocr: [{ frameIndex: 4, timestampMs: 61_000, text: "画面字" }],
    meta: { platform: "抖音", author: "咖啡小店", url: "https://www.douyin.com/video/1", likes: 12, collectToLikeRatio: 0.25 },
    ...overrides,
  };
}

describe("file names", () => {
  it("makes names Windows accepts", () => {
    const cases: [string | undefined | null, string][] = [
      [undefined, "untitled"],
      [null, "untitled"],
      ["", "untitled"],
      ["...", "untitled"],
      [" . . ", "untitled"],
      ["con.txt", "_con.txt"],
      ["LPT9", "_LPT9"],
      ["com10", "com10"],
      ["a:b", "a_b"],
      ['<>:"/\\|?*', "_________"],
      ["a\u0000b\u001fc\u007fd", "a_b_c_d"],
      ["a \u3000\u00a0\u2028 b", "a b"],
      ["a\tb", "a_b"],
      ["..hidden.. ", "hidden"],
      ["half \ud800 pair", "half _ pair"],
      ["😀".repeat(80), "😀".repeat(72)],
    ];
    for (const [input, expected] of cases) expect(sanitize_file_name(input), String(input)).toBe(expected);
    expect(sanitize_file_name("a".repeat(10) + " . b", 11)).toBe("aaaaaaaaaa");
  });

  it("prefixes every name Windows opens as a device, and only those", () => {
    const devices = [
      "con", "PRN", "Aux.txt", "nul.tar.gz", "com1", "LPT9.srt", "COM\u00b9", "com\u00b2.zip", "LPT\u00b3", "lpt\u00b9.docx",
      "CONIN$", "conout$.csv", "Con .txt", "nul\u3000", "nul...", "con\u0131n$",
    ];
    for (const name of devices) {
      const expected = "_" + name.replace(/[.\u3000]+$/, "");
      expect(sanitize_file_name(name), JSON.stringify(name)).toBe(expected);
    }
    for (const name of ["com10", "COM0", "com\u2074", "lpt", "CONIN", "console.txt", "auxiliary", "a.con", "_con"]) {
      expect(sanitize_file_name(name), JSON.stringify(name)).toBe(name);
    }
  });

  it("leaves room for the extension of every format", () => {
    const title = "标".repeat(100);
    expect(sanitize_file_name(title)).toHaveLength(72);
    const lengths: [string, number][] = [
      ["docx", 67],
      ["xlsx", 67],
      ["csv", 68],
      ["txt", 68],
      ["srt", 68],
      ["zip", 68],
      ["md", 69],
    ];
    for (const [format, stem] of lengths) {
      const { name } = export_version(format, source({ title }));
      expect(name, format).toBe(`${"标".repeat(stem)}.${format}`);
      expect(name.length).toBeLessThanOrEqual(72);
    }
  });
});

describe("small formats", () => {
  it("formats timecodes and refuses what is not a safe whole millisecond", () => {
    expect(format_timecode(3_723_004)).toBe("01:02:03,004");
    expect(format_timecode(360_000_000)).toBe("100:00:00,000");
    expect(format_timecode(59_999, ".")).toBe("00:00:59.999");
    for (const bad of [-1, 1.5, Number.NaN, Number.MAX_SAFE_INTEGER + 1, Infinity]) {
      expect(() => format_timecode(bad)).toThrow(INVALID_TIMECODE);
    }
  });

  it("escapes XML and drops what XML 1.0 forbids", () => {
    expect(xml_escape(`a&b<c>d"e'f`)).toBe("a&amp;b&lt;c&gt;d&quot;e'f");
    expect(xml_escape("t\tn\nr\r\u0000\u0008\u000b\ufffe\uffff\ud800x\udc00😀")).toBe("t\tn\nr\rx😀");
  });

  it("guards CSV cells against formulas", () => {
    const cases: [string | number, string][] = [
      ["=1+1", `"'=1+1"`],
      ["-5", `"'-5"`],
      [-5, "-5"],
      [0.25, "0.25"],
      ["+x", `"'+x"`],
      ["@sum", `"'@sum"`],
      ["  =x", `"'  =x"`],
      ["\ufeff=x", `"'\ufeff=x"`],
      ["\tx", `"'\tx"`],
      ["\rx", `"\nx"`],
      ["\r=x", `"'\n=x"`],
      ["a=b", `"a=b"`],
      ['say "hi"', `"say ""hi"""`],
      ["", `""`],
    ];
    for (const [input, expected] of cases) expect(csv_cell(input), String(input)).toBe(expected);
  });

  it("names columns in bijective base 26", () => {
    const cases: [number, string][] = [
      [0, "A"],
      [25, "Z"],
      [26, "AA"],
      [701, "ZZ"],
      [702, "AAA"],
      [16_383, "XFD"],
    ];
    for (const [index, letters] of cases) expect(column_letters(index)).toBe(letters);
  });
});

describe("office files", () => {
  it("packs a Word document with exactly its three parts", () => {
    const docx = write_docx("标题 & <b>", "一\r\n二\r三\n\n");
    const files = unzipSync(docx);
    expect(Object.keys(files)).toEqual(["[Content_Types].xml", "_rels/.rels", "word/document.xml"]);
    const document = decode(files["word/document.xml"]);
    expect(document.startsWith('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document')).toBe(true);
    expect(document.match(/<w:p>/g)).toHaveLength(6);
    expect(document).toContain('<w:rPr><w:b/><w:sz w:val="32"/></w:rPr><w:t xml:space="preserve">标题 &amp; &lt;b&gt;</w:t>');
    expect(decode(files["[Content_Types].xml"])).toContain(
      '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>',
    );
    expect(write_docx("标题 & <b>", "一\r\n二\r三\n\n")).toEqual(docx);
  });

  it("writes workbook cells as numbers and inline strings", () => {
    const files = unzipSync(write_xlsx([["a", 1.5, -0.1, 1e21], ["", Number.NaN]]));
    expect(Object.keys(files)).toEqual([
      "[Content_Types].xml",
      "_rels/.rels",
      "xl/workbook.xml",
      "xl/_rels/workbook.xml.rels",
      "xl/worksheets/sheet1.xml",
    ]);
    const sheet = decode(files["xl/worksheets/sheet1.xml"]);
    expect(sheet).toContain(
      '<row r="1"><c r="A1" t="inlineStr"><is><t xml:space="preserve">a</t></is></c><c r="B1"><v>1.5</v></c>' +
        '<c r="C1"><v>-0.1</v></c><c r="D1"><v>1e+21</v></c></row>',
    );
    expect(sheet).toContain('<c r="B2" t="inlineStr"><is><t xml:space="preserve">NaN</t></is></c>');
    expect(decode(files["xl/workbook.xml"])).toContain('<sheet name="文稿" sheetId="1" r:id="rId1"/>');
  });

  it("refuses tables beyond Excel's limits", () => {
    expect(() => write_xlsx(Array.from({ length: 1_048_577 }, () => []))).toThrow(XLSX_TOO_MANY_ROWS);
    expect(() => write_xlsx([new Array(16_385).fill(1)])).toThrow(XLSX_TOO_MANY_COLUMNS);
    expect(() => write_xlsx([["x".repeat(32_768)]])).toThrow(XLSX_CELL_TOO_LONG);
    expect(() => write_xlsx([["x".repeat(32_767), 123456789]])).not.toThrow();
  });

  it("writes the same cell text to CSV and XLSX: line feeds only, no characters a workbook drops", () => {
    const cases: [string, string][] = [
      ["一\r\n二\r三\n四", "一\n二\n三\n四"],
      ["响\u0007铃\u0000\u001b[0m", "响铃[0m"],
      ["\ufffe\uffff\ud800半", "半"],
      ["tab\tkept\u007f\u0085", "tab\tkept\u007f\u0085"],
    ];
    const table = write_table_export("csv", "表", ["c"], cases.map(([input]) => [input]));
    const sheet = decode(unzipSync(write_xlsx(cases.map(([input]) => [input])))["xl/worksheets/sheet1.xml"]);
    const xlsx_cells = [...sheet.matchAll(/<t xml:space="preserve">([^<]*)<\/t>/g)].map((m) => m[1]);
    expect(decode(table.bytes).slice(1).split("\r\n").slice(1)).toEqual(cases.map(([, text]) => `"${text}"`));
    expect(xlsx_cells).toEqual(cases.map(([, text]) => text));
    // The limit counts what is written: a CR LF is one character in the cell.
    expect(() => write_xlsx([["x".repeat(32_766) + "\r\n"]])).not.toThrow();
  });

  it("writes CSV with a byte-order mark and CR LF between rows", () => {
    const file = write_table_export("csv", "表", ["a", "b"], [["=x", 2], ["y", "z"]]);
    expect(file.name).toBe("表.csv");
    expect(decode(file.bytes)).toBe('\ufeff"a","b"\r\n"\'=x",2\r\n"y","z"');
    expect(Array.from(file.bytes.slice(0, 3))).toEqual([0xef, 0xbb, 0xbf]);
  });
});

describe("export_version", () => {
  it("renders text, Markdown and subtitles", () => {
    expect(decode(export_version("txt", source()).bytes)).toBe("第一句\n换行\n第二句\n  ");
    expect(decode(export_version("txt", source({ fullText: "全文" })).bytes)).toBe("全文");
    expect(decode(export_version("md", source({ fullText: "全文" })).bytes)).toBe("# 咖啡教程\n\n全文");
    expect(decode(export_version("srt", source()).bytes)).toBe(
      "1\r\n00:00:00,000 --> 00:00:01,500\r\n第一句\r\n换行\r\n\r\n2\r\n00:00:01,500 --> 00:00:03,000\r\n第二句\r\n",
    );
  });

  it("never leaves an empty or blank line inside a cue", () => {
    const cases: [string, string][] = [
      ["甲\n \n乙", "甲\r\n乙"],
      ["甲\r\n\u3000\t\r\n乙\r\r丙", "甲\r\n乙\r\n丙"],
      ["\n\u00a0\n 甲 \n\t\n", "甲"],
      ["  缩进\n  保留  ", "缩进\r\n  保留"],
    ];
    for (const [text, cue] of cases) {
      const srt = decode(export_version("srt", source({ segments: [{ seq: 1, startMs: 0, endMs: 900, text }] })).bytes);
      expect(srt, JSON.stringify(text)).toBe(`1\r\n00:00:00,000 --> 00:00:00,900\r\n${cue}\r\n`);
    }
  });

  it("offers SRT exactly when the export succeeds", () => {
    const time = fc.oneof(fc.nat(5000), fc.constantFrom(-1, 1.5, Number.NaN));
    const segment = fc.record({
      seq: fc.nat(5),
      startMs: time,
      endMs: time,
      text: fc.constantFrom("", " ", "\u3000", "字", "\n", "句子\n"),
    });
    const sources = fc.record({
      segments: fc.array(segment, { maxLength: 4 }),
      fullText: fc.constantFrom(undefined, "", " ", "全文"),
    });
    fc.assert(
      fc.property(sources, (change) => {
        let succeeds = true;
        try {
          export_version("srt", source(change));
        } catch {
          succeeds = false;
        }
        expect(srt_exportable(change)).toBe(succeeds);
      }),
      { numRuns: 500 },
    );
    // A version where one sentence is timed and another is not: no subtitles.
    const partly = { fullText: "一二", segments: [{ seq: 1, startMs: 0, endMs: 900, text: "一" }, { seq: 2, startMs: 900, endMs: 900, text: "二" }] };
    expect(srt_exportable(partly)).toBe(false);
    expect(srt_exportable(null)).toBe(false);
  });

  it("decides whether a source is timed", () => {
    const cases: [Partial<ExportSource>, boolean][] = [
      [{}, true],
      [{ segments: [], fullText: "" }, true],
      [{ segments: [], fullText: "有字" }, false],
      [{ segments: [{ seq: 1, startMs: 0, endMs: 0, text: "零长" }] }, false],
      [{ segments: [{ seq: 1, startMs: 0, endMs: 10, text: " " }], fullText: "全文不空" }, false],
    ];
    for (const [change, timed] of cases) {
      const run = () => export_version("srt", source(change));
      if (timed) expect(run, JSON.stringify(change)).not.toThrow();
      else expect(run, JSON.stringify(change)).toThrow(SRT_NOT_TIMED);
    }
    expect(export_version("srt", source({ segments: [], fullText: "" })).bytes).toHaveLength(0);
  });

  it("bundles the formats, leaving subtitles out of an untimed source", () => {
    expect(names_of(export_version("zip", source()).bytes)).toEqual([
      "咖啡教程.txt",
      "咖啡教程.docx",
      "咖啡教程.xlsx",
      "咖啡教程.csv",
      "咖啡教程.srt",
      "咖啡教程.md",
    ]);
    const blank = source({ fullText: "全文", segments: [{ seq: 1, startMs: 0, endMs: 5, text: "" }] });
    expect(names_of(export_version("zip", blank).bytes)).toEqual(["咖啡教程.txt", "咖啡教程.docx", "咖啡教程.xlsx", "咖啡教程.csv", "咖啡教程.md"]);
    expect(export_version("zip", source()).bytes).toEqual(export_version("zip", source()).bytes);
  });

  it("lays out the table rows of segments, text and on-screen text", () => {
    const csv = decode(export_version("csv", source()).bytes).slice(1).split("\r\n");
    const meta = `"抖音","咖啡小店","https://www.douyin.com/video/1","",12,"","","","",0.25`;
    expect(csv).toEqual([
      `"作品","序号","开始时间","结束时间","说话人","正文","画面文字","平台","作者","原链接","发布时间","点赞","评论","收藏","转发","赞粉比","藏赞比"`,
      `"咖啡教程",1,"00:00:00.000","00:00:01.500","","第一句\n换行","",${meta}`,
      `"咖啡教程",2,"00:00:01.500","00:00:03.000","主播","第二句","",${meta}`,
      `"咖啡教程",3,"","","","  ","",${meta}`,
      `"咖啡教程",4,"00:01:01.000","","","","画面字",${meta}`,
    ]);
    const text_only = decode(export_version("csv", source({ segments: [], fullText: "全文", ocr: [] })).bytes).split("\r\n");
    expect(text_only[1]).toBe(`"咖啡教程",1,"","","","全文","",${meta}`);
    const nothing = decode(export_version("csv", source({ segments: [], fullText: "", ocr: [] })).bytes).split("\r\n");
    expect(nothing).toHaveLength(2);
    expect(nothing[1]).toBe(`"咖啡教程","","","","","","",${meta}`);
  });

  it("refuses bad segment times, bad OCR times and unknown formats", () => {
    const bad_segments = [
      { seq: 1, startMs: 1.5, endMs: 2, text: "x" },
      { seq: 1, startMs: -1, endMs: 2, text: "x" },
      { seq: 1, startMs: 5, endMs: 2, text: "x" },
      { seq: 1, startMs: 0, endMs: Number.MAX_SAFE_INTEGER + 1, text: "x" },
      { seq: 1, startMs: "0", endMs: 2, text: "x" },
    ];
    for (const segment of bad_segments) {
      expect(() => export_version("txt", source({ segments: [segment as never] }))).toThrow(INVALID_SEGMENT_TIMES);
    }
    expect(() => export_version("xlsx", source({ ocr: [{ frameIndex: 1, timestampMs: -5, text: "" }] }))).toThrow(INVALID_TIMECODE);
    expect(() => export_version("pdf", source())).toThrow(UNKNOWN_EXPORT_FORMAT);
  });
});

const asset = (id: string, title: string, more: Partial<AssetDocument> = {}): AssetDocument => ({
  id,
  collectionId: "c1",
  platform: "xiaohongshu",
  workId: id,
  isPublicWork: true,
  contentType: "video",
  sourceScene: "single",
  captureLayer: "L1_PASSIVE_INTERCEPT",
  url: `https://www.xiaohongshu.com/explore/${id}`,
  authorId: "u1",
  authorName: null,
  title,
  descText: "",
  tags: [],
  coverUrl: null,
  publishedAt: "2024-05-01T08:30:00.000Z",
  durationMs: null,
  metrics: { likes: 10, comments: null, collects: 2, shares: 0, authorFans: 100, likeToFansRatio: 0.1, collectToLikeRatio: 0.2 },
  mediaCandidates: [],
  contentHash: null,
  mediaLocalPath: null,
  audioLocalPath: null,
  status: "completed",
  errorCode: null,
  errorMessage: null,
  createdAt: "2026-12-17T10:00:00.000Z",
  updatedAt: "2026-12-17T10:00:00.000Z",
  ...more,
});

const version = (no: number, text: string): TranscriptVersion => ({
  id: `v${no}`,
  assetId: "a",
  parentVersionId: null,
  createdAt: "2026-12-17T10:00:00.000Z",
  versionNo: no,
  kind: "machine_raw",
  engineName: "asr",
  fullText: text,
  segments: [{ seq: 1, startMs: 0, endMs: 1000, speaker: null, text }],
});

describe("asset exports", () => {
  it("collects the source of an asset", () => {
    const detail: AssetDetail = { versions: [], ocr: [{ frameIndex: 1, timestampMs: null, imagePath: "/x.jpg", text: "字" }], comments: [], analyses: [] };
    expect(export_source(asset("a", ""), detail, null)).toEqual({
      title: "未命名素材",
      fullText: undefined,
      segments: [],
      ocr: [{ frameIndex: 1, timestampMs: null, text: "字" }],
      meta: {
        likes: 10,
        authorFans: 100,
        collects: 2,
        comments: null,
        shares: 0,
        likeToFansRatio: 0.1,
        collectToLikeRatio: 0.2,
        platform: "小红书",
        author: "u1",
        url: "https://www.xiaohongshu.com/explore/a",
        publishedAt: "2024-05-01T08:30:00.000Z",
      },
    });
    expect(export_source(asset("a", "t", { platform: "weibo" }), detail, version(1, "x")).meta.platform).toBe("weibo");
  });

  it("saves one version's file", async () => {
    const saved: [string, Uint8Array][] = [];
    const io = { save_export_file: async (name: string, bytes: Uint8Array) => void saved.push([name, bytes]) };
    const detail: AssetDetail = { versions: [version(1, "你好")], ocr: [], comments: [], analyses: [] };
    await export_asset_version(asset("a", "标题"), detail, detail.versions[0], "txt", io);
    expect(saved.map(([name, bytes]) => [name, decode(bytes)])).toEqual([["标题.txt", "你好"]]);
  });

  it("bundles the newest version of each asset as numbered Word files", async () => {
    const details: Record<string, AssetDetail> = {
      a: { versions: [version(2, "新"), version(1, "旧")], ocr: [], comments: [], analyses: [] },
      b: { versions: [version(1, "b 的文稿")], ocr: [], comments: [], analyses: [] },
    };
    const loaded: string[] = [];
    const saved: [string, Uint8Array][] = [];
    const io = {
      load_detail: async (id: string) => (loaded.push(id), details[id]),
      save_export_file: async (name: string, bytes: Uint8Array) => void saved.push([name, bytes]),
    };
    await export_assets([asset("a", "同名"), asset("b", "同名")], "zip", io);
    expect(loaded).toEqual(["a", "b"]);
    expect(saved[0][0]).toBe("批量文稿.zip");
    const files = unzipSync(saved[0][1]);
    expect(Object.keys(files)).toEqual(["1-同名.docx", "2-同名.docx"]);
    expect(decode(unzipSync(files["1-同名.docx"])["word/document.xml"])).toContain(">新<");

    saved.length = 0;
    details.b = { versions: [], ocr: [{ frameIndex: 0, timestampMs: 0, imagePath: "", text: "只有画面" }], comments: [], analyses: [] };
    await expect(export_assets([asset("a", "甲"), asset("b", "乙")], "zip", io)).rejects.toThrow("「乙」还没有可导出的文稿");
    expect(saved).toEqual([]);

    await export_assets([asset("a", "甲"), asset("b", "乙")], "csv", io);
    const rows = decode(saved[0][1]).split("\r\n");
    expect(saved[0][0]).toBe("批量汇总.csv");
    expect(rows[0]).toBe(`\ufeff"作品","平台","作者","原链接","发布时间","点赞","评论","收藏","转发","赞粉比","藏赞比","正文","画面文字"`);
    expect(rows[1]).toBe(`"甲","小红书","u1","https://www.xiaohongshu.com/explore/a","2024-05-01T08:30:00.000Z",10,"",2,0,0.1,0.2,"新",""`);
    expect(rows[2].endsWith(`,"","只有画面"`)).toBe(true);
    await expect(export_assets([], "docx", io)).rejects.toThrow(UNKNOWN_EXPORT_FORMAT);
  });

  it("refuses a summary workbook over the cell limit naming each work that is too long", () => {
    const long = (title: string, body: number, ocr = 0): ExportSource =>
      source({ title, fullText: "字".repeat(body), ocr: ocr ? [{ frameIndex: 0, timestampMs: null, text: "画".repeat(ocr) }] : [] });
    const sources = [long("短片", 100), long("两小时访谈", 40_000), long("图集", 10, 32_768), long("刚好", 32_767)];
    let message = "";
    try {
      export_batch_summary("xlsx", sources);
    } catch (error) {
      message = (error as Error).message;
    }
    expect(message).toBe(`${XLSX_CELL_TOO_LONG}（32767）：「两小时访谈」正文 40000 字符、「图集」画面文字 32768 字符。可取消选择这些作品，或导出为 Word`);
    // CSV has no cell limit.
    expect(export_batch_summary("csv", sources).name).toBe("批量汇总.csv");

    const many = Array.from({ length: 7 }, (_, i) => long(`长${i + 1}`, 33_000));
    expect(() => export_batch_summary("xlsx", many)).toThrow(/：「长1」正文 33000 字符、.*「长5」正文 33000 字符 等 7 部作品。/);
  });

  it("summarises sources without a full text by their segments", () => {
    const file = export_batch_summary("xlsx", [source()]);
    expect(file.name).toBe("批量汇总.xlsx");
    const sheet = decode(unzipSync(file.bytes)["xl/worksheets/sheet1.xml"]);
    // The segments as given, joined by line feeds.
    expect(sheet).toContain("第二句\n第一句\n换行\n  ");
  });
});
