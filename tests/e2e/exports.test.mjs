// Export files saved from the real window, opened with the readers people
// use: Info-ZIP's unzip, 7-Zip, bsdtar and Python's zipfile for the archives,
// ffmpeg for subtitles, openpyxl and csv for the tables. The UI is driven by
// its class and accessible names; the save dialog's answers are scripted and
// __VANTREL_IPC__ only sets up.
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/exports.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { appendFileSync, existsSync, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { byLabel, byText, clickOrShoot, makeClip, openWorkbench } from "./fixtures.mjs";
import { endSession } from "./webdriver.mjs";

// Debian's own interpreter: python3-docx and python3-openpyxl are installed for it.
const python = process.env.VANTREL_SYSTEM_PYTHON ?? "/usr/bin/python3";

const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-exports-"));
const dialogs = join(work, "dialogs.txt");
writeFileSync(dialogs, "");
let driver;

// The archive tools print names in the locale's encoding.
const run = (command, args, options = {}) =>
  execFileSync(command, args, { env: { ...process.env, LC_ALL: "C.UTF-8" }, maxBuffer: 64 << 20, ...options });
const text = (command, args) => run(command, args, { encoding: "utf8" });

const TITLE = "火锅探店：第一集";
const LONG = "两小时访谈";
const DEVICE = "COM\u00b9";

// Clicks once nothing covers the element; a failure keeps a screenshot of
// what covered it.
const click = (script) => clickOrShoot(driver, script, "exports-click-failure.png");

async function importClip(name) {
  const clip = join(work, `${name}.mp4`);
  makeClip(clip, { seconds: 1 });
  appendFileSync(dialogs, JSON.stringify(clip) + "\n");
  return driver.op("import");
}

// A clip titled `name` with a machine transcript of `fullText` in `segments`.
async function importTranscribed(name, fullText, segments) {
  const asset = await importClip(name);
  await driver.op("saveVersion", { assetId: asset.id, kind: "machine_raw", engineName: "test", fullText, segments });
}

async function openBoard() {
  await click(byText(".rail nav button", "爆款选品台"));
  await driver.waitFor(`return document.querySelector('.crumb b')?.textContent === '爆款选品台';`);
}

async function openEditor(title) {
  await openBoard();
  await driver.pressEnter(byLabel(`打开 ${title}`));
  await driver.waitFor(
    `return document.querySelector('.crumb b')?.textContent === '拉片精修台'
        && document.querySelector('.editor .player-panel h2')?.textContent === ${JSON.stringify(title)}
        && !!document.querySelector('.script-footer button');`,
  );
}

// Answers the next save dialog with `path`, runs the clicks and waits for the
// file (written through a temporary file and renamed, so once it is there it
// is whole).
async function saved(path, act) {
  appendFileSync(dialogs, JSON.stringify(path) + "\n");
  await act();
  for (let i = 0; i < 600 && !existsSync(path); i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(existsSync(path) && statSync(path).size > 0, `${path} was not written`);
}

before(async () => {
  driver = await openWorkbench({ work, dialogs });

  await importTranscribed(TITLE, "第一行 第二行 甲 乙", [
    { seq: 0, startMs: 0, endMs: 2000, text: "第一行\n \n第二行" },
    { seq: 1, startMs: 2000, endMs: 4500, text: "甲\r\n\u3000\r\n乙" },
  ]);
  // A long text (over a workbook cell's limit) with one sentence timed and one not.
  await importTranscribed(LONG, "访".repeat(40_000), [
    { seq: 0, startMs: 0, endMs: 1000, text: "开场" },
    { seq: 1, startMs: 1000, endMs: 1000, text: "没有时长" },
  ]);
  await importTranscribed(DEVICE, "串口", [{ seq: 0, startMs: 0, endMs: 1000, text: "串口" }]);

});

after(async () => {
  await endSession(driver);
  rmSync(work, { recursive: true, force: true });
});

function listings(archive) {
  return {
    unzip: text("unzip", ["-Z1", archive]).split("\n").filter(Boolean),
    unzipTable: text("unzip", ["-l", archive]),
    sevenZip: [...text("7z", ["l", "-slt", "-ba", archive]).matchAll(/^Path = (.*)$/gm)].map((m) => m[1]),
    bsdtar: text("bsdtar", ["-tf", archive]).split("\n").filter(Boolean),
    zipfile: JSON.parse(text(python, ["-c", "import json, sys, zipfile; print(json.dumps(zipfile.ZipFile(sys.argv[1]).namelist()))", archive])),
  };
}

function assertNamesEverywhere(archive, names) {
  const found = listings(archive);
  for (const reader of ["unzip", "sevenZip", "bsdtar", "zipfile"]) assert.deepEqual(found[reader], names, reader);
  for (const name of names) assert.ok(found.unzipTable.includes(`   ${name}\n`), `unzip -l shows ${name}:\n${found.unzipTable}`);
  // Extracted by unzip under the same names.
  const into = mkdtempSync(join(work, "x-"));
  run("unzip", ["-q", archive, "-d", into]);
  for (const name of names) assert.ok(existsSync(join(into, name)), `unzip extracted ${name}`);
}

describe("exports", () => {
  it("saves the all-formats ZIP with names every reader shows, subtitles ffmpeg reads whole and matching tables", async () => {
    await openEditor(TITLE);
    const archive = join(work, "全部格式.zip");
    await saved(archive, async () => {
      await click(byText(".script-actions button", "导出"));
      await driver.find(`document.querySelector('dialog.modal[open][aria-label="导出文稿"]')`);
      await click(byText("dialog.modal[open] .format-list button", "全部格式 ZIP"));
    });
    const names = ["txt", "docx", "xlsx", "csv", "srt", "md"].map((ext) => `${TITLE}.${ext}`);
    assertNamesEverywhere(archive, names);

    // The subtitles, read back by ffmpeg: no sentence loses its last line.
    const srt = join(work, "from-zip.srt");
    writeFileSync(srt, run("unzip", ["-p", archive, `${TITLE}.srt`]));
    const cues = text("ffmpeg", ["-v", "error", "-i", srt, "-f", "srt", "-"])
      .replace(/\r\n/g, "\n").trim().split("\n\n").map((block) => block.split("\n"));
    assert.deepEqual(
      cues.map(([, times, ...lines]) => [times, lines.join("\n")]),
      [
        ["00:00:00,000 --> 00:00:02,000", "第一行\n第二行"],
        ["00:00:02,000 --> 00:00:04,500", "甲\n乙"],
      ],
    );

    // The workbook and the CSV hold the same text for the sentence with CR LF
    // breaks: line feeds, as a spreadsheet cell keeps them.
    const cells = JSON.parse(text(python, ["-c", `
import csv, io, json, sys, zipfile
import openpyxl
z = zipfile.ZipFile(sys.argv[1])
sheet = openpyxl.load_workbook(io.BytesIO(z.read(sys.argv[2] + ".xlsx")))["文稿"]
rows = list(csv.reader(io.StringIO(z.read(sys.argv[2] + ".csv").decode("utf-8-sig"), newline="")))
print(json.dumps([sheet["F3"].value, rows[2][5]]))
`, archive, TITLE]));
    assert.deepEqual(cells, ["甲\n\u3000\n乙", "甲\n\u3000\n乙"]);
  });

  it("disables SRT where the export would refuse it: one sentence without a length", async () => {
    await openEditor(LONG);
    const footer = await driver.execute(
      `const b = [...document.querySelectorAll('.script-footer button')].find((e) => e.textContent.trim() === 'SRT 字幕');
       return [b.disabled, b.title];`,
    );
    assert.deepEqual(footer, [true, "此版本没有字幕时间码"]);
    await click(byText(".script-actions button", "导出"));
    await driver.find(`document.querySelector('dialog.modal[open][aria-label="导出文稿"]')`);
    assert.equal(await driver.execute(`return ${byText("dialog.modal[open] .format-list button", "SRT 字幕")}.disabled;`), true);
    await driver.pressEnter(`document.querySelector('dialog.modal[open] [aria-label="关闭"]')`);
    await driver.waitFor("return !document.querySelector('dialog.modal[open]');");
  });

  it("saves the batch Word ZIP with readable names and names the work too long for the batch Excel", async () => {
    await openBoard();
    for (const title of [TITLE, LONG]) {
      await click(`document.querySelector(${JSON.stringify(`input[aria-label="选择 ${title}"]`)})`);
    }
    await driver.waitFor(`return !!${byText(".batch-bar button", "批量导出")};`);

    const archive = join(work, "批量文稿.zip");
    await saved(archive, async () => {
      await click(byText(".batch-bar button", "批量导出"));
      await click(byText("dialog.modal[open] .format-list button", "批量分条 Word ZIP"));
    });
    const names = listings(archive).unzip;
    assert.deepEqual(names.map((name) => name.replace(/^\d+-/, "")).sort(), [`${LONG}.docx`, `${TITLE}.docx`].sort());
    assertNamesEverywhere(archive, names);

    // No dialog answer is queued: were the workbook saved, the dialog would
    // be cancelled; the refusal comes before it, naming the work and length.
    await driver.waitFor(`return !!${byText(".batch-bar button", "批量导出")} && !${byText(".batch-bar button", "批量导出")}.disabled;`);
    await click(byText(".batch-bar button", "批量导出"));
    await click(byText("dialog.modal[open] .format-list button", "批量汇总 Excel"));
    const toast = await driver.toast("超过 Excel 单元格字符上限");
    assert.ok(toast.includes(`「${LONG}」正文 40000 字符`), toast);
    assert.ok(!toast.includes(TITLE), toast);
  });

  it("agrees with the back end on device names: a work titled COM¹ saves, the bare name is refused", async () => {
    const refused = await driver.invoke("vantrel", { op: "saveExport", args: { filename: `${DEVICE}.docx`, base64: "AA==" } });
    assert.deepEqual([refused.ok, refused.error], [false, "Invalid export filename"]);

    await openEditor(DEVICE);
    const path = join(work, "device.docx");
    await saved(path, async () => {
      await click(byText(".script-footer button", "Word"));
    });
    const paragraphs = text(python, ["-c", "import sys, docx; print('\\n'.join(p.text for p in docx.Document(sys.argv[1]).paragraphs))", path]);
    assert.deepEqual(paragraphs.trim().split("\n"), [DEVICE, "串口"]);
  });
});
