// The settings view in the real window: pairing an extension through the
// dialog (and the token it shows working on the real bridge), and the media
// cache and hot-folder rows following folders chosen in scripted dialogs.
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/settings.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { request as httpRequest } from "node:http";
import { appendFileSync, mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { SETTINGS_GROUP, settingsFinders } from "./fixtures.mjs";
import { ELEMENT, endSession, openWindow } from "./webdriver.mjs";

const binary = process.env.VANTREL_BINARY;
if (!binary) throw new Error("VANTREL_BINARY must name the test build's program");

const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-settings-"));
const dataHome = join(work, "data");
const dialogs = join(work, "dialogs.txt");
writeFileSync(dialogs, "");


let driver;
const { element, button } = settingsFinders(() => driver);

// The next folder or file dialog answers with this path (null: cancelled).
function scriptDialog(answer) {
  appendFileSync(dialogs, JSON.stringify(answer) + "\n");
}

async function invoke(op, args = {}) {
  const reply = await driver.invoke("vantrel", { op, args });
  assert.equal(reply.ok, true, reply.error);
  return reply.value;
}

const closeButton = () =>
  element(`return document.querySelector('dialog.modal[open] .modal-head button[aria-label="关闭"]');`);
const click = (id) => driver.session("POST", `/element/${id}/click`, {});
const type = (id, text) => driver.session("POST", `/element/${id}/value`, { text });
const isEnabled = (id) => driver.session("GET", `/element/${id}/enabled`);
const property = (id, name) => driver.session("GET", `/element/${id}/property/${name}`);

// The text of a settings row's value, found by the row's label.
function rowValue(group, label) {
  return driver.execute(
    `${SETTINGS_GROUP} const [group, label] = arguments;
     const row = [...(groupOf(group)?.querySelectorAll(".setting-row") ?? [])]
       .find((r) => r.firstElementChild?.textContent.trim() === label);
     return row ? row.lastElementChild.textContent.trim() : null;`,
    [group, label],
  );
}

async function waitForRow(group, label, expected) {
  await driver.waitFor(
    `${SETTINGS_GROUP} const [group, label, expected] = ${JSON.stringify([group, label, expected])};
     const row = [...(groupOf(group)?.querySelectorAll(".setting-row") ?? [])]
       .find((r) => r.firstElementChild?.textContent.trim() === label);
     return row?.lastElementChild.textContent.trim() === expected;`,
  );
}

const waitForToast = (text) => driver.toast(text);

// GET /bridge/v1/rules as the paired extension would send it.
function bridgeRules(port, extensionId, token) {
  return new Promise((resolve, reject) => {
    const req = httpRequest(
      {
        host: "127.0.0.1",
        port,
        path: "/bridge/v1/rules",
        headers: {
          Host: `127.0.0.1:${port}`,
          Origin: `chrome-extension://${extensionId}`,
          "X-Bridge-Token": token,
        },
      },
      (res) => {
        res.resume();
        res.on("end", () => resolve(res.statusCode));
      },
    );
    req.on("error", reject);
    req.end();
  });
}

before(async () => {
  const env = {
    ...process.env,
    XDG_DATA_HOME: dataHome,
    VANTREL_TEST_DIALOGS: dialogs,
    VANTREL_BRIDGE_PORTS: "0",
  };
  driver = await openWindow(binary, env, { rect: { width: 1280, height: 900 } });
  await click(await button(".rail-foot", "设置与诊断"));
  await driver.waitFor(`return document.querySelector(".screen-head h1")?.textContent === "设置与诊断";`);
});

after(async () => {
  await endSession(driver);
  rmSync(work, { recursive: true, force: true });
});

describe("pairing", () => {
  const extensionId = "abcdefghijklmnopponmlkjihgfedcba";

  it("shows the bridge online and no extension paired", async () => {
    const { port } = await invoke("snapshot");
    assert.equal(await rowValue("浏览器配对", "本地桥接"), `127.0.0.1:${port}`);
    assert.ok(await element(`return groupOf("浏览器配对")?.querySelector(".hint") ?? null;`));
    assert.deepEqual((await invoke("snapshot")).pairings, []);
  });

  it("draws the labels of form fields bold and what is entered in them in the normal weight", async () => {
    const weights = await driver.execute(`const field = document.querySelector(".setting-group .field");
      const control = field && field.querySelector("input, select");
      return control ? [getComputedStyle(field).fontWeight, getComputedStyle(control).fontWeight] : null;`);
    assert.deepEqual(weights, ["550", "400"]);
  });

  it("takes only a 32-letter id, shows a 64-character token once, and the bridge admits it", async () => {
    await click(await button("group:浏览器配对", "配对扩展"));
    const input = await element(
      `const dialog = document.querySelector("dialog.modal[open]");
       return dialog && dialog.contains(document.activeElement) && document.activeElement.tagName === "INPUT"
         ? document.activeElement : null;`,
    );
    const confirm = await button("dialog.modal[open]", "确认配对");
    await type(input, extensionId.slice(0, 31));
    assert.equal(await isEnabled(confirm), false);
    await type(input, "q");
    assert.equal(await isEnabled(confirm), false, "a q is not an extension id letter");
    await driver.execute("arguments[0].select();", [{ [ELEMENT]: input }]);
    await type(input, ` ${extensionId} `);
    assert.equal(await property(input, "value"), extensionId, "blanks are trimmed as typed");
    assert.equal(await isEnabled(confirm), true);
    await click(confirm);

    const tokenField = await element(
      `const field = [...document.querySelectorAll("dialog.modal[open] input[readonly]")][0];
       return field && field.value ? field : null;`,
    );
    const token = await property(tokenField, "value");
    assert.match(token, /^[0-9a-f]{64}$/);
    const { port, pairings } = await invoke("snapshot");
    assert.deepEqual(pairings, [extensionId]);
    assert.equal(await bridgeRules(port, extensionId, token), 200);
    assert.equal(await bridgeRules(port, extensionId, "0".repeat(64)), 403);

    await click(await button("dialog.modal[open]", "复制令牌"));
    await waitForToast("已复制配对令牌");

    await click(await closeButton());
    await driver.waitFor(`return !document.querySelector("dialog.modal[open]");`);
    await driver.waitFor(
      `return [...document.querySelectorAll(".paired-list code")].some((c) => c.textContent === ${JSON.stringify(extensionId)});`,
    );

    // Opening the dialog again starts over: an empty id and no token anywhere.
    await click(await button("group:浏览器配对", "配对扩展"));
    const again = await element(`return document.querySelector("dialog.modal[open] input") ?? null;`);
    assert.equal(await property(again, "value"), "");
    assert.equal(await driver.execute(`return document.body.innerHTML.includes(${JSON.stringify(token)});`), false);
    await click(await closeButton());
  });
});

describe("media cache", () => {
  it("follows the folder chosen in the dialog and keeps it when the dialog is cancelled", async () => {
    const start = (await invoke("snapshot")).settings.cache;
    assert.equal(await rowValue("媒体缓存", "当前目录"), start);
    const chosen = join(work, "big-disk");
    mkdirSync(chosen);
    scriptDialog(chosen);
    await click(await button("group:媒体缓存", "选择目录"));
    const expected = join(realpathSync(chosen), "Vantrel-Media");
    await waitForRow("媒体缓存", "当前目录", expected);
    assert.equal((await invoke("snapshot")).settings.cache, expected);

    scriptDialog(null);
    await click(await button("group:媒体缓存", "选择目录"));
    await driver.waitFor(
      `${SETTINGS_GROUP} return [...groupOf("媒体缓存").querySelectorAll("button")].every((b) => !b.disabled);`,
    );
    assert.equal(await rowValue("媒体缓存", "当前目录"), expected);
  });
});

describe("hot folder", () => {
  it("watches the chosen folder, imports what it holds, scans and stops", async () => {
    assert.equal(await rowValue("视频号热目录", "监控目录"), "未开启");
    const folder = join(work, "channels-export");
    mkdirSync(folder);
    execFileSync("ffmpeg", [
      "-hide_banner", "-loglevel", "error", "-y",
      "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1",
      "-c:v", "libx264", "-pix_fmt", "yuv420p", join(folder, "视频号导出.mp4"),
    ]);
    scriptDialog(folder);
    await click(await button("group:视频号热目录", "选择热目录"));
    await waitForRow("视频号热目录", "监控目录", realpathSync(folder));
    // A file is imported once it has stayed the same across two looks, by the
    // pick's own scan or the poller's next ones; the arrival shows in the library.
    let assets = [];
    for (const start = Date.now(); assets.length === 0 && Date.now() - start < 15000; ) {
      ({ assets } = await invoke("snapshot"));
      if (assets.length === 0) await new Promise((r) => setTimeout(r, 200));
    }
    assert.deepEqual(assets.map((a) => [a.platform, a.title]), [["wechat_channels", "视频号导出"]]);

    await click(await button("group:视频号热目录", "立即扫描"));
    await waitForToast("热目录暂无新文件");

    await click(await button("group:视频号热目录", "停止监控"));
    await waitForToast("已关闭热目录监控");
    await waitForRow("视频号热目录", "监控目录", "未开启");
    assert.equal(await isEnabled(await button("group:视频号热目录", "立即扫描")), false);
    assert.equal((await invoke("snapshot")).settings.hotFolder, null);
  });
});
