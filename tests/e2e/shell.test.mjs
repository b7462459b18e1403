// The workbench in the real window: the rail, the board with an imported
// asset, the global search into the editor, the delete dialog, and how the
// page lays out at the widths users have. The UI is driven by its class and
// accessible names; __VANTREL_IPC__ only sets up and reads back.
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/shell.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { appendFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { inflateSync } from "node:zlib";
import { byLabel, byText, makeClip } from "./fixtures.mjs";
import { ELEMENT, openWindow } from "./webdriver.mjs";

const binary = process.env.VANTREL_BINARY;
if (!binary) throw new Error("VANTREL_BINARY must name the test build's program");

const work = mkdtempSync(join(tmpdir(), "vantrel-shell-e2e-"));
const dialogs = join(work, "dialogs.txt");
writeFileSync(dialogs, "");
// Screenshots stay beside the test run (CTest's working folder), not in git.
const artefacts = join(process.cwd(), "shell-screenshots");
mkdirSync(artefacts, { recursive: true });

let driver;
const op = (name, args) => driver.op(name, args);
const find = (script, timeoutMs) => driver.find(script, timeoutMs);
const click = (script) => driver.click(script);
const type = (script, text) => driver.type(script, text);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));


function pngLooksDrawn(png) {
  let offset = 8;
  const idat = [];
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const kind = png.toString("ascii", offset + 4, offset + 8);
    if (kind === "IDAT") idat.push(png.subarray(offset + 8, offset + 8 + length));
    offset += 12 + length;
  }
  return new Set(inflateSync(Buffer.concat(idat))).size > 64;
}

// A screenshot's pixels, read by ffmpeg: px(x, y) gives [r, g, b].
function pixels(png) {
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  const rgb = execFileSync("ffmpeg", ["-v", "error", "-i", "pipe:0", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"], {
    input: png,
    maxBuffer: width * height * 3 + 1024,
  });
  const px = (x, y) => [...rgb.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)];
  return { width, height, px };
}

before(async () => {
  const env = {
    ...process.env,
    XDG_DATA_HOME: join(work, "data"),
    VANTREL_TEST_DIALOGS: dialogs,
    VANTREL_BRIDGE_PORTS: "0",
  };
  driver = await openWindow(binary, env, { rect: { width: 1280, height: 820 }, shell: true });
});

after(async () => {
  try {
    await driver?.deleteSession();
  } catch {
    // The window may already be gone.
  }
  driver?.stop();
  // The program inherits WebKitWebDriver's error pipe; should it outlive its
  // session, that pipe must not keep this test process alive.
  driver?.child.stderr.destroy();
  driver?.child.unref();
  rmSync(work, { recursive: true, force: true });
});

describe("workbench shell", () => {
  it("shows the rail's four views and settings and switches between them", async () => {
    const labels = await driver.execute(
      `return [...document.querySelectorAll('nav[aria-label="工作台视图"] button')].map((b) => b.textContent);`,
    );
    assert.deepEqual(labels, ["爆款选品台", "拉片精修台", "对标资产库", "发布与账号"]);
    // Empty library: the quick start, and no error strip (the poll reached the back end).
    await find("document.querySelector('.quickstart')");
    assert.equal(await driver.execute("return document.querySelector('.error-strip');"), null);
    for (const [label, selector] of [
      ["对标资产库", '.rail nav button[aria-current="page"]'],
      ["发布与账号", '.rail nav button[aria-current="page"]'],
      ["设置与诊断", '.rail-foot > button[aria-current="page"]'],
      ["爆款选品台", '.rail nav button[aria-current="page"]'],
    ]) {
      await click(byText(".rail button", label));
      await driver.waitFor(
        `return document.querySelector(${JSON.stringify(selector)})?.textContent === ${JSON.stringify(label)}
            && document.querySelector('.crumb b').textContent === ${JSON.stringify(label)};`,
      );
    }
  });

  it("shows an imported asset on the board with its first frame", async () => {
    const clip = join(work, "探店合集.mp4");
    makeClip(clip, { rate: 25, tone: true });
    appendFileSync(dialogs, JSON.stringify(clip) + "\n");
    await click(byText(".quickstart button", "导入本地素材"));
    await find(byLabel("打开 探店合集"));
    await driver.toast("素材已导入");
    // The card shows the local video's first frame, loaded from the program's
    // media server, drawn as a still picture; the video is gone with its source.
    await driver.waitFor(
      `const c = document.querySelector('.asset-card .cover canvas');
       return !!c && !c.classList.contains('frame-pending') && c.width > 1 && c.height > 1
         && !document.querySelector('.asset-card video');`,
    );
  });

  it("opens a card pressed while its cover video gives way to the drawn frame", async () => {
    // A card's cover shows a loading video and swaps it for the drawn frame
    // when the frame is ready; on a busy machine that can fall between a
    // press and its release. The board's own frame is put back in place of a
    // video standing in for the loading one, between the two.
    const cover = byLabel("打开 探店合集");
    const id = await find(cover);
    await driver.execute(`const canvas = ${cover}.querySelector("canvas");
      const video = document.createElement("video");
      video.style.cssText = "display:block;width:100%;height:100%";
      window.__frame = canvas; window.__loading = video; canvas.replaceWith(video); return true;`);
    await driver.pointer([{ type: "pointerMove", origin: { [ELEMENT]: id }, x: 0, y: 0 }, { type: "pointerDown", button: 0 }]);
    await driver.execute("window.__loading.replaceWith(window.__frame); return true;");
    await driver.pointer([{ type: "pointerUp", button: 0 }]);
    await driver.session("DELETE", "/actions");
    await driver.waitFor(`return document.querySelector('.crumb b')?.textContent === '拉片精修台';`);
    await click(byText(".rail nav button", "爆款选品台"));
    await find(cover);
  });

  it("cuts a long card title at two lines and keeps a card's delete button hidden, also while an action runs", async () => {
    const title = "成都火锅探店合集".repeat(9);
    const clip = join(work, `${title}.mp4`);
    makeClip(clip);
    appendFileSync(dialogs, JSON.stringify(clip) + "\n");
    const imported = await op("import");
    await find(byLabel(`打开 ${title}`));
    // The pointer away from the cards (a pointed-at card shows its button).
    await driver.pointer([{ type: "pointerMove", x: 1, y: 1, origin: "viewport" }]);
    const layout = await driver.execute(`const [title] = arguments;
      const card = document.querySelector('[aria-label="打开 ' + title + '"]').closest('.asset-card');
      const text = card.querySelector('.card-title > span');
      const remove = card.querySelector('.card-delete');
      const hidden = () => getComputedStyle(remove).opacity;
      const idle = hidden();
      // What every card's button looks like while an action runs.
      remove.disabled = true;
      const busy = hidden();
      remove.disabled = false;
      return { lines: text.getBoundingClientRect().height / parseFloat(getComputedStyle(text).lineHeight), idle, busy };`, [title]);
    // The tests after this one know the library with one work.
    await op("deleteAsset", { assetId: imported.id });
    await driver.waitFor(`return !${byLabel(`打开 ${title}`)};`);
    assert.ok(layout.lines > 1.5 && layout.lines < 2.5, JSON.stringify(layout));
    assert.deepEqual([layout.idle, layout.busy], ["0", "0"]);
  });

  it("sends the poll's snapshot text again only when it changed", async () => {
    const tagged = (tag, payload = { op: "snapshot", args: {} }) =>
      driver.executeAsync(
        `const [payload, tag, done] = arguments;
         window.__VANTREL_IPC__.invokeTagged("vantrel", payload, tag).then(
           (r) => done({ ok: true, tag: r.tag, unchanged: r.unchanged, value: r.value === undefined ? "none" : r.value }),
           (error) => done({ ok: false, error: String(error) }));`,
        [payload, tag],
      );
    const first = await tagged("");
    assert.equal(first.ok, true, first.error);
    assert.equal(first.unchanged, false);
    assert.match(first.tag, /^\d+-[0-9a-f]{16}$/);
    assert.deepEqual(first.value.assets.map((a) => a.title), ["探店合集"]);
    // A tag that names no text the back end sent gets the whole reply.
    const stranger = await tagged("12-0000000000000000");
    assert.equal(stranger.unchanged, false);
    assert.deepEqual(stranger.value.assets, first.value.assets);

    // Held text: no body, the same tag. (The page's own poll may write in
    // between, so the check is taken against the latest text.)
    let held = first;
    let again;
    for (let round = 0; round < 5; round += 1) {
      again = await tagged(held.tag);
      if (again.unchanged) break;
      held = again;
    }
    assert.deepEqual(again, { ok: true, tag: held.tag, unchanged: true, value: "none" });

    await op("autoDelete", { enabled: !held.value.settings.autoDelete });
    const changed = await tagged(held.tag);
    assert.equal(changed.unchanged, false);
    assert.notEqual(changed.tag, held.tag);
    assert.equal(changed.value.settings.autoDelete, !held.value.settings.autoDelete);
    await op("autoDelete", { enabled: held.value.settings.autoDelete });

    // A reader that names the reply it holds as `since` is sent only what
    // changed.
    const base = await tagged("");
    await op("autoDelete", { enabled: !base.value.settings.autoDelete });
    const changes = await tagged(base.tag, { op: "snapshot", args: { since: base.tag } });
    await op("autoDelete", { enabled: base.value.settings.autoDelete });
    assert.equal(changes.ok, true, changes.error);
    assert.equal(changes.value.delta.base, base.tag);
    assert.equal(changes.value.delta.count, base.value.assets.length);
    assert.equal(changes.value.settings.autoDelete, !base.value.settings.autoDelete);

    // Failures reject with the back end's text, whatever tag was sent.
    const failed = await tagged(held.tag, { op: "detail", args: {} });
    assert.equal(failed.ok, false);
    assert.ok(failed.error.length > 0 && !failed.error.startsWith("[object"), failed.error);
  });

  it("finds a transcript word with Ctrl+K and opens the editor on that asset", async () => {
    const [asset] = (await op("snapshot")).assets;
    await op("saveVersion", {
      assetId: asset.id,
      kind: "machine_raw",
      engineName: "test",
      fullText: "开场白 招牌毛肚真不错",
      segments: [
        { seq: 0, startMs: 0, endMs: 1000, text: "开场白" },
        { seq: 1, startMs: 65000, endMs: 67000, text: "招牌毛肚真不错" },
      ],
    });
    await driver.keys("\uE009", "k");
    await find(`document.querySelector('dialog.modal[open] .search-input input')`);
    await driver.waitFor("return document.activeElement === document.querySelector('.search-input input');");
    await type("document.querySelector('.search-input input')", "毛肚");
    await driver.waitFor(
      `const row = document.querySelector('.search-results button');
       return row && row.querySelector('time').textContent === '01:05' && row.querySelector('mark').textContent === '毛肚';`,
    );
    await type("document.querySelector('.search-input input')", "\uE007");
    await driver.waitFor(
      `return !document.querySelector('dialog[open]')
          && document.querySelector('.crumb b').textContent === '拉片精修台'
          && document.querySelector('main').textContent.includes('探店合集');`,
    );
  });

  it("removes an asset through the delete dialog", async () => {
    await click(byText(".rail nav button", "爆款选品台"));
    // The delete button shows on hover or keyboard focus: reach it as a
    // keyboard user does.
    await find(byLabel("删除 探店合集"));
    await driver.execute(`${byLabel("删除 探店合集")}.focus();`);
    await driver.keys("\uE007");
    await driver.waitFor(
      `return document.querySelector('dialog.modal[open]')?.textContent.includes('删除「探店合集」？对应的文稿和独占的本地缓存也会删除。');`,
    );
    await click(byText("dialog.modal[open] button", "确认删除"));
    await driver.toast("已删除 1 项");
    await find("document.querySelector('.quickstart')");
    assert.deepEqual((await op("snapshot")).assets, []);
  });

  it("lays the page out at 1280, 1120, 960 and 900 px", async () => {
    const expectations = { 1280: 200, 1120: 170, 960: 170, 900: 170 };
    // A screenshot taken right after a resize can still be the last frame
    // drawn before it (seen on a busy machine): each look is taken again
    // until the window shows its new size, for a minute at most.
    const settled = async (look) => {
      const start = Date.now();
      for (;;) {
        const png = Buffer.from(await driver.screenshot(), "base64");
        const outcome = await look(png);
        if (outcome.ok || Date.now() - start > 60000) return outcome;
        await sleep(250);
      }
    };
    for (const [width, rail] of Object.entries(expectations)) {
      await driver.setWindowRect({ width: Number(width), height: 820 });
      await driver.waitFor(`return window.innerWidth === ${Number(width)};`);
      const inner = await driver.execute("return window.innerWidth;");
      const measured = await driver.execute("return document.querySelector('.rail').getBoundingClientRect().width;");
      if (inner <= 1120) assert.equal(Math.round(measured), 170, `rail at ${inner}px`);
      else assert.equal(Math.round(measured), rail, `rail at ${inner}px`);
      // The window's corners are rounded: the corner pixel has the colour
      // outside the window, a pixel inside the curve the rail's; so at the
      // bottom once the page is scrolled to its end.
      const railColour = (await driver.execute("return getComputedStyle(document.querySelector('.rail')).backgroundColor;"))
        .match(/\d+/g)
        .map(Number);
      const expected = JSON.stringify([[255, 255, 255], railColour]);
      const top = await settled((png) => {
        const p = pixels(png);
        const seen = [p.px(0, 0), p.px(12, 12)];
        return { ok: p.width === Number(width) && JSON.stringify(seen) === expected, png, seen };
      });
      writeFileSync(join(artefacts, `board-${width}.png`), top.png);
      assert.ok(pngLooksDrawn(top.png), `screenshot at ${width}px is blank`);
      assert.deepEqual(top.seen, [[255, 255, 255], railColour], `top left corner at ${width}px`);
      await driver.execute("document.scrollingElement.scrollTop = document.scrollingElement.scrollHeight;");
      const bottom = await settled((png) => {
        const p = pixels(png);
        const y = p.height - 1;
        const seen = [p.px(0, y), p.px(12, y - 12)];
        return { ok: JSON.stringify(seen) === expected, seen };
      });
      assert.deepEqual(bottom.seen, [[255, 255, 255], railColour], `bottom left corner at ${width}px`);
      await driver.execute("document.scrollingElement.scrollTop = 0;");
    }
    await driver.setWindowRect({ width: 1280, height: 820 });
  });
});
