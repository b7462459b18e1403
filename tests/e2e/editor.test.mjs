// The editor in the real window: WebKit's media pipeline plays an imported
// clip, seeks from a sentence's time stamp and changes rate; a work without
// its original plays the extracted audio; sentence edits and the glossary
// become new versions that survive a reload; SRT and Word exports go through
// the (scripted) save dialog and are read back with real readers. The UI is
// driven by its class and accessible names; __VANTREL_IPC__ only sets up and
// reads back.
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/editor.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { appendFileSync, existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { until } from "./cloud_support.mjs";
import { byLabel, byText, clickOrShoot, makeClip, openWorkbench } from "./fixtures.mjs";
import { ELEMENT, endSession } from "./webdriver.mjs";

// Debian's own interpreter: python3-docx is installed for it.
const python = process.env.VANTREL_SYSTEM_PYTHON ?? "/usr/bin/python3";

const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-editor-"));
const dialogs = join(work, "dialogs.txt");
writeFileSync(dialogs, "");
let driver;
const op = (name, args) => driver.op(name, args);
const find = (script, timeoutMs) => driver.find(script, timeoutMs);
const type = (script, text) => driver.type(script, text);

// Clicks once nothing covers the element; a failure keeps a screenshot of
// what covered it.
const click = (script) => clickOrShoot(driver, script, "editor-click-failure.png");

const keys = (...values) => driver.keys(...values);

const inputLabelled = (dialog, label) =>
  `[...document.querySelectorAll('dialog.modal[open][aria-label="${dialog}"] label')].find((l) => l.firstChild.textContent.trim() === ${JSON.stringify(label)})?.querySelector('input')`;
const video = "document.querySelector('.editor .player video')";

async function importClip(name, seconds) {
  const clip = join(work, `${name}.mp4`);
  makeClip(clip, { rate: 25, seconds, tone: true, extra: ["-preset", "veryfast", "-g", "25"] });
  appendFileSync(dialogs, JSON.stringify(clip) + "\n");
  return op("import");
}

// Pauses the player and waits until it shows as paused. Under heavy load
// WebKit has been seen to keep playing through a pause pressed while the clip
// was buffering right after a rate change (paused = false, readyState 2, the
// button still "暂停"): the pause is pressed again then. On a very busy
// machine a short clip can also play to its end before the press: it has
// paused by itself.
async function pause() {
  const paused = `return ${video}.paused && !!${byLabel("播放")};`;
  for (let i = 0; i < 3; i += 1) {
    if (await driver.execute(paused)) return;
    try {
      await driver.pressEnter(byLabel("暂停"), 5000);
      await driver.waitFor(paused, 5000);
      return;
    } catch {
      // Ended meanwhile, or still playing: looked at again.
    }
  }
  await driver.waitFor(paused);
}

// Opens the editor on an asset the way a keyboard user does: the board, then
// its card focused and opened with Enter.
async function openEditor(title) {
  await click(byText(".rail nav button", "爆款选品台"));
  await driver.pressEnter(byLabel(`打开 ${title}`));
  try {
    await driver.waitFor(
      `return document.querySelector('.crumb b')?.textContent === '拉片精修台'
          && document.querySelector('.editor .player-panel h2')?.textContent === ${JSON.stringify(title)};`,
    );
  } catch (error) {
    const state = await driver.execute("return [document.querySelector('.crumb b')?.textContent, document.querySelector('main').innerText.slice(0, 400)];");
    throw new Error(`${error.message}\n${JSON.stringify(state)}`);
  }
  // The player takes its picture's size once the video's metadata is read,
  // which moves the controls under it: aim after that, as a user would.
  await driver.waitFor("const v = document.querySelector('.editor .player video'); return !v || !v.getAttribute('src') || !!v.error || v.readyState >= 1;");
}

const SENTENCES = [
  { seq: 0, startMs: 0, endMs: 3000, text: "大家好今天拍火锅VLOG" },
  { seq: 1, startMs: 3000, endMs: 8000, text: "这家店排队两小时" },
  { seq: 2, startMs: 8000, endMs: 11000, text: "招牌毛肚真不错" },
  { seq: 3, startMs: 11000, endMs: 12000, text: "下次还来拍VLOG和Vlog" },
];

before(async () => {
  driver = await openWorkbench({ work, dialogs });
});

after(async () => {
  await endSession(driver);
  rmSync(work, { recursive: true, force: true });
});

describe("editor", () => {
  let clip;

  it("plays an imported MP4, seeks to 8 s from a time stamp and cycles the rate", async () => {
    clip = await importClip("火锅探店", 40);
    await op("saveVersion", {
      assetId: clip.id,
      kind: "machine_raw",
      engineName: "test",
      fullText: SENTENCES.map((s) => s.text).join("\n"),
      segments: SENTENCES,
    });
    await openEditor("火锅探店");
    // The range spans the media's duration in ms, and no badge: this is the original.
    await driver.waitFor(
      `const v = ${video}; return !!v && v.readyState >= 1 && v.duration > 39 && ${byLabel("播放进度")}.max === String(v.duration * 1000);`,
    );
    assert.equal(await driver.execute("return document.querySelector('.editor .audio-only');"), null);

    await click(byLabel("播放"));
    await driver.waitFor(`const v = ${video}; return !v.paused && v.currentTime > 0.3 && !!${byLabel("暂停")};`);

    // The third sentence's stamp seeks the playing element to 8 s; it becomes
    // the current row and the subtitle.
    // Where the seek lands is read when it ends: the clip plays on, and on a
    // busy machine a look from the test may come seconds later.
    // The third row and its subtitle are likewise noted when they show.
    await driver.execute(`window.__seekedAt = null;
      ${video}.addEventListener("seeked", (event) => { window.__seekedAt = event.target.currentTime; }, { once: true });
      window.__thirdShown = false;
      const third = () => document.querySelector('.transcript .segment.current')?.dataset.seq === '2'
        && document.querySelector('.play-overlay .subtitles')?.textContent === '招牌毛肚真不错';
      const observer = new MutationObserver(() => {
        if (!third()) return;
        window.__thirdShown = true;
        observer.disconnect();
      });
      observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });`);
    await click(byText(".editor .transcript .stamp", "00:08"));
    const landed = await driver.waitFor("return window.__seekedAt;");
    assert.ok(landed >= 8 && landed < 10, `the seek ended at ${landed} s`);
    await driver.waitFor("return window.__thirdShown;");

    for (const [label, value] of [["1.5×", 1.5], ["2.0×", 2], ["1.0×", 1]]) {
      await click(byLabel("切换播放倍速"));
      await driver.waitFor(
        `return ${byLabel("切换播放倍速")}.textContent === ${JSON.stringify(label)} && ${video}.playbackRate === ${value};`,
      );
    }
    await pause();
  });

  it("keeps a message shown before the player fills the screen usable over it", async () => {
    const copy = join(work, "火锅探店-副本.mp4");
    appendFileSync(dialogs, JSON.stringify(copy) + "\n");
    await click(byText(".editor button", "另存为原片"));
    await driver.toast(`已另存至 ${copy}`);
    await click(byLabel("全屏播放"));
    await driver.waitFor("return document.fullscreenElement === document.querySelector('.editor .player');");
    // Over the player in full screen the toast still takes the pointer (it
    // is drawn anew there once the player has entered full screen).
    const close = byLabel("关闭提示");
    await driver.waitFor(`const e = ${close}; if (!e) return false; const r = e.getBoundingClientRect();
      return e.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));`);
    await driver.clickUncovered(close);
    await driver.waitFor("return !document.querySelector('.toast');");
    await click(byLabel("退出全屏"));
    await driver.waitFor("return !document.fullscreenElement;");
  });

  it("plays the extracted audio with its badge once the original is cleaned, or its file is gone", async () => {
    // Cleaned in the editor: the asset keeps only its audio.
    const cleaned = await importClip("清理后的原片", 4);
    await op("media", { assetId: cleaned.id, kind: "audio" });
    await openEditor("清理后的原片");
    await click(byText(".local-file-actions button", "清理本地原片（保留文稿）"));
    await find(`document.querySelector('dialog.modal[open][aria-label="清理本地原片"]')`);
    assert.match(await driver.execute(`return document.querySelector('dialog.modal[open]').textContent;`), /本地导入原片清理后无法重新下载。文稿会保留。/);
    await click(byText("dialog.modal[open] button", "确认清理"));
    await driver.waitFor(
      `return document.querySelector('.editor .audio-only')?.textContent === '原片缓存已清理 · 音频回放'
          && ${video}?.readyState >= 1;`,
    );
    assert.equal(existsSync(cleaned.mediaLocalPath), false, "the original file was removed");
    assert.match(await driver.execute(`return ${video}.currentSrc;`), /\.(m4a|aac|mp3|wav)$/);
    await click(byLabel("播放"));
    await driver.waitFor(`const v = ${video}; return !v.paused && v.currentTime > 0.2;`);
    await pause();

    // The original's file vanished behind the library's back: the element's
    // load error falls back to the audio.
    const vanished = await importClip("原片文件丢失", 4);
    await op("media", { assetId: vanished.id, kind: "audio" });
    rmSync(vanished.mediaLocalPath);
    await openEditor("原片文件丢失");
    await driver.waitFor(
      `return document.querySelector('.editor .audio-only')?.textContent === '原片缓存已清理 · 音频回放'
          && ${video}?.readyState >= 1 && ${video}.duration > 3;`,
    );
  });

  it("saves an edited sentence as a new version that is shown again after a reload", async () => {
    await openEditor("火锅探店");
    await driver.waitFor(`return ${byLabel("文稿版本")}?.selectedOptions[0]?.textContent === '版本 1 · test';`);
    await click(byLabel("校订第 2 句"));
    await driver.waitFor(`return document.activeElement === ${byLabel("校订句子")};`);
    // The caret is at the end: take back "两小时" and type the fix. (WebKit's
    // driver types only what the keyboard map has, so the typed text is ASCII;
    // an element clear would leave the field and commit.)
    await type(byLabel("校订句子"), "\uE003\uE003\uE003 2h");
    await keys("\uE007");  // Enter commits
    await driver.waitFor(
      `return ${byLabel("文稿版本")}?.selectedOptions[0]?.textContent === '版本 2 · 人工校订'
          && document.querySelector('.script-footer [role=status]').textContent === '已自动保存';`,
    );

    await driver.session("POST", "/refresh", {});  // returns once the new page has loaded
    await driver.waitFor("return document.readyState === 'complete' && !!document.querySelector('.vantrel')");
    await openEditor("火锅探店");
    await driver.waitFor(
      `return ${byLabel("文稿版本")}?.selectedOptions[0]?.textContent === '版本 2 · 人工校订'
          && document.querySelectorAll('.transcript .segment')[1]?.querySelector('.seg-main p')?.textContent === '这家店排队 2h';`,
    );
    const { versions } = await op("detail", { assetId: clip.id });
    const edited = versions.find((v) => v.versionNo === 2);
    assert.equal(edited.kind, "manual_edit");
    assert.equal(edited.engineName, "人工校订");
    assert.equal(edited.parentVersionId, versions.find((v) => v.versionNo === 1).id);
    assert.deepEqual(
      edited.segments.map((s) => [s.seq, s.startMs, s.endMs, s.text]),
      SENTENCES.map((s) => [s.seq, s.startMs, s.endMs, s.seq === 1 ? "这家店排队 2h" : s.text]),
    );
  });

  it("replaces a term selected in the transcript across every sentence through the glossary", async () => {
    // Select the wrong word in the first row as a user's drag would, then the context menu.
    await driver.execute(
      `const p = document.querySelector('.transcript .segment .seg-main p');
       const start = p.textContent.indexOf('VLOG');
       const range = document.createRange();
       range.setStart(p.firstChild, start);
       range.setEnd(p.firstChild, start + 4);
       getSelection().removeAllRanges();
       getSelection().addRange(range);`,
    );
    const paragraph = await find("document.querySelector('.transcript .segment .seg-main p')");
    await driver.pointer([
      { type: "pointerMove", origin: { [ELEMENT]: paragraph }, x: 0, y: 0 },
      { type: "pointerDown", button: 2 },
      { type: "pointerUp", button: 2 },
    ]);
    await driver.session("DELETE", "/actions");
    await find(`document.querySelector('dialog.modal[open][aria-label="行业热词"]')`);
    assert.equal(await driver.execute(`return ${inputLabelled("行业热词", "原词")}.value;`), "VLOG");
    await type(inputLabelled("行业热词", "替换为"), "vlog");
    await click(byText("dialog.modal[open] button", "加入行业热词并全篇替换"));
    await driver.toast("行业热词已保存");
    await driver.waitFor(`return !document.querySelector('dialog[open]');`);
    await driver.waitFor(`return ${byLabel("文稿版本")}?.selectedOptions[0]?.textContent === '版本 3 · 人工校订';`);
    const rows = await driver.execute(
      "return [...document.querySelectorAll('.transcript .segment .seg-main p')].map((p) => p.textContent);",
    );
    // Exact and case-sensitive: "Vlog" stays.
    assert.deepEqual(rows, ["大家好今天拍火锅vlog", "这家店排队 2h", "招牌毛肚真不错", "下次还来拍vlog和Vlog"]);
    const snapshot = await op("snapshot");
    assert.ok(snapshot.glossary.some((entry) => entry.wrong === "VLOG" && entry.right === "vlog"), JSON.stringify(snapshot.glossary));
  });

  it("exports SRT and Word through the save dialog, and both files read back", async () => {
    const srt = join(work, "火锅探店.srt");
    const docx = join(work, "火锅探店.docx");
    for (const [label, path] of [["SRT 字幕", srt], ["Word", docx]]) {
      appendFileSync(dialogs, JSON.stringify(path) + "\n");
      await click(byText(".script-actions button", "导出"));
      await find(`document.querySelector('dialog.modal[open][aria-label="导出文稿"]')`);
      await click(byText("dialog.modal[open] .format-list button", label));
      await until(() => existsSync(path) && statSync(path).size > 0, `${label} written to ${path}`);
      await driver.waitFor("return document.querySelector('.script-footer [role=status]')?.textContent !== '导出中';");
    }

    // SRT: numbered cues with comma-millisecond times, the shown version's text.
    const cues = readFileSync(srt, "utf8").replace(/^\uFEFF/, "").trim().split(/\r?\n\r?\n/).map((block) => block.split(/\r?\n/));
    assert.deepEqual(
      cues.map(([n, times, ...text]) => [n, times, text.join("\n")]),
      [
        ["1", "00:00:00,000 --> 00:00:03,000", "大家好今天拍火锅vlog"],
        ["2", "00:00:03,000 --> 00:00:08,000", "这家店排队 2h"],
        ["3", "00:00:08,000 --> 00:00:11,000", "招牌毛肚真不错"],
        ["4", "00:00:11,000 --> 00:00:12,000", "下次还来拍vlog和Vlog"],
      ],
    );

    // Word: python-docx opens it; the sentences are among its paragraphs or cells.
    const text = execFileSync(python, ["-c", `
import sys, docx
d = docx.Document(sys.argv[1])
parts = [p.text for p in d.paragraphs]
for t in d.tables:
    for row in t.rows:
        parts.extend(c.text for c in row.cells)
print("\\n".join(parts))
`, docx], { encoding: "utf8" });
    for (const sentence of ["大家好今天拍火锅vlog", "这家店排队 2h", "招牌毛肚真不错", "下次还来拍vlog和Vlog"]) {
      assert.ok(text.includes(sentence), `${sentence} missing from the Word file:\n${text}`);
    }
    assert.ok(text.includes("火锅探店"), "the title is in the Word file");
  });

  it("keeps every control it offers in place while the clip's size arrives", async () => {
    // The page hears of the clip's metadata only when the test lets it, as
    // on a busy machine where the player learns its size late.
    await driver.execute(`window.__heldMedia = [];
      if (!window.__mediaHold) {
        window.__mediaHold = { on: false };
        for (const type of ["loadedmetadata", "resize"]) {
          document.addEventListener(type, (event) => {
            if (!window.__mediaHold.on || !event.isTrusted) return;
            event.stopImmediatePropagation();
            if (!window.__heldMedia.includes(event.target)) window.__heldMedia.push(event.target);
          }, true);
        }
      }
      window.__mediaHold.on = true;
      // Every control a press at its middle would reach, by name and place.
      window.__reachable = () => [...document.querySelectorAll(".editor button, .editor input, .editor select")].flatMap((e) => {
        const r = e.getBoundingClientRect();
        if (r.width < 1 || r.height < 1) return [];
        if (!e.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2))) return [];
        return [[e.getAttribute("aria-label") || e.textContent.trim(), [r.x, r.y, r.width, r.height].map(Math.round)]];
      });
      return true;`);
    await importClip("横屏片段", 4);
    await click(byText(".rail nav button", "爆款选品台"));
    await driver.pressEnter(byLabel("打开 横屏片段"));
    // The work's texts are read and the clip's metadata are in, not yet heard.
    await driver.waitFor(`return document.querySelector('.editor .player-panel h2')?.textContent === '横屏片段'
      && !!${byText(".editor button.primary", "开始转写")} && ${video}?.readyState >= 1 && ${video}.videoWidth > 0;`);
    // A user scrolls to the panel's button, as the driver's click does.
    const before = await driver.execute(`document.scrollingElement.scrollTop = document.scrollingElement.scrollHeight;
      return window.__reachable();`);
    assert.ok(before.some(([name]) => name === "开始转写"), JSON.stringify(before));

    await driver.execute(`window.__mediaHold.on = false;
      for (const media of window.__heldMedia) media.dispatchEvent(new Event("loadedmetadata"));
      return true;`);
    await driver.waitFor("return !!document.querySelector('.editor .player.landscape');");
    const after = new Map(await driver.execute("return window.__reachable();"));
    const moved = before.filter(([name, rect]) => JSON.stringify(after.get(name)) !== JSON.stringify(rect));
    assert.deepEqual(moved, [], `moved: ${JSON.stringify(moved)}\nnow: ${JSON.stringify([...after])}`);
    // What lies under the player is there once its shape is known.
    assert.ok(after.has("定位本地文件"), JSON.stringify([...after]));
  });
});
