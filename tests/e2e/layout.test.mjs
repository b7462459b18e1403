// Every view of the real window, with real data, at the window sizes users
// have: 900×620 (the smallest the window allows), 1024×700, 1280×820 and
// 1600×1000. The data arrives the ways it does for users: works of Douyin and
// Xiaohongshu and 44 comments from a paired extension through the bridge, a
// video and an audio file imported, a WeChat Channels video through the hot
// folder, a 2,000-sentence transcript, compliance texts, drafts and a bound
// creator account.
//
// Each screen is measured in the page and fails on: a control or text that
// is clipped or overflows its box, a short label broken over lines, two
// controls on top of each other, a floating layer over another, a toast that
// is not on top at its own centre or that covers the control it reports on (the
// one just used, or the open dialog's), a scroll container
// whose content cannot be reached, and a pressed tab that looks like the
// others. Screenshots of every screen are kept in
// <build>/e2e-artifacts/layout/.
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/layout.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { appendFileSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { bridgePost, byLabel, byText, makeClip } from "./fixtures.mjs";
import { startPlane } from "./cloud_support.mjs";
import { endSession, openWindow } from "./webdriver.mjs";

const binary = process.env.VANTREL_BINARY;
if (!binary) throw new Error("VANTREL_BINARY must name the test build's program");

const SIZES = [
  [900, 620],
  [1024, 700],
  [1280, 820],
  [1600, 1000],
];

const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-layout-"));
const dialogs = join(work, "dialogs.txt");
const hotFolder = join(work, "channels");
const artefacts = join(dirname(binary), "e2e-artifacts", "layout");
mkdirSync(artefacts, { recursive: true });
mkdirSync(hotFolder);
writeFileSync(dialogs, "");

const EXTENSION_ID = "cdefghijklmnopabcdefghijklmnopab";
const fixture = (name) =>
  JSON.parse(readFileSync(new URL(`../../web/src/engines/fixtures/${name}`, import.meta.url), "utf8"));

let plane;
let driver;
const op = (name, args) => driver.op(name, args);

// ---- what the page measures ------------------------------------------------

// Runs in the page; returns the faults it finds as lines of text.
function layoutFaults() {
  const faults = [];
  const CONTROL = 'button, input:not([type="hidden"]), select, textarea, a[href], summary';
  const FLOATING = ".toast, .batch-bar, .queue-control";
  const style = (e) => getComputedStyle(e);
  const shown = (e) => {
    const r = e.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return false;
    // The folded part of a disclosure is not drawn.
    const folded = e.closest("details:not([open])");
    if (folded && !e.closest("summary") && e !== folded) return false;
    for (let a = e; a; a = a.parentElement) {
      const s = style(a);
      if (s.visibility === "hidden" || s.display === "none" || Number(s.opacity) < 0.05) return false;
    }
    return true;
  };
  const label = (e) => {
    const text = (e.getAttribute("aria-label") || e.textContent || e.value || "").trim().replace(/\s+/g, " ").slice(0, 30);
    return `${e.tagName.toLowerCase()}${e.className && typeof e.className === "string" ? "." + e.className.trim().split(/\s+/).join(".") : ""} "${text}"`;
  };
  const clips = (s) => s.overflowX !== "visible" || s.overflowY !== "visible";
  const scrolls = (s) => /auto|scroll/.test(s.overflowX + s.overflowY);
  const cut = (s) => s.textOverflow === "ellipsis" || (s.webkitLineClamp && s.webkitLineClamp !== "none");
  // The part of `e` that is not clipped away by its ancestors (scrolled-away parts included).
  const visibleRect = (e) => {
    const r = e.getBoundingClientRect();
    let left = r.left;
    let top = r.top;
    let right = r.right;
    let bottom = r.bottom;
    for (let a = e.parentElement; a; a = a.parentElement) {
      if (!clips(style(a))) continue;
      const b = a.getBoundingClientRect();
      left = Math.max(left, b.left);
      top = Math.max(top, b.top);
      right = Math.min(right, b.right);
      bottom = Math.min(bottom, b.bottom);
    }
    return { left, top, right, bottom, width: right - left, height: bottom - top };
  };
  const modals = [...document.querySelectorAll("dialog[open]")].filter((d) => d.matches(":modal"));
  const topModal = modals[modals.length - 1] ?? null;
  // Under an open dialog (or in full screen) only the dialog (or the full-screen
  // element) is live; the page behind it is measured on its own screens.
  const scope = topModal ?? document.fullscreenElement ?? document.body;

  if (document.documentElement.scrollWidth > innerWidth + 1) {
    faults.push(`the page is wider than the window (${document.documentElement.scrollWidth} > ${innerWidth})`);
  }

  const controls = [...scope.querySelectorAll(CONTROL)].filter(shown);

  // Controls and texts inside a box that clips without scrolling must lie
  // inside it; a button's own content must fit it.
  const textElements = [...scope.querySelectorAll("*")].filter(
    (e) =>
      !e.matches(CONTROL) &&
      [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== "") &&
      style(e).display !== "inline" &&
      shown(e),
  );
  for (const e of [...controls, ...textElements]) {
    const r = e.getBoundingClientRect();
    for (let a = e.parentElement; a; a = a.parentElement) {
      const s = style(a);
      if (!clips(s)) continue;
      if (scrolls(s)) break;
      const b = a.getBoundingClientRect();
      if (r.left < b.left - 1 || r.right > b.right + 1 || r.top < b.top - 1 || r.bottom > b.bottom + 1) {
        if (!cut(s)) faults.push(`${label(e)} is cut off by ${label(a)}`);
      }
      break;
    }
    const s = style(e);
    const over = e.scrollWidth > e.clientWidth + 1 && e.clientWidth > 0;
    if (e.matches("button, a[href]") && over && !clips(s)) faults.push(`${label(e)} overflows its button`);
    if (!e.matches(CONTROL) && over && !cut(s) && !scrolls(s)) faults.push(`${label(e)} overflows its box`);
  }

  // Short labels broken over lines, and text squeezed into a column a few
  // characters wide.
  for (const e of [...controls.filter((c) => c.matches("button")), ...textElements]) {
    const text = e.textContent.trim();
    if (text === "" || text.length > (e.matches("button") ? 8 : 6) || /\s/.test(text)) continue;
    const lines = new Set();
    const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.textContent.trim() === "") continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const r of range.getClientRects()) if (r.width > 0) lines.add(Math.round(r.top + r.height / 2));
    }
    const tops = [...lines].sort((a, b) => a - b);
    const height = parseFloat(style(e).fontSize);
    if (tops.length > 1 && tops[tops.length - 1] - tops[0] > height * 0.8) faults.push(`${label(e)} breaks over lines`);
  }
  for (const e of textElements) {
    const s = style(e);
    const size = parseFloat(s.fontSize);
    const text = [...e.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent.trim()).join("");
    const r = e.getBoundingClientRect();
    if (text.length >= 4 && r.width < size * 2.5 && r.height > size * 3) faults.push(`${label(e)} is squeezed to ${Math.round(r.width)} px`);
  }

  // Two controls on top of each other (a card's buttons over its own picture
  // are drawn so; floating layers are checked below).
  const boxes = controls
    .filter((e) => !e.closest(FLOATING) && !e.matches(".cover"))
    .map((e) => [e, visibleRect(e)])
    .filter(([, r]) => r.width > 1 && r.height > 1);
  for (let i = 0; i < boxes.length; i += 1) {
    for (let j = i + 1; j < boxes.length; j += 1) {
      const [a, ra] = boxes[i];
      const [b, rb] = boxes[j];
      if (a.contains(b) || b.contains(a)) continue;
      const w = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
      const h = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
      if (w > 2 && h > 2) faults.push(`${label(a)} and ${label(b)} overlap (${Math.round(w)}×${Math.round(h)})`);
    }
  }

  // Floating layers: never over each other; the toast on top at its centre
  // and over no control that can be reached.
  const layers = [...document.querySelectorAll(FLOATING)].filter(shown);
  for (let i = 0; i < layers.length; i += 1) {
    for (let j = i + 1; j < layers.length; j += 1) {
      const ra = layers[i].getBoundingClientRect();
      const rb = layers[j].getBoundingClientRect();
      if (Math.min(ra.right, rb.right) > Math.max(ra.left, rb.left) + 1 && Math.min(ra.bottom, rb.bottom) > Math.max(ra.top, rb.top) + 1) {
        faults.push(`${label(layers[i])} and ${label(layers[j])} overlap`);
      }
    }
  }
  for (const toast of document.querySelectorAll(".toast")) {
    if (!shown(toast)) continue;
    const r = toast.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!hit || !toast.contains(hit)) faults.push(`the toast is not on top at its centre: ${hit ? label(hit) : "nothing"} is`);
    for (const fx of [0.05, 0.5, 0.95]) {
      for (const fy of [0.2, 0.8]) {
        const under = document
          .elementsFromPoint(r.left + r.width * fx, r.top + r.height * fy)
          .find((e) => e !== toast && !toast.contains(e));
        // The controls a toast reports on: the one just used, and an open dialog's.
        const control = under?.closest(CONTROL);
        const reported = control && (control === document.activeElement || topModal?.contains(control));
        if (reported && !control.disabled && shown(control)) faults.push(`the toast covers ${label(control)}`);
      }
    }
  }

  // Scroll containers: content beyond a clipping box must be reachable by
  // scrolling, and a scrolling box must itself be in reach.
  for (const e of scope.querySelectorAll("*")) {
    const s = style(e);
    if (!clips(s) || !shown(e)) continue;
    const tall = e.scrollHeight > e.clientHeight + 2;
    const wide = e.scrollWidth > e.clientWidth + 2;
    if (!scrolls(s)) {
      if ((tall || wide) && !cut(s) && !e.matches(".vantrel, .cover, .player, .thumb, .cover-fallback, .library-row, dialog")) {
        faults.push(`${label(e)} cuts off content it cannot scroll to (${e.scrollHeight} > ${e.clientHeight})`);
      }
      continue;
    }
    if (wide && s.overflowX !== "hidden") faults.push(`${label(e)} scrolls sideways (${e.scrollWidth} > ${e.clientWidth})`);
    if (tall) {
      if (e.clientHeight < 40) faults.push(`${label(e)} scrolls in a window ${e.clientHeight} px high`);
      const v = visibleRect(e);
      const r = e.getBoundingClientRect();
      if (v.height < Math.min(r.height, 40) - 1) faults.push(`${label(e)} is itself hidden (${Math.round(v.height)} of ${Math.round(r.height)} px shown)`);
    }
  }

  // Pressed and unpressed tabs of one group look different.
  const looks = (e) => {
    const s = style(e);
    return [s.backgroundColor, s.color, s.fontWeight, s.borderTopColor, s.boxShadow];
  };
  const groups = new Set([...scope.querySelectorAll("button[aria-pressed]")].filter(shown).map((e) => e.parentElement));
  for (const group of groups) {
    const tabs = [...group.children].filter((e) => e.matches("button[aria-pressed]") && shown(e));
    const pressed = tabs.filter((e) => e.getAttribute("aria-pressed") === "true");
    const others = tabs.filter((e) => e.getAttribute("aria-pressed") !== "true");
    for (const p of pressed) {
      for (const o of others) {
        const a = looks(p);
        const b = looks(o);
        const differences = a.filter((value, i) => value !== b[i]).length;
        if (differences < 2) faults.push(`pressed ${label(p)} looks like ${label(o)}`);
      }
    }
  }
  return faults;
}

// ---- driving the window ----------------------------------------------------

async function settle() {
  await driver.executeAsync(`const done = arguments[0];
    document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));`);
}

let size = "";
const problems = [];

// Measures the current screen, keeps its screenshot, and notes its faults.
async function check(screen) {
  await settle();
  const name = `${size}-${screen}`;
  writeFileSync(join(artefacts, `${name}.png`), Buffer.from(await driver.screenshot(), "base64"));
  const faults = await driver.execute(`return (${layoutFaults.toString()})();`);
  for (const fault of faults) problems.push(`${name}: ${fault}`);
}

async function clickWhenFree(script) {
  await driver.clickUncovered(script);
}

async function showView(label) {
  const button = label === "设置与诊断" ? byText(".rail-foot > button", label) : byText(".rail nav button", label);
  await clickWhenFree(button);
  await driver.waitFor(`return document.querySelector('.crumb b')?.textContent === ${JSON.stringify(label)};`);
}

async function openEditor(title) {
  await showView("爆款选品台");
  await driver.pressEnter(byLabel(`打开 ${title}`));
  await driver.waitFor(
    `return document.querySelector('.crumb b')?.textContent === '拉片精修台'
        && document.querySelector('.editor .player-panel h2')?.textContent === ${JSON.stringify(title)};`,
  );
}

const tab = (label) => `[...document.querySelectorAll('.script-tabs button')].find((b) => b.textContent.trim().startsWith(${JSON.stringify(label)}))`;
async function chooseTab(label) {
  await clickWhenFree(tab(label));
  await driver.waitFor(`return ${tab(label)}?.getAttribute('aria-pressed') === 'true';`);
}

async function closeDialogWithEscape() {
  await driver.keys("\uE00C");
  await driver.waitFor("return !document.querySelector('dialog[open]');");
}

// ---- the data --------------------------------------------------------------

let titles;

before(async () => {
  plane = await startPlane();
  driver = await openWindow(
    binary,
    {
      ...process.env,
      XDG_DATA_HOME: join(work, "data"),
      VANTREL_TEST_DIALOGS: dialogs,
      VANTREL_BRIDGE_PORTS: "0",
      VANTREL_TEST_CONTROL_PLANE_ORIGIN: plane.base,
      VANTREL_TEST_OBJECT_STORAGE_ORIGIN: plane.base,
    },
    { rect: { width: 1280, height: 820 }, shell: true },
  );

  // From the browser: Douyin videos, Xiaohongshu picture notes, 44 comments
  // on the first Douyin work, and a bound creator account.
  const token = await op("pair", { extensionId: EXTENSION_ID });
  const { port } = await op("snapshot");
  const headers = { Origin: `chrome-extension://${EXTENSION_ID}`, "X-Bridge-Token": token, "Content-Type": "application/json" };
  const now = new Date().toISOString();
  const douyin = fixture("douyin_l1_list.json");
  const workId = douyin.rawPayload.aweme_list[0].aweme_id;
  const comments = fixture("douyin_comments.json");
  comments.pageUrl = `https://www.douyin.com/video/${workId}`;
  comments.rawPayload = {
    status_code: 0,
    comments: Array.from({ length: 44 }, (_, i) => ({
      cid: String(7320000000000000000n + BigInt(i)),
      text: i % 5 === 0 ? `第${i + 1}条评论：这家店的拿铁真的很好喝，下次还要带朋友一起来打卡，推荐大家试试燕麦拿铁和手冲` : `第${i + 1}条评论`,
      aweme_id: workId,
      create_time: 1700000100 + i,
      digg_count: 500 - i,
      user: { nickname: i % 7 === 0 ? "一位名字相当长的咖啡爱好者用户" : `用户${i + 1}` },
    })),
  };
  for (const envelope of [douyin, fixture("xiaohongshu_feed.json"), comments]) {
    const posted = await bridgePost(port, "/bridge/v1/capture", headers, JSON.stringify({ ...envelope, capturedAt: now }));
    assert.equal(posted.status, 200, posted.body);
  }
  const bound = await bridgePost(port, "/bridge/v1/creator/bind", headers, JSON.stringify({
    platform: "douyin",
    nickname: "街角咖啡",
    handle: "corner_cafe",
    pageUrl: "https://creator.douyin.com/creator-micro/home",
  }));
  assert.equal(bound.status, 200, bound.body);

  // From this computer: a video and an audio file, and a WeChat Channels
  // video through the hot folder.
  const clip = join(work, "火锅探店 · 排队两小时的老店到底值不值得.mp4");
  makeClip(clip, { size: "720x1280", rate: 25, seconds: 40, tone: true, extra: ["-preset", "veryfast"] });
  appendFileSync(dialogs, JSON.stringify(clip) + "\n");
  const video = await op("import");
  const audio = join(work, "播客片段.m4a");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=330:duration=5", "-c:a", "aac", audio]);
  appendFileSync(dialogs, JSON.stringify(audio) + "\n");
  await op("import");
  appendFileSync(dialogs, JSON.stringify(hotFolder) + "\n");
  await op("hotFolderPick");
  const channels = join(work, "视频号导出.mp4");
  makeClip(channels, { size: "320x240", seconds: 2 });
  copyFileSync(channels, join(hotFolder, "视频号导出.mp4"));

  // A two-hour transcript of 2,000 sentences on the video.
  const segments = Array.from({ length: 2000 }, (_, i) => ({
    seq: i,
    startMs: i * 3600,
    endMs: (i + 1) * 3600,
    text: i % 9 === 0 ? `第${i + 1}句：今天带大家去一家排队两小时的老火锅店，看看它的招牌毛肚和秘制锅底到底值不值得这么久的等待` : `第${i + 1}句`,
  }));
  await op("saveVersion", {
    assetId: video.id,
    kind: "machine_raw",
    engineName: "云端转写",
    fullText: segments.map((s) => s.text).join("\n"),
    segments,
  });

  // Wait for every work to arrive: 3 Douyin, the notes, the comments, the hot folder's.
  let snapshot;
  await driver.waitFor("return document.querySelectorAll('.asset-card').length >= 7;", 60000);
  for (let i = 0; i < 200; i += 1) {
    snapshot = await op("snapshot");
    const platforms = new Set(snapshot.assets.map((a) => a.platform));
    if (["douyin", "xiaohongshu", "wechat_channels", "local"].every((p) => platforms.has(p)) && (snapshot.captures ?? []).length === 0) break;
    await new Promise((r) => setTimeout(r, 250));
  }
  const douyinWork = snapshot.assets.find((a) => a.platform === "douyin" && a.workId === workId);
  const note = snapshot.assets.find((a) => a.contentType === "image_note" && a.title);
  assert.ok(douyinWork && note, JSON.stringify(snapshot.assets.map((a) => [a.platform, a.contentType, a.title])));
  assert.equal((await op("detail", { assetId: douyinWork.id })).comments.length, 44);

  // Compliance: a raw transcript with red lines, an AI compliance rewrite of
  // it that is clean, and a persona rewrite.
  const raw = await op("saveVersion", {
    assetId: douyinWork.id,
    kind: "machine_raw",
    engineName: "云端转写",
    fullText: "这是全网最好的咖啡，国家级配方，喝了包治百病。",
    segments: [],
  });
  const rawId = raw.versions.find((v) => v.kind === "machine_raw").id;
  await op("saveVersion", {
    assetId: douyinWork.id,
    kind: "ai_polished",
    engineName: "AI 合规改写",
    fullText: "这是我很喜欢的一杯咖啡，配方用心，口感顺滑。",
    segments: [],
    parentVersionId: rawId,
  });
  await op("saveAnalysis", { assetId: douyinWork.id, kind: "rewrite", content: "大家好，我是街角咖啡的店主，今天聊聊一杯好拿铁的三个细节。" });
  for (const draft of [
    { title: "周末咖啡地图：城市里最安静的六家小店", body: "一段足够长的草稿正文。".repeat(20), tags: ["咖啡", "探店", "周末去哪儿"] },
    { title: "", body: "只有正文的草稿", tags: [] },
  ]) {
    await op("savePublishDraft", { platform: "douyin", publishType: "video", aiDeclared: true, assetId: douyinWork.id, ...draft });
  }
  titles = { video: video.title, douyin: douyinWork.title, note: note.title };
});

after(async () => {
  await endSession(driver);
  plane?.stop();
  rmSync(work, { recursive: true, force: true });
});

describe("every view at every window size", () => {
  it("lays out without clipped, overlapping or unreachable controls", async () => {
    let firstSize = true;
    for (const [width, height] of SIZES) {
      size = `${width}x${height}`;
      await driver.setWindowRect({ width, height });
      await driver.waitFor(`return innerWidth === ${width} && innerHeight === ${height};`);

      // Board with two works selected: the batch bar.
      await showView("爆款选品台");
      await driver.waitFor("return document.querySelectorAll('.asset-card').length >= 7;");
      for (const title of [titles.douyin, titles.note]) {
        // The board draws the rows near the view one after another: the
        // card's row may come a little after the first ones.
        const box = byLabel(`选择 ${title}`);
        await driver.find(box);
        if (!(await driver.execute(`return ${box}.checked;`))) await clickWhenFree(box);
        await driver.waitFor(`return ${box}.checked;`);
      }
      await driver.waitFor("return !!document.querySelector('.batch-bar');");
      await check("board");

      // Library by collection and by creator.
      await showView("对标资产库");
      await driver.find("document.querySelector('.library')");
      await check("library-collections");
      await clickWhenFree(byText(".library button", "对标博主"));
      await driver.waitFor(`return ${byText(".library button", "对标博主")}.getAttribute('aria-pressed') === 'true';`);
      await check("library-creators");

      // The editor on the 2,000-sentence video; one sentence in proofreading.
      await openEditor(titles.video);
      await driver.find("document.querySelector('.transcript .segment .stamp')");
      await driver.waitFor("const v = document.querySelector('.editor .player video'); return !!v && v.readyState >= 1;");
      await driver.find(byLabel("全屏播放"));
      await check("editor-transcript");
      // The subtitles stand clear of the player's controls, however many
      // lines those wrap to in a narrow player.
      const clash = await driver.waitFor(`const s = document.querySelector('.editor .subtitles');
        const c = document.querySelector('.editor .play-overlay .glass-controls');
        if (!s || !c) return false;
        const a = s.getBoundingClientRect();
        const b = c.getBoundingClientRect();
        return a.bottom <= b.top + 0.5 ? "clear" : \`subtitles end at \${Math.round(a.bottom)}, controls start at \${Math.round(b.top)}\`;`);
      assert.equal(clash, "clear", `at ${size}`);
      if (firstSize) {
        // Full screen: the player fills the whole screen, not the column's height cap.
        await clickWhenFree(byLabel("全屏播放"));
        await driver.waitFor("return document.fullscreenElement === document.querySelector('.editor .player');");
        await driver.waitFor(`const r = document.querySelector('.editor .player').getBoundingClientRect();
          return r.width >= innerWidth - 1 && r.height >= innerHeight - 1;`);
        await check("editor-fullscreen");
        await clickWhenFree(byLabel("退出全屏"));
        await driver.waitFor("return !document.fullscreenElement;");
      }
      // The last of the 2,000 sentences can be scrolled to (rows built near the
      // visible part change the list's height as it scrolls: keep going down).
      await driver.waitFor(`const t = document.querySelector('.transcript'); t.scrollTop = t.scrollHeight;
        const last = [...t.querySelectorAll('.segment')].at(-1); const r = last.getBoundingClientRect(); const b = t.getBoundingClientRect();
        return t.scrollTop > 0 && !last.classList.contains('pending') && r.bottom <= b.bottom + 1 && r.top >= b.top - 1;`);
      await driver.execute("document.querySelector('.transcript').scrollTop = 0;");
      await driver.pressEnter(byLabel("校订第 1 句"));
      await driver.waitFor("return document.activeElement?.getAttribute('aria-label') === '校订句子';");
      await check("editor-proofreading");
      // The box is as wide as the row, and the caret stands after the text.
      const edit = await driver.execute(`const a = document.activeElement; const row = a.closest('.seg-main');
        return { area: a.getBoundingClientRect().width, row: row.getBoundingClientRect().width, caret: a.selectionStart, length: a.value.length };`);
      assert.ok(edit.area >= edit.row - 1, JSON.stringify(edit));
      assert.equal(edit.caret, edit.length);
      await driver.keys("\uE00C");
      await driver.waitFor("return !document.querySelector('.seg-main textarea');");

      // The glossary's refusal shows while its dialog is open: on top, readable.
      await clickWhenFree(byText(".script-actions button", "热词库"));
      await driver.find("document.querySelector('dialog.modal[open]')");
      await driver.type("[...document.querySelectorAll('dialog.modal[open] label')].find((l) => l.textContent.trim().startsWith('原词')).querySelector('input')", "毛肚");
      await driver.type("[...document.querySelectorAll('dialog.modal[open] label')].find((l) => l.textContent.trim().startsWith('替换为')).querySelector('input')", "毛肚");
      await clickWhenFree(byText("dialog.modal[open] button", "加入行业热词并全篇替换"));
      await driver.waitFor("return document.querySelector('.toast span')?.textContent === '请输入不同的原词和替换词';");
      await check("dialog-glossary-with-toast");
      await closeDialogWithEscape();

      // The Douyin work: its 44 comments, its audit, the creation panel.
      await openEditor(titles.douyin);
      await chooseTab("评论区");
      await driver.waitFor("return document.querySelectorAll('.comment-item').length === 44;");
      await check("editor-comments");
      await driver.execute("const list = document.querySelector('.comment-list'); list.scrollTop = list.scrollHeight;");
      await driver.waitFor(`const list = document.querySelector('.comment-list'); const last = [...list.querySelectorAll('.comment-item')].at(-1);
        const l = list.getBoundingClientRect(); const r = last.getBoundingClientRect(); return r.bottom <= l.bottom + 1 && r.top >= l.top;`);
      await chooseTab("合规体检");
      await driver.find("document.querySelector('.audit-group')");
      await check("editor-audit");
      await chooseTab("AI 创作");
      await clickWhenFree(byText(".creative-bar .pills button", "人设二创"));
      await driver.find("document.querySelector('.persona-card')");
      await check("editor-create");

      // The picture note opens on its text.
      await openEditor(titles.note);
      await driver.waitFor(`return ${tab("笔记正文")}?.getAttribute('aria-pressed') === 'true';`);
      await check("editor-note");

      // Publishing, settings, and the search dialog that Escape closes.
      await showView("发布与账号");
      await driver.find("document.querySelector('.publish-picker button.chosen')");
      await check("publish");
      await showView("设置与诊断");
      await driver.find("document.querySelector('.settings-grid')");
      await check("settings");
      if (firstSize) {
        // The pairing dialog's copy says so on top of the dialog.
        await clickWhenFree(byText(".setting-group button", "配对扩展"));
        await driver.type("document.querySelector('dialog.modal[open] input')", EXTENSION_ID.replace("c", "d"));
        await clickWhenFree(byText("dialog.modal[open] button", "确认配对"));
        await clickWhenFree(byText("dialog.modal[open] button", "复制令牌"));
        await driver.waitFor("return !!document.querySelector('.toast span')?.textContent;");
        await check("dialog-pairing-with-toast");
        await closeDialogWithEscape();
      }
      await clickWhenFree("document.querySelector('.quick-search')");
      await driver.find("document.querySelector('dialog.modal[open] .search-input input')");
      await driver.type("document.querySelector('dialog.modal[open] .search-input input')", "咖啡");
      await driver.waitFor("return document.querySelectorAll('.search-results > button').length > 0;");
      await check("dialog-search");
      await closeDialogWithEscape();
      firstSize = false;
    }

    // A running batch queue at the smallest size: its region stands clear of
    // the batch bar, and the bar keeps to the main column's width. The cloud
    // holds the transcription's first request, so the queue stays running.
    size = "900x620";
    await driver.setWindowRect({ width: 900, height: 620 });
    await driver.waitFor("return innerWidth === 900 && innerHeight === 620;");
    await showView("爆款选品台");
    for (const title of [titles.douyin, titles.note]) {
      await driver.find(byLabel(`选择 ${title}`));
      if (await driver.execute(`return ${byLabel(`选择 ${title}`)}.checked;`)) await clickWhenFree(byLabel(`选择 ${title}`));
    }
    await clickWhenFree(byLabel(`选择 ${titles.video}`));
    await driver.waitFor(`return document.querySelector('.batch-bar b')?.textContent === '已选 1 项';`);
    await plane.scenario({ overrides: [{ endpoint: "asr/prepare", delayMs: 120000, count: 1 }] });
    await clickWhenFree(byText(".batch-bar button", "批量转写"));
    await driver.waitFor(`return document.querySelector('.queue-control[aria-label="批量队列"] [role="status"]')?.textContent.startsWith('1 / 1 · ');`);
    await check("board-batch-queue");

    assert.deepEqual(problems, [], `layout faults (screenshots in ${artefacts}):\n${problems.join("\n")}`);
  });
});
