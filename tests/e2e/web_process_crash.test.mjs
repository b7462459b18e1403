// A crashed web process does not leave the window blank: the program, which
// keeps running with its state, loads the page again in a new web process,
// and the page comes back to the screen it showed: the view, the board's
// filters and the selection.
//
// WebDriver ends its session when the page crashes. The program is started
// here, not by WebDriver, with WebKit's remote inspector on a loopback port,
// so that a new session can attach to the same running program after the
// crash. What only the program knows is seen from outside: its "load-finished"
// marks (test builds print one per finished load) and its child processes.
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/web_process_crash.test.mjs
import { after, before, it } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { appendFileSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { byLabel, byText, makeClip } from "./fixtures.mjs";
import { childProcesses, freePort, startDriver } from "./webdriver.mjs";

const binary = process.env.VANTREL_BINARY;
if (!binary) throw new Error("VANTREL_BINARY must name the test build's program");

const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-crash-"));
const dialogs = join(work, "dialogs.txt");
writeFileSync(dialogs, "");
let driver;
let program;
let inspector;
let output = "";
let env;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function webProcesses() {
  return childProcesses(program.pid)
    .filter((p) => p.name.startsWith("WebKitWebProces"))
    .map((p) => p.pid);
}

const loads = () => output.split("\n").filter((line) => line === "load-finished").length;

async function waitUntil(predicate, what, timeoutMs = 30000) {
  const start = Date.now();
  while (!predicate()) {
    if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}; output: ${output}`);
    await sleep(100);
  }
}

// A new WebDriver session on the running program's page, once its front end is up.
async function attach() {
  const start = Date.now();
  for (;;) {
    try {
      const value = await driver.request("POST", "/session", {
        capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { targetAddress: inspector } } },
      });
      driver.sessionId = value.sessionId;
      break;
    } catch (error) {
      if (Date.now() - start > 30000) throw error;
      await sleep(200);
    }
  }
  await driver.setTimeouts({ script: 30000 });
  await driver.waitFor("return document.readyState === 'complete' && !!document.querySelector('.vantrel');", 30000);
}

async function crash() {
  const before = loads();
  const killed = webProcesses();
  assert.ok(killed.length >= 1, "no web process found");
  for (const pid of killed) process.kill(pid, "SIGKILL");
  await waitUntil(() => loads() > before, "the page to load again");
  const now = webProcesses();
  assert.ok(now.length >= 1 && now.every((pid) => !killed.includes(pid)), JSON.stringify({ killed, now }));
  // The session ended with the crash, but WebDriver still counts it: a new
  // driver attaches.
  driver.stop();
  driver = await startDriver(env);
  await attach();
}

before(async () => {
  inspector = `127.0.0.1:${await freePort()}`;
  env = {
    ...process.env,
    XDG_DATA_HOME: join(work, "data"),
    VANTREL_BRIDGE_PORTS: "0",
    VANTREL_TEST_DIALOGS: dialogs,
    VANTREL_TEST_LOAD_MARK: "1",
    WEBKIT_INSPECTOR_SERVER: inspector,
  };
  program = spawn(binary, ["--automation"], { env, stdio: ["ignore", "ignore", "pipe"] });
  program.stderr.on("data", (chunk) => {
    output += chunk;
  });
  await waitUntil(() => loads() >= 1, "the first load");
  driver = await startDriver(env);
  await attach();
});

after(async () => {
  try {
    await driver?.deleteSession();
  } catch {
    // The session may have ended with a crash.
  }
  driver?.stop();
  if (program && program.exitCode === null) program.kill("SIGTERM");
  program?.stderr.destroy();
  program?.unref();
  rmSync(work, { recursive: true, force: true });
});

const state = () =>
  driver.execute(`return {
    view: document.querySelector('.crumb b')?.textContent,
    platform: document.querySelector('[role="group"][aria-label="平台"] [aria-pressed="true"]')?.textContent,
    type: document.querySelector('select[aria-label="内容形态"]')?.value,
    sort: document.querySelector('select[aria-label="排序"]')?.value,
    cards: [...document.querySelectorAll('.card-title')].map((b) => b.textContent),
    checked: [...document.querySelectorAll('.card-check input:checked')].map((i) => i.getAttribute('aria-label')),
    batch: document.querySelector('.batch-bar b')?.textContent,
    mode: document.querySelector('[aria-label="视图切换"] [aria-pressed="true"]')?.textContent,
  };`);

it("loads the page again in a new web process and comes back to the same screen", async () => {
  // Two local works: a video and an audio file.
  const clip = join(work, "探店视频.mp4");
  const audio = join(work, "口播音频.mp3");
  makeClip(clip);
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=2", audio]);
  for (const file of [clip, audio]) {
    appendFileSync(dialogs, JSON.stringify(file) + "\n");
    await driver.op("import");
  }
  await driver.find(byLabel("打开 口播音频"));
  await driver.find(byLabel("打开 探店视频"));

  // Filters and a selection on the board.
  await driver.click(byText('[aria-label="平台"] button', "本地"));
  await driver.execute(`
    const pick = (label, value) => {
      const select = document.querySelector('select[aria-label="' + label + '"]');
      select.value = value;
      select.dispatchEvent(new Event('change', { bubbles: true }));
    };
    pick('内容形态', 'video');
    pick('排序', 'likes');`);
  await driver.waitFor("return document.querySelectorAll('.asset-card').length === 1;");
  await driver.click(byLabel("选择 探店视频"));
  await driver.waitFor("return document.querySelector('.batch-bar b')?.textContent === '已选 1 项';");
  const board = await state();
  await driver.waitFor(`const kept = JSON.parse(sessionStorage.getItem('vantrel') || '{}');
    return kept.selection?.length === 1 && kept.board?.type === 'video' && kept.board?.sort === 'likes';`);

  await crash();
  assert.match(output, /web process ended; loading the page again/);
  await driver.waitFor("return document.querySelectorAll('.asset-card').length === 1;", 30000);
  assert.deepEqual(await state(), board);

  // Another view and its choice.
  await driver.click(byText(".rail button", "对标资产库"));
  await driver.click(byText('[aria-label="视图切换"] button', "对标博主"));
  await driver.waitFor("return document.querySelector('.crumb b')?.textContent === '对标资产库';");
  const library = await state();
  await driver.waitFor(`const kept = JSON.parse(sessionStorage.getItem('vantrel') || '{}');
    return kept.view === 'library' && kept.library?.mode === 'creators';`);
  await crash();
  await driver.waitFor("return document.querySelector('.crumb b')?.textContent === '对标资产库';", 30000);
  assert.deepEqual(await state(), library);

  // The program itself never stopped.
  assert.equal(program.exitCode, null);
});
