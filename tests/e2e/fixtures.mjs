// What several window tests make for themselves: clips made by ffmpeg, a
// desktop entry that writes down the links and folders the program opens, a
// plain GET to the bridge, and scripts that find elements by text or label.
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { join } from "node:path";
import { programBinary, until } from "./cloud_support.mjs";
import { ELEMENT, openWindow } from "./webdriver.mjs";

// The test build's workbench in its window, `rect` large: its data under
// `work`/data, its file dialogs answered from `dialogs`, no bridge port held.
export function openWorkbench({ work, dialogs, rect = { width: 1400, height: 900 } }) {
  return openWindow(programBinary(), {
    ...process.env,
    XDG_DATA_HOME: join(work, "data"),
    VANTREL_TEST_DIALOGS: dialogs,
    VANTREL_BRIDGE_PORTS: "0",
  }, { rect, shell: true });
}

// An MP4 clip of a test pattern (and a tone when `tone`), H.264 in yuv420p.
export function makeClip(path, { size = "320x240", rate = 10, seconds = 2, tone = false, extra = [] } = {}) {
  execFileSync("ffmpeg", [
    "-hide_banner", "-loglevel", "error", "-y",
    "-f", "lavfi", "-i", `testsrc=size=${size}:rate=${rate}:duration=${seconds}`,
    ...(tone ? ["-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}`] : []),
    "-c:v", "libx264", ...extra, "-pix_fmt", "yuv420p",
    ...(tone ? ["-c:a", "aac", "-shortest"] : []),
    path,
  ]);
}

// The links and folders the recording handler has been given, once there are
// at least `count`: the launcher runs it as a child of its own, which may write
// after the operation that opened the link has answered.
export function openedWhen(opened, count = 1) {
  const lines = () => readFileSync(opened, "utf8").split("\n").filter(Boolean);
  return until(() => (lines().length >= count ? lines() : null), `${count} opened link(s) in ${opened}`);
}

// A desktop entry, under the program's XDG folders, that handles https links
// and folders by appending them to the file `opened` (made empty here).
export function installRecordingHandler({ work, dataHome, configHome, opened }) {
  const apps = join(dataHome, "applications");
  mkdirSync(apps, { recursive: true });
  mkdirSync(configHome, { recursive: true });
  const script = join(work, "record-open.sh");
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(script, 0o755);
  writeFileSync(
    join(apps, "vantrel-test-recorder.desktop"),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${script} %u\nMimeType=x-scheme-handler/https;inode/directory;\nNoDisplay=true\n`,
  );
  writeFileSync(
    join(configHome, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/https=vantrel-test-recorder.desktop\ninode/directory=vantrel-test-recorder.desktop\n",
  );
  writeFileSync(opened, "");
}

// A GET to the bridge on loopback `port`; resolves to {status, body}.
export function bridgeGet(port, path, headers) {
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port, path, method: "GET", headers: { Host: `127.0.0.1:${port}`, ...headers } }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => (body += chunk));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("error", reject);
    req.end();
  });
}

// A POST of `body` to the bridge on loopback `port`; resolves to {status, body}.
export function bridgePost(port, path, headers, body) {
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port, path, method: "POST", headers: { Host: `127.0.0.1:${port}`, ...headers } }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => (text += chunk));
      res.on("end", () => resolve({ status: res.statusCode, body: text }));
    });
    req.on("error", reject);
    req.end(body);
  });
}

// Clicks, through WebDriver, the element that `script` evaluates to once
// nothing covers it. A failure keeps a screenshot, `shot` in the working
// folder, and says where the element was and what lay at the window's middle.
export async function clickOrShoot(driver, script, shot) {
  try {
    await driver.clickUncovered(script);
  } catch (error) {
    const path = join(process.cwd(), shot);
    writeFileSync(path, Buffer.from(await driver.screenshot(), "base64"));
    const rect = await driver.execute(`const e = ${script}; return [e?.getBoundingClientRect(), document.elementFromPoint(innerWidth / 2, innerHeight / 2)?.outerHTML.slice(0, 200)];`);
    throw new Error(`${error.message}: ${script}\n${JSON.stringify(rect)}\n(screenshot ${path})`);
  }
}

// Page scripts: the first `selector` element whose trimmed text is `text`, and
// the element with the accessible name `label`.
export const byText = (selector, text) =>
  `[...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.textContent.trim() === ${JSON.stringify(text)})`;
export const byLabel = (label) => `document.querySelector(${JSON.stringify(`[aria-label="${label}"]`)})`;

// The settings page's groups: a script line defining `groupOf(title)`, the
// section whose heading is `title`.
export const SETTINGS_GROUP = `const groupOf = (title) => [...document.querySelectorAll("section.setting-group")]
  .find((section) => section.querySelector("h2")?.textContent.trim() === title);`;

// Finders for the settings page over the session `session()` gives:
// `element(script, args)` waits for the element a script (which may use
// `groupOf` and `args`) returns and gives its WebDriver id; `button(scope,
// label)` finds a button by its text inside a settings group ("group:<title>")
// or the element a selector names, when `enabledOnly` only an enabled one.
export function settingsFinders(session, { enabledOnly = false } = {}) {
  async function element(script, args = []) {
    const found = await session().waitFor(`${SETTINGS_GROUP} const args = ${JSON.stringify(args)}; ${script}`);
    return found[ELEMENT];
  }
  function button(scope, label) {
    return element(
      `const [scope, label, enabledOnly] = args;
       const root = scope.startsWith("group:") ? groupOf(scope.slice(6)) : document.querySelector(scope);
       return [...(root?.querySelectorAll("button") ?? [])]
         .find((b) => b.textContent.trim() === label && !(enabledOnly && b.disabled)) ?? null;`,
      [scope, label, enabledOnly],
    );
  }
  return { element, button };
}
