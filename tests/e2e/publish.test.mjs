// The editor's publishing side and the publish view in the real window,
// driven through their buttons: a JianYing draft written to the folder the
// scripted dialog names, the compliance audit of a work, and a publish draft
// made in the draft dialog that a paired extension then receives from the
// bridge. Clipboard writes are checked by pasting into the page. Links go
// through the desktop's real launcher, whose https handler in this run's own
// XDG folders only writes the link down.
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/publish.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { bridgeGet, byText, installRecordingHandler, makeClip, openedWhen } from "./fixtures.mjs";
import { endSession, openWindow } from "./webdriver.mjs";

const binary = process.env.VANTREL_BINARY;
if (!binary) throw new Error("VANTREL_BINARY must name the test build's program");

const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-publish-"));
const dataHome = join(work, "data");
const configHome = join(work, "config");
const dialogs = join(work, "dialogs.txt");
const opened = join(work, "opened.txt");
const EXTENSION_ID = "ponmlkjihgfedcbaponmlkjihgfedcba";
const TITLE = "全网最高级火锅";
const SPOKEN = "今天带大家吃火锅 #探店";

let driver;
const op = (name, args) => driver.op(name, args);
const find = (script, timeoutMs) => driver.find(script, timeoutMs);
const click = (script) => driver.click(script);

const checkbox = (text) =>
  `[...document.querySelectorAll("dialog.modal[open] label")].find((l) => l.textContent.trim() === ${JSON.stringify(text)})?.querySelector("input")`;

const toast = (text) => driver.toast(text);

const keys = (...values) => driver.keys(...values);

// What the system clipboard holds, as a paste into a fresh text area of the page shows it.
async function pasted() {
  await driver.execute(
    `document.getElementById("paste-probe")?.remove();
     const area = document.createElement("textarea");
     area.id = "paste-probe";
     document.body.appendChild(area);
     area.focus();`,
  );
  await keys("\uE009", "v");
  await driver.waitFor(`return document.getElementById("paste-probe").value !== "";`);
  const text = await driver.execute(`const area = document.getElementById("paste-probe"); const v = area.value; area.remove(); return v;`);
  return text;
}

let asset;

before(async () => {
  installRecordingHandler({ work, dataHome, configHome, opened });
  writeFileSync(dialogs, "");
  driver = await openWindow(binary, {
    ...process.env,
    XDG_DATA_HOME: dataHome,
    XDG_CONFIG_HOME: configHome,
    VANTREL_TEST_DIALOGS: dialogs,
    VANTREL_BRIDGE_PORTS: "0",
  }, { rect: { width: 1400, height: 900 }, shell: true });

  const clip = join(work, `${TITLE}.mp4`);
  makeClip(clip);
  appendFileSync(dialogs, `${JSON.stringify(clip)}\n`);
  asset = await op("import");
  await op("saveVersion", {
    assetId: asset.id,
    kind: "machine_raw",
    engineName: "test",
    fullText: SPOKEN,
    segments: [
      { seq: 0, startMs: 0, endMs: 900, text: "今天带大家" },
      { seq: 1, startMs: 900, endMs: 1800, text: "吃火锅 #探店" },
    ],
  });
});

after(async () => {
  await endSession(driver);
  rmSync(work, { recursive: true, force: true });
});

describe("publishing in the window", () => {
  it("writes a JianYing draft with the original and the subtitles to the chosen folder", async () => {
    // The card is reached as a keyboard user does: its cover video can keep a
    // pointer click from counting as interactable while it loads.
    await driver.pressEnter(`document.querySelector(${JSON.stringify(`[aria-label="打开 ${TITLE}"]`)})`);
    await driver.waitFor(`return document.querySelector(".crumb b")?.textContent === "拉片精修台";`);
    await driver.waitFor(`return [...document.querySelectorAll(".transcript .segment")].length === 2;`);
    const drafts = join(work, "drafts");
    mkdirSync(drafts);
    appendFileSync(dialogs, `${JSON.stringify(drafts)}\n`);
    await click(`${byText(".script-actions button", "导出")}`);
    await click(byText("dialog.modal[open] button", "剪映草稿文件夹（视频 + 字幕轨）"));
    const folder = join(drafts, TITLE);
    assert.equal(await toast("剪映草稿已保存至"), `剪映草稿已保存至 ${folder}`);
    assert.deepEqual(readdirSync(folder).sort(), ["draft_content.json", "draft_meta_info.json", "media"]);
    const content = JSON.parse(readFileSync(join(folder, "draft_content.json"), "utf8"));
    assert.equal(content.name, TITLE);
    const video = content.materials.videos[0].path;
    assert.ok(video.startsWith(join(folder, "media")) && existsSync(video), video);
    assert.equal(content.materials.texts.length, 2);
    const meta = JSON.parse(readFileSync(join(folder, "draft_meta_info.json"), "utf8"));
    assert.equal(meta.draft_fold_path, folder);
  });

  it("shows the compliance hits of the work under the audit tab", async () => {
    await click(byText(".script-head button", "合规体检"));
    await driver.waitFor(`return !!document.querySelector(".creative-panel .audit-banner.danger");`);
    const audit = await driver.execute(
      `return {
         banner: document.querySelector(".audit-banner").textContent,
         hits: [...document.querySelectorAll(".risk.red .risk-head b")].map((b) => b.textContent),
       };`,
    );
    assert.match(audit.banner, /^发现 1 项高危红线，共 \d+ 项需核对$/);
    assert.deepEqual(audit.hits, ["标题 · 最高级"]);
  });

  it("saves a draft from the dialog that the paired extension receives, with the text on the clipboard", async () => {
    const token = await op("pair", { extensionId: EXTENSION_ID });
    const { port } = await op("snapshot");
    const headers = { Origin: `chrome-extension://${EXTENSION_ID}`, "X-Bridge-Token": token, "X-Platform": "douyin" };

    await click(byText(".rail nav button", "发布与账号"));
    await driver.waitFor(`return document.querySelector(".crumb b")?.textContent === "发布与账号";`);
    await driver.waitFor(`return document.querySelector(".publish-preview .creative-output")?.textContent === ${JSON.stringify(SPOKEN)};`);
    await click(byText(".publish-preview button", "预填到创作者草稿箱"));
    await find(`document.querySelector('dialog.modal[open] .draft-form')`);
    const form = await driver.execute(
      `const d = document.querySelector("dialog.modal[open]");
       return { title: d.querySelector("input").value, body: d.querySelector("textarea").value,
                tags: [...d.querySelectorAll("input")].find((i) => i.placeholder === "空格分隔，自动加 #").value };`,
    );
    assert.deepEqual(form, { title: TITLE, body: SPOKEN, tags: "探店" });
    // The title's red hit holds both buttons until it is confirmed.
    const open = byText("dialog.modal[open] .modal-actions button", "存草稿并打开官方发布页");
    assert.equal(await driver.execute(`return ${open}.disabled;`), true);
    await click(checkbox("我已核对主观语境与资质，确认继续预填"));
    await driver.waitFor(`return ${open}.disabled === false;`);

    // Only saved: the extension gets it when it asks by hand.
    await click(byText("dialog.modal[open] .modal-actions button", "仅存到工作台草稿箱"));
    await toast("草稿已存入『发布与账号 → 我的草稿箱』");
    await driver.waitFor(`return !document.querySelector("dialog.modal[open]");`);
    assert.equal(await pasted(), `${TITLE}\n${SPOKEN}\n#探店`);
    const manual = await bridgeGet(port, "/bridge/v1/draft/pending", { ...headers, "X-Draft-Manual": "1" });
    assert.equal(manual.status, 200);
    assert.deepEqual(
      (({ title, body, tags, aiDeclared }) => ({ title, body, tags, aiDeclared }))(JSON.parse(manual.body).draft),
      { title: TITLE, body: SPOKEN, tags: ["探店"], aiDeclared: true },
    );
    await driver.waitFor(`return document.querySelectorAll(".draft-card").length === 1;`);

    // Saved and handed to the publish page: the hand-out waits for the extension.
    await click(byText(".publish-preview button", "预填到创作者草稿箱"));
    await find(`document.querySelector('dialog.modal[open] .draft-form')`);
    await driver.execute(
      `const input = document.querySelector("dialog.modal[open] input");
       input.focus(); input.select();`,
    );
    await keys("\uE017");
    await driver.session("POST", `/element/${await find(`document.querySelector("dialog.modal[open] input")`)}/value`, { text: "周末火锅" });
    await driver.waitFor(`return ${open}.disabled === false;`);
    await click(open);
    const notice = await toast("已打开官方发布页");
    assert.ok(notice.includes("文案已复制，可直接粘贴。"), notice);
    assert.ok(!notice.includes("请先在设置页配对扩展"), notice);
    assert.deepEqual(await openedWhen(opened), ["https://creator.douyin.com/creator-micro/content/upload"]);
    assert.equal(await pasted(), `周末火锅\n${SPOKEN}\n#探店`);
    const pending = await bridgeGet(port, "/bridge/v1/draft/pending", headers);
    assert.equal(pending.status, 200);
    const { draft } = JSON.parse(pending.body);
    assert.equal(draft.title, "周末火锅");
    assert.deepEqual(draft.tags, ["探店"]);
    assert.equal((await bridgeGet(port, "/bridge/v1/draft/pending", headers)).body, '{"draft":null}');
    await driver.waitFor(`return document.querySelectorAll(".draft-card").length === 2;`);
  });
});
