// Export files built in memory: the file-name rule, plain text, Markdown, SRT,
// CSV, a minimal Word document and a minimal Excel workbook (both written by
// hand as stored ZIP packages) and the ZIP bundles. No clock, no compression
// and no library: the same input always gives the same bytes. The back end
// only asks where to save the finished bytes.
import { is_reserved_device_name, write_stored_zip, type ZipEntry } from "./zip";
import { load_detail } from "../lib/detail";
import { save_export_file } from "../lib/export_file";
import { PLATFORM_LABELS } from "../lib/labels";
import { MAX_SAFE, type AssetDetail, type AssetDocument, type TranscriptSegment, type TranscriptVersion } from "./types";

export const UNTITLED_ASSET = "未命名素材";

export interface ExportMeta {
  likes?: number | null;
  authorFans?: number | null;
  collects?: number | null;
  comments?: number | null;
  shares?: number | null;
  likeToFansRatio?: number | null;
  collectToLikeRatio?: number | null;
  platform?: string | null;
  author?: string | null;
  url?: string | null;
  publishedAt?: string | null;
}

export interface ExportOcrBlock {
  frameIndex: number;
  timestampMs: number | null;
  text: string;
}

export interface ExportSource {
  title: string;
  fullText?: string | null;
  segments: TranscriptSegment[];
  ocr: ExportOcrBlock[];
  meta: ExportMeta;
}

export interface ExportFile {
  name: string;
  bytes: Uint8Array;
}

export type ExportFormat = "txt" | "md" | "srt" | "docx" | "xlsx" | "csv" | "zip";
export type TableFormat = "csv" | "xlsx";
export type Cell = string | number;

export const EXPORT_FORMAT_LABELS: Readonly<Record<ExportFormat, string>> = Object.freeze({
  srt: "SRT 字幕",
  xlsx: "多列 Excel",
  docx: "Word",
  md: "Markdown",
  csv: "CSV",
  txt: "纯文本",
  zip: "全部格式 ZIP",
});

export const EXPORT_META_COLUMNS: readonly (readonly [keyof ExportMeta, string])[] = Object.freeze([
  ["platform", "平台"],
  ["author", "作者"],
  ["url", "原链接"],
  ["publishedAt", "发布时间"],
  ["likes", "点赞"],
  ["comments", "评论"],
  ["collects", "收藏"],
  ["shares", "转发"],
  ["likeToFansRatio", "赞粉比"],
  ["collectToLikeRatio", "藏赞比"],
] as const);

export const INVALID_TIMECODE = "无效毫秒时间码";
export const XLSX_TOO_MANY_ROWS = "超过 Excel 行数上限";
export const XLSX_TOO_MANY_COLUMNS = "超过 Excel 列数上限";
export const XLSX_CELL_TOO_LONG = "超过 Excel 单元格字符上限";
export const INVALID_SEGMENT_TIMES = "字幕起止时间无效";
export const SRT_NOT_TIMED = "此文稿没有可用时间码，无法导出 SRT";
export const UNKNOWN_EXPORT_FORMAT = "未知导出格式";

const encoder = new TextEncoder();
const utf8 = (text: string) => encoder.encode(text);

// ---------------------------------------------------------------- file names

// eslint-disable-next-line no-control-regex -- control characters are what this refuses
const NAME_FORBIDDEN = /[<>:"/\\|?*\u0000-\u001f\u007f]|[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;
const NAME_SPACE = "\\t\\n\\v\\f\\r \\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000\\ufeff";
const NAME_SPACE_RUN = new RegExp(`[${NAME_SPACE}]+`, "g");
const NAME_EDGES = new RegExp(`^[.${NAME_SPACE}]+|[.${NAME_SPACE}]+$`, "g");
const NAME_TAIL = new RegExp(`[.${NAME_SPACE}]+$`);

/**
 * A file-name stem that Windows accepts: forbidden characters (and halves of
 * surrogate pairs, which no file system name can hold) become "_", white
 * space runs one blank, no dots or blanks at the ends, at most `max`
 * characters, never empty, never a device name.
 */
export function sanitize_file_name(text: string | null | undefined, max = 72): string {
  let name = (text ?? "").replace(NAME_FORBIDDEN, "_").replace(NAME_SPACE_RUN, " ").replace(NAME_EDGES, "");
  name = Array.from(name).slice(0, Math.max(0, max)).join("").replace(NAME_TAIL, "");
  if (name === "") return "untitled";
  return is_reserved_device_name(name) ? "_" + name : name;
}

// ---------------------------------------------------------------- small formats

/** HH:MM:SS followed by the separator and three digits of milliseconds. */
export function format_timecode(ms: number, separator = ","): string {
  if (!Number.isInteger(ms) || ms < 0 || ms > MAX_SAFE) throw new Error(INVALID_TIMECODE);
  const two = (n: number) => String(n).padStart(2, "0");
  const hours = Math.floor(ms / 3_600_000);
  const minutes = Math.floor(ms / 60_000) % 60;
  const seconds = Math.floor(ms / 1000) % 60;
  return `${two(hours)}:${two(minutes)}:${two(seconds)}${separator}${String(ms % 1000).padStart(3, "0")}`;
}

const XML_DISALLOWED = /[^\t\n\r\u0020-\ud7ff\ue000-\ufffd\u{10000}-\u{10ffff}]/gu;

/** Text safe in XML content and attribute values; characters XML 1.0 forbids are dropped. */
export function xml_escape(text: string): string {
  return text
    .replace(XML_DISALLOWED, "")
    .replaceAll("&", "&amp;")
    .replaceAll("<", "&lt;")
    .replaceAll(">", "&gt;")
    .replaceAll('"', "&quot;");
}

const LINE_BREAKS = /\r\n?/g;

/**
 * A table cell's text as both table formats hold it: the characters a
 * workbook cannot hold are dropped (CSV drops them too, so both files say the
 * same) and every line break is one line feed, the break a spreadsheet cell
 * keeps (a workbook's reader turns a carriage return into a line feed anyway).
 */
export function cell_text(text: string): string {
  return text.replace(XML_DISALLOWED, "").replace(LINE_BREAKS, "\n");
}

/** One CSV field; texts that a spreadsheet would run as a formula get an apostrophe first. */
export function csv_cell(value: Cell): string {
  if (typeof value === "number") return String(value);
  // Carriage returns are gone by now: a leading tab is what is left to guard.
  let text = cell_text(String(value));
  if (/^\t/.test(text) || /^[\s\ufeff]*[=+@-]/.test(text)) text = "'" + text;
  return `"${text.replaceAll('"', '""')}"`;
}

/** Bijective base-26 letters of a zero-based column index: 0 A, 25 Z, 26 AA. */
export function column_letters(index: number): string {
  let letters = "";
  let n = index + 1;
  while (n > 0) {
    const rem = (n - 1) % 26;
    letters = String.fromCharCode(65 + rem) + letters;
    n = Math.floor((n - 1) / 26);
  }
  return letters;
}

// ---------------------------------------------------------------- OOXML

const XML_DECLARATION = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>';
const SCHEMA = "http://schemas.openxmlformats.org/";
const NS_CONTENT_TYPES = SCHEMA + "package/2006/content-types";
const NS_PACKAGE_RELATIONSHIPS = SCHEMA + "package/2006/relationships";
const NS_OFFICE_RELATIONSHIPS = SCHEMA + "officeDocument/2006/relationships";
const NS_WORDPROCESSING = SCHEMA + "wordprocessingml/2006/main";
const NS_SPREADSHEET = SCHEMA + "spreadsheetml/2006/main";

/** A relationships part with the one relationship rId1. */
export function ooxml_relationships(target: string, type: string): string {
  return (
    `${XML_DECLARATION}<Relationships xmlns="${NS_PACKAGE_RELATIONSHIPS}">` +
    `<Relationship Id="rId1" Type="${NS_OFFICE_RELATIONSHIPS}/${xml_escape(type)}" Target="${xml_escape(target)}"/>` +
    `</Relationships>`
  );
}

/** A package: content types, the root relationship to the main part, then the parts in order. */
export function write_ooxml_package(
  main_part: string,
  parts: readonly (readonly [path: string, xml: string])[],
  overrides: readonly (readonly [path: string, suffix: string])[],
): Uint8Array {
  const content_types =
    `${XML_DECLARATION}<Types xmlns="${NS_CONTENT_TYPES}">` +
    `<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>` +
    `<Default Extension="xml" ContentType="application/xml"/>` +
    overrides
      .map(
        ([path, suffix]) =>
          `<Override PartName="/${xml_escape(path)}" ContentType="application/vnd.openxmlformats-officedocument.${xml_escape(suffix)}"/>`,
      )
      .join("") +
    `</Types>`;
  const entries: ZipEntry[] = [
    { name: "[Content_Types].xml", bytes: utf8(content_types) },
    { name: "_rels/.rels", bytes: utf8(ooxml_relationships(main_part, "officeDocument")) },
    ...parts.map(([path, xml]) => ({ name: path, bytes: utf8(xml) })),
  ];
  return write_stored_zip(entries);
}

const LINE_BREAK = /\r\n|\r|\n/;

/** A Word document: the title in bold 16 pt, then one paragraph per line of the text. */
export function write_docx(title: string, text: string): Uint8Array {
  const paragraph = (content: string, heading: boolean) =>
    `<w:p><w:r>${heading ? '<w:rPr><w:b/><w:sz w:val="32"/></w:rPr>' : ""}` +
    `<w:t xml:space="preserve">${xml_escape(content)}</w:t></w:r></w:p>`;
  const body = [paragraph(title, true), ...text.split(LINE_BREAK).map((line) => paragraph(line, false))].join("");
  const document = `${XML_DECLARATION}<w:document xmlns:w="${NS_WORDPROCESSING}"><w:body>${body}</w:body></w:document>`;
  return write_ooxml_package(
    "word/document.xml",
    [["word/document.xml", document]],
    [["word/document.xml", "wordprocessingml.document.main+xml"]],
  );
}

const XLSX_MAX_ROWS = 1_048_576;
const XLSX_MAX_COLUMNS = 16_384;
const XLSX_MAX_TEXT = 32_767;

/** An Excel workbook of one sheet "文稿" with the rows as inline strings and numbers. */
export function write_xlsx(rows: readonly (readonly Cell[])[]): Uint8Array {
  if (rows.length > XLSX_MAX_ROWS) throw new Error(XLSX_TOO_MANY_ROWS);
  for (const row of rows) {
    if (row.length > XLSX_MAX_COLUMNS) throw new Error(XLSX_TOO_MANY_COLUMNS);
    for (const cell of row) {
      if (typeof cell !== "number" && cell_text(String(cell)).length > XLSX_MAX_TEXT) throw new Error(XLSX_CELL_TOO_LONG);
    }
  }
  const letters: string[] = [];
  const parts: string[] = [`${XML_DECLARATION}<worksheet xmlns="${NS_SPREADSHEET}"><sheetData>`];
  rows.forEach((row, r) => {
    const n = r + 1;
    parts.push(`<row r="${n}">`);
    row.forEach((cell, c) => {
      const ref = (letters[c] ??= column_letters(c)) + n;
      // Only finite numbers are numbers to Excel; anything else is written as its text.
      if (typeof cell === "number" && Number.isFinite(cell)) {
        parts.push(`<c r="${ref}"><v>${String(cell)}</v></c>`);
      } else {
        parts.push(`<c r="${ref}" t="inlineStr"><is><t xml:space="preserve">${xml_escape(cell_text(String(cell)))}</t></is></c>`);
      }
    });
    parts.push("</row>");
  });
  parts.push("</sheetData></worksheet>");
  const workbook =
    `${XML_DECLARATION}<workbook xmlns="${NS_SPREADSHEET}" xmlns:r="${NS_OFFICE_RELATIONSHIPS}">` +
    `<sheets><sheet name="文稿" sheetId="1" r:id="rId1"/></sheets></workbook>`;
  return write_ooxml_package(
    "xl/workbook.xml",
    [
      ["xl/workbook.xml", workbook],
      ["xl/_rels/workbook.xml.rels", ooxml_relationships("worksheets/sheet1.xml", "worksheet")],
      ["xl/worksheets/sheet1.xml", parts.join("")],
    ],
    [
      ["xl/workbook.xml", "spreadsheetml.sheet.main+xml"],
      ["xl/worksheets/sheet1.xml", "spreadsheetml.worksheet+xml"],
    ],
  );
}

// ---------------------------------------------------------------- tables

function file_stem(name: string, format: string): string {
  return sanitize_file_name(name, 71 - format.length);
}

/** A CSV (UTF-8 with byte-order mark, CR LF between rows) or XLSX file of the header and rows. */
export function write_table_export(
  format: TableFormat,
  name: string,
  header: readonly Cell[],
  rows: readonly (readonly Cell[])[],
): ExportFile {
  const table = [header, ...rows];
  let bytes: Uint8Array;
  if (format === "csv") {
    bytes = utf8("\ufeff" + table.map((row) => row.map(csv_cell).join(",")).join("\r\n"));
  } else if (format === "xlsx") {
    bytes = write_xlsx(table);
  } else {
    throw new Error(UNKNOWN_EXPORT_FORMAT);
  }
  return { name: `${file_stem(name, format)}.${format}`, bytes };
}

/** The ten work columns of a source's meta; missing values are empty text. */
export function meta_values(meta: ExportMeta): Cell[] {
  return EXPORT_META_COLUMNS.map(([key]) => {
    const value = meta[key];
    if (value === undefined || value === null) return "";
    return typeof value === "number" ? value : String(value);
  });
}

const META_TITLES = EXPORT_META_COLUMNS.map(([, title]) => title);

function source_body(source: Pick<ExportSource, "fullText">, segments: readonly TranscriptSegment[]): string {
  return source.fullText ?? segments.map((segment) => segment.text).join("\n");
}

const LISTED_TOO_LONG = 5;

// The works whose cell would be over Excel's limit, named with the column and
// its length, so the user can leave them out or take them as Word instead.
function too_long_for_excel(header: readonly string[], sources: readonly ExportSource[], rows: readonly (readonly Cell[])[]): string | null {
  const found: string[] = [];
  rows.forEach((row, i) => {
    let longest = 0;
    let column = "";
    row.forEach((cell, c) => {
      const length = typeof cell === "number" ? 0 : cell_text(String(cell)).length;
      if (length > longest) [longest, column] = [length, header[c]];
    });
    if (longest > XLSX_MAX_TEXT) found.push(`「${sources[i].title}」${column} ${longest} 字符`);
  });
  if (found.length === 0) return null;
  const listed = found.slice(0, LISTED_TOO_LONG).join("、") + (found.length > LISTED_TOO_LONG ? ` 等 ${found.length} 部作品` : "");
  return `${XLSX_CELL_TOO_LONG}（${XLSX_MAX_TEXT}）：${listed}。可取消选择这些作品，或导出为 Word`;
}

/** One row per source: title, the work columns, the text and the on-screen text. */
export function export_batch_summary(format: TableFormat, sources: readonly ExportSource[]): ExportFile {
  const header = ["作品", ...META_TITLES, "正文", "画面文字"];
  const rows = sources.map((source) => [
    source.title,
    ...meta_values(source.meta),
    source_body(source, source.segments),
    source.ocr.map((block) => block.text).join("\n"),
  ]);
  if (format === "xlsx") {
    const refusal = too_long_for_excel(header, sources, rows);
    if (refusal !== null) throw new Error(refusal);
  }
  return write_table_export(format, "批量汇总", header, rows);
}

// ---------------------------------------------------------------- one version

function checked_segments(segments: readonly TranscriptSegment[]): TranscriptSegment[] {
  const usable = (ms: unknown) => Number.isSafeInteger(ms) && (ms as number) >= 0;
  for (const segment of segments) {
    if (!usable(segment.startMs) || !usable(segment.endMs) || segment.startMs > segment.endMs) {
      throw new Error(INVALID_SEGMENT_TIMES);
    }
  }
  return [...segments].sort((a, b) => a.startMs - b.startMs || a.seq - b.seq);
}

const EXPORT_FORMATS = new Set<string>(["txt", "md", "srt", "docx", "xlsx", "csv", "zip"]);

// Sorted, checked segments; the sentences that become cues; whether subtitles
// can be written: every cue has a length, and there is a cue unless there is
// no text at all.
function subtitle_plan(source: Pick<ExportSource, "fullText" | "segments">) {
  const segments = checked_segments(source.segments);
  const body = source_body(source, segments);
  const cues = segments.filter((segment) => segment.text.trim() !== "");
  const timed = (cues.length > 0 || body.trim() === "") && cues.every((segment) => segment.endMs > segment.startMs);
  return { segments, body, cues, timed };
}

/**
 * Whether the SRT export of this text succeeds: the one test behind the SRT
 * export and the buttons that offer it.
 */
export function srt_exportable(source: Pick<ExportSource, "fullText" | "segments"> | null | undefined): boolean {
  if (!source) return false;
  try {
    return subtitle_plan({ fullText: source.fullText, segments: source.segments ?? [] }).timed;
  } catch {
    return false;
  }
}

// A cue's text: trimmed, one CR LF between lines, and no line that is empty
// or white space only (such a line ends the cue for subtitle readers, and the
// text after it would be lost).
function cue_text(text: string): string {
  return text
    .split(LINE_BREAK)
    .filter((line) => line.trim() !== "")
    .join("\r\n")
    .trim();
}

/** The file of one transcript version in one of the seven formats. */
export function export_version(format: ExportFormat | string, source: ExportSource): ExportFile {
  const { segments, body, cues, timed } = subtitle_plan(source);
  if (!EXPORT_FORMATS.has(format)) throw new Error(UNKNOWN_EXPORT_FORMAT);
  const stem = file_stem(source.title, format);
  const file = (bytes: Uint8Array): ExportFile => ({ name: `${stem}.${format}`, bytes });

  switch (format) {
    case "txt":
      return file(utf8(body));
    case "md":
      return file(utf8(`# ${source.title}\n\n${body}`));
    case "srt": {
      if (!timed) throw new Error(SRT_NOT_TIMED);
      if (cues.length === 0) return file(new Uint8Array(0));
      const blocks = cues.map(
        (cue, i) =>
          `${i + 1}\r\n${format_timecode(cue.startMs)} --> ${format_timecode(cue.endMs)}\r\n${cue_text(cue.text)}`,
      );
      return file(utf8(blocks.join("\r\n\r\n") + "\r\n"));
    }
    case "docx":
      return file(write_docx(source.title, body));
    case "csv":
    case "xlsx": {
      const header = ["作品", "序号", "开始时间", "结束时间", "说话人", "正文", "画面文字", ...META_TITLES];
      const rows: Cell[][] = segments.map((segment, i) => {
        const has_span = segment.endMs > segment.startMs;
        return [
          source.title,
          i + 1,
          has_span ? format_timecode(segment.startMs, ".") : "",
          has_span ? format_timecode(segment.endMs, ".") : "",
          segment.speaker ?? "",
          segment.text,
          "",
        ];
      });
      if (segments.length === 0 && body !== "") rows.push([source.title, 1, "", "", "", body, ""]);
      for (const block of source.ocr) {
        const at = block.timestampMs === null || block.timestampMs === undefined ? "" : format_timecode(block.timestampMs, ".");
        rows.push([source.title, block.frameIndex, at, "", "", "", block.text]);
      }
      if (rows.length === 0) rows.push([source.title, "", "", "", "", "", ""]);
      const meta = meta_values(source.meta);
      return write_table_export(format, source.title, header, rows.map((row) => [...row, ...meta]));
    }
    case "zip": {
      const formats: ExportFormat[] = timed ? ["txt", "docx", "xlsx", "csv", "srt", "md"] : ["txt", "docx", "xlsx", "csv", "md"];
      const entries = formats.map((inner) => {
        const exported = export_version(inner, source);
        return { name: exported.name, bytes: exported.bytes };
      });
      return file(write_stored_zip(entries));
    }
  }
  throw new Error(UNKNOWN_EXPORT_FORMAT);
}

// ---------------------------------------------------------------- assets

/** What one export renders of an asset and one of its versions (or none). */
export function export_source(asset: AssetDocument, detail: Pick<AssetDetail, "ocr">, version: TranscriptVersion | null | undefined): ExportSource {
  const metrics = asset.metrics ?? ({} as Partial<AssetDocument["metrics"]>);
  return {
    title: asset.title === "" || asset.title === undefined || asset.title === null ? UNTITLED_ASSET : asset.title,
    fullText: version ? version.fullText : undefined,
    segments: version?.segments ?? [],
    ocr: (detail.ocr ?? []).map((block) => ({ frameIndex: block.frameIndex, timestampMs: block.timestampMs, text: block.text })),
    meta: {
      likes: metrics.likes,
      authorFans: metrics.authorFans,
      collects: metrics.collects,
      comments: metrics.comments,
      shares: metrics.shares,
      likeToFansRatio: metrics.likeToFansRatio,
      collectToLikeRatio: metrics.collectToLikeRatio,
      platform: Object.hasOwn(PLATFORM_LABELS, asset.platform) ? PLATFORM_LABELS[asset.platform] : asset.platform,
      author: asset.authorName || asset.authorId || null,
      url: asset.url,
      publishedAt: asset.publishedAt,
    },
  };
}

/** How the exports reach the back end: reading a detail and saving finished bytes (tests pass their own). */
export interface ExportIo {
  load_detail(asset_id: string): Promise<AssetDetail>;
  save_export_file(file_name: string, bytes: Uint8Array): Promise<unknown>;
}

const BACK_END: ExportIo = { load_detail, save_export_file };

/** Exports one version of an asset and hands the file to the save dialog. */
export async function export_asset_version(
  asset: AssetDocument,
  detail: AssetDetail,
  version: TranscriptVersion | null | undefined,
  format: ExportFormat | string,
  io: Pick<ExportIo, "save_export_file"> = BACK_END,
): Promise<void> {
  const file = export_version(format, export_source(asset, detail, version));
  await io.save_export_file(file.name, file.bytes);
}

function newest_version(versions: readonly TranscriptVersion[]): TranscriptVersion | undefined {
  let newest: TranscriptVersion | undefined;
  for (const version of versions) if (newest === undefined || version.versionNo > newest.versionNo) newest = version;
  return newest;
}

/**
 * Exports several assets as one file: "批量文稿.zip" with one Word document per
 * asset, or the batch summary table. Details are read one after the other.
 */
export async function export_assets(
  assets: readonly AssetDocument[],
  format: "zip" | TableFormat | string,
  io: ExportIo = BACK_END,
): Promise<void> {
  if (format !== "zip" && format !== "csv" && format !== "xlsx") throw new Error(UNKNOWN_EXPORT_FORMAT);
  const sources: ExportSource[] = [];
  for (const asset of assets) {
    const detail = await io.load_detail(asset.id);
    const version = newest_version(detail.versions ?? []);
    if (format === "zip" && version === undefined) throw new Error(`「${asset.title}」还没有可导出的文稿`);
    sources.push(export_source(asset, detail, version));
  }
  let file: ExportFile;
  if (format === "zip") {
    const entries = sources.map((source, i) => {
      const docx = export_version("docx", source);
      return { name: `${i + 1}-${docx.name}`, bytes: docx.bytes };
    });
    file = { name: "批量文稿.zip", bytes: write_stored_zip(entries) };
  } else {
    file = export_batch_summary(format, sources);
  }
  await io.save_export_file(file.name, file.bytes);
}
