// Writes export files with the front end's own writers into a folder, with
// expected.json describing what a reader must find in them:
//   node tests/web/write_office_samples.mjs <folder>
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { withEngineModules } from "./engine_modules.mjs";

const out = process.argv[2];
if (!out) throw new Error("usage: write_office_samples.mjs <folder>");
mkdirSync(out, { recursive: true });

await withEngineModules(async (load) => {
  const engines = await load("/src/engines/index.ts");
  const expected = {};
  const save = (name, bytes) => writeFileSync(join(out, name), bytes);

  // A Word document: title, then one paragraph per line; awkward characters kept.
  const title = '拉花教程 & <第一课> "入门"';
  const text = "第一句\r\n第二句 'quoted'\r\rtab\there\n控制字符\u0001已删除\n😀 emoji";
  save("document.docx", engines.write_docx(title, text));
  expected.docx = { file: "document.docx", paragraphs: [title, "第一句", "第二句 'quoted'", "", "tab\there", "控制字符已删除", "😀 emoji"] };

  // A version's workbook, CSV and bundle.
  const source = {
    title: "咖啡: 教程?",
    segments: [
      { seq: 1, startMs: 0, endMs: 1500, speaker: "主播", text: "大家好" },
      { seq: 2, startMs: 1500, endMs: 3723004, speaker: null, text: "=1+1 不是公式" },
    ],
    ocr: [{ frameIndex: 3, timestampMs: 2000, text: "画面文字" }],
    meta: { platform: "抖音", author: "作者", url: "https://www.douyin.com/video/1", publishedAt: null, likes: 12, comments: 0, collectToLikeRatio: 0.25 },
  };
  const xlsx = engines.export_version("xlsx", source);
  const csv = engines.export_version("csv", source);
  const zip = engines.export_version("zip", source);
  save("version.xlsx", xlsx.bytes);
  save("version.csv", csv.bytes);
  save("version.zip", zip.bytes);
  const meta = ["抖音", "作者", "https://www.douyin.com/video/1", "", 12, 0, "", "", "", 0.25];
  const rows = [
    ["作品", "序号", "开始时间", "结束时间", "说话人", "正文", "画面文字", "平台", "作者", "原链接", "发布时间", "点赞", "评论", "收藏", "转发", "赞粉比", "藏赞比"],
    ["咖啡: 教程?", 1, "00:00:00.000", "00:00:01.500", "主播", "大家好", "", ...meta],
    ["咖啡: 教程?", 2, "00:00:01.500", "01:02:03.004", "", "=1+1 不是公式", "", ...meta],
    ["咖啡: 教程?", 3, "00:00:02.000", "", "", "", "画面文字", ...meta],
  ];
  expected.xlsx = { file: "version.xlsx", name: xlsx.name, sheet: "文稿", rows };
  expected.csv = { file: "version.csv", name: csv.name, rows: rows.map((row) => row.map((cell) => (cell === "=1+1 不是公式" ? "'=1+1 不是公式" : String(cell)))) };
  expected.zip = {
    file: "version.zip",
    names: ["咖啡_ 教程_.txt", "咖啡_ 教程_.docx", "咖啡_ 教程_.xlsx", "咖啡_ 教程_.csv", "咖啡_ 教程_.srt", "咖啡_ 教程_.md"],
    srt: "1\r\n00:00:00,000 --> 00:00:01,500\r\n大家好\r\n\r\n2\r\n00:00:01,500 --> 01:02:03,004\r\n=1+1 不是公式\r\n",
  };

  // A batch summary of many sources.
  const many = Array.from({ length: 300 }, (_, i) => ({
    title: `作品 ${i}`,
    fullText: `正文 ${i}\n第二行`,
    segments: [],
    ocr: [{ frameIndex: 0, timestampMs: null, text: `字 ${i}` }],
    meta: { platform: "小红书", likes: i, likeToFansRatio: i / 7 },
  }));
  save("summary.xlsx", engines.export_batch_summary("xlsx", many).bytes);
  expected.summary = {
    file: "summary.xlsx",
    count: many.length,
    last: ["作品 299", "小红书", "", "", "", 299, "", "", "", 299 / 7, "", "正文 299\n第二行", "字 299"],
  };

  // A plain archive with Unicode names, binary data and empty files.
  const binary = new Uint8Array(70000).map((_, i) => (i * 131 + 7) & 0xff);
  const entries = [
    { name: "说明.txt", bytes: new TextEncoder().encode("你好") },
    { name: "数据/binary.bin", bytes: binary },
    { name: "数据/空.txt", bytes: new Uint8Array(0) },
    { name: "Ünïcödé e\u0301.md", bytes: new TextEncoder().encode("# x") },
  ];
  save("plain.zip", engines.write_stored_zip(entries));
  expected.plain = { file: "plain.zip", names: entries.map((e) => e.name), sizes: entries.map((e) => e.bytes.length), first: "你好" };

  // The archives a user opens by hand, with Chinese names: a version's bundle,
  // the batch Word archive and the diagnostics archive.
  const chinese = { ...source, title: "火锅探店：第一集", fullText: "整段\r\n文字" };
  save("bundle.zip", engines.export_version("zip", chinese).bytes);
  const stem = "火锅探店：第一集";
  expected.bundle = { file: "bundle.zip", names: ["txt", "docx", "xlsx", "csv", "srt", "md"].map((ext) => `${stem}.${ext}`), txt: "整段\r\n文字" };
  const assets = ["探店 vlog", "拉花教程"].map((title, i) => ({ id: `a${i}`, title, platform: "douyin", metrics: {} }));
  const io = {
    load_detail: async (id) => ({
      versions: [{ id: `v-${id}`, versionNo: 1, fullText: `${id} 的文稿`, segments: [] }],
      ocr: [],
      comments: [],
      analyses: [],
    }),
    save_export_file: async (name, bytes) => save("batch.zip", bytes),
  };
  await engines.export_assets(assets, "zip", io);
  expected.batch = { file: "batch.zip", names: ["1-探店 vlog.docx", "2-拉花教程.docx"] };
  const diagnostics = await load("/src/lib/diagnostics.ts");
  save("diagnostics.zip", diagnostics.build_diagnostics({ assets: [], jobs: [] }, new Date(0)));
  expected.diagnostics = { file: "diagnostics.zip", names: ["diagnostics.json"] };

  // Subtitles whose sentences hold empty and blank lines, read back by ffmpeg.
  const subtitles = {
    title: "字幕",
    segments: [
      { seq: 1, startMs: 0, endMs: 1200, text: "第一行\n \n第二行" },
      { seq: 2, startMs: 1200, endMs: 2500, text: "甲\r\n\u3000\t\r\n乙\n\n丙" },
      { seq: 3, startMs: 2500, endMs: 4000, text: "  最后一句  \n" },
    ],
    ocr: [],
    meta: {},
  };
  save("blank_lines.srt", engines.export_version("srt", subtitles).bytes);
  expected.srt = { file: "blank_lines.srt", cues: [["00:00:00,000", "00:00:01,200", "第一行\n第二行"], ["00:00:01,200", "00:00:02,500", "甲\n乙\n丙"], ["00:00:02,500", "00:00:04,000", "最后一句"]] };

  // Cells with carriage returns and control characters: both tables read the same.
  const awkward = { title: "表格", fullText: "一\r\n二\r三\u0007\u001b响\u0000", segments: [], ocr: [], meta: {} };
  save("awkward.xlsx", engines.export_version("xlsx", awkward).bytes);
  save("awkward.csv", engines.export_version("csv", awkward).bytes);
  expected.awkward = { xlsx: "awkward.xlsx", csv: "awkward.csv", text: "一\n二\n三响" };

  writeFileSync(join(out, "expected.json"), JSON.stringify(expected, null, 1));
});
