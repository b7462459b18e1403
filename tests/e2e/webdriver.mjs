// A small W3C WebDriver client over Node's fetch, enough to drive the
// program's window through WebKitWebDriver: sessions, scripts, elements,
// window rectangles and screenshots.
import { spawn } from "node:child_process";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The longest any one WebDriver command may take before the test calls it a hang.
const REQUEST_BOUND_MS = 240000;

// The key under which WebDriver names an element in a script's result.
export const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export class WebDriverError extends Error {
  constructor(status, body) {
    super(`WebDriver ${status}: ${JSON.stringify(body)}`);
    this.status = status;
    this.body = body;
  }
}

export class Driver {
  constructor(base) {
    this.base = base;
    this.sessionId = null;
  }

  async request(method, path, body) {
    // Every command has its own bound in the driver (scripts 30 s); one that
    // never answers is a hang to name, not a wait.
    let response;
    let json;
    try {
      response = await fetch(this.base + path, {
        method,
        headers: body === undefined ? {} : { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(REQUEST_BOUND_MS),
      });
      json = await response.json();
    } catch (error) {
      if (error?.name !== "TimeoutError") throw error;
      throw new Error(`WebDriver gave no answer to ${method} ${path} in ${REQUEST_BOUND_MS / 1000} s`);
    }
    if (!response.ok) throw new WebDriverError(response.status, json.value ?? json);
    return json.value;
  }

  session(method, path, body) {
    return this.request(method, `/session/${this.sessionId}${path}`, body);
  }

  async newSession(binary, args, env) {
    const value = await this.request("POST", "/session", {
      capabilities: {
        alwaysMatch: {
          "webkitgtk:browserOptions": { binary, args },
        },
      },
    });
    this.sessionId = value.sessionId;
    return value;
  }

  async deleteSession() {
    if (!this.sessionId) return;
    try {
      await this.session("DELETE", "");
    } finally {
      this.sessionId = null;
    }
  }

  execute(script, args = []) {
    return this.session("POST", "/execute/sync", { script, args });
  }

  executeAsync(script, args = []) {
    return this.session("POST", "/execute/async", { script, args });
  }

  // Runs `invoke(command, payload)` in the page; resolves to {ok, value} or
  // {ok: false, error}. ArrayBuffer replies come back as {bytes: base64}.
  invoke(command, payload) {
    return this.executeAsync(
      `const [command, payload, done] = arguments;
       window.__VANTREL_IPC__.invoke(command, payload).then(
         (value) => {
           if (value instanceof ArrayBuffer) {
             let text = "";
             const bytes = new Uint8Array(value);
             for (let i = 0; i < bytes.length; i += 0x8000) {
               text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
             }
             done({ ok: true, value: { bytes: btoa(text) } });
           } else {
             done({ ok: true, value });
           }
         },
         (error) => done({ ok: false, error: String(error) }));`,
      [command, payload],
    );
  }

  setTimeouts(timeouts) {
    return this.session("POST", "/timeouts", timeouts);
  }

  // The bound only ends a test that can no longer pass; on a busy machine a
  // state may take many seconds to come.
  async waitFor(predicateScript, timeoutMs = 60000) {
    const start = Date.now();
    for (;;) {
      let value;
      try {
        value = await this.execute(predicateScript);
      } catch (error) {
        // A look that met the page going away (a reload), or whose answer the
        // driver lost on a busy machine, is not an answer: look again.
        if (!/no such frame|unload|Could not parse script result/i.test(String(error?.message))) throw error;
      }
      if (value) return value;
      if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for: ${predicateScript}`);
      await sleep(100);
    }
  }

  // Keeps every toast text the page shows from now on in the page itself: on a
  // busy machine a toast may come and go between two looks from here.
  watchToasts() {
    return this.execute(`if (!window.__seenToasts) {
      const seen = (window.__seenToasts = []);
      const note = () => {
        for (const t of document.querySelectorAll(".toast")) {
          const text = t.textContent;
          if (text && seen[seen.length - 1] !== text) seen.push(text);
        }
      };
      new MutationObserver(note).observe(document.documentElement, { subtree: true, childList: true, characterData: true });
      note();
    }
    return true;`);
  }

  // Waits until a toast holding `text` has been shown (now or since the watch
  // began) and gives its whole text; that toast and those before it are used up,
  // so a second wait for the same text needs a second toast.
  async toast(text, timeoutMs = 60000) {
    await this.watchToasts();
    const take = `const seen = window.__seenToasts ?? [];
      const at = seen.findIndex((t) => t.includes(${JSON.stringify(text)}));
      return at < 0 ? null : seen.splice(0, at + 1)[at];`;
    try {
      return await this.waitFor(take, timeoutMs);
    } catch (error) {
      const seen = await this.execute("return window.__seenToasts ?? [];");
      throw new Error(`no toast with ${JSON.stringify(text)}; toasts seen: ${JSON.stringify(seen)}`);
    }
  }

  // Presses keys together on the focused element (WebDriver key values, e.g.
  // "\uE007" for Enter), then releases them in reverse order.
  async keys(...values) {
    const actions = [];
    for (const value of values) actions.push({ type: "keyDown", value });
    for (const value of [...values].reverse()) actions.push({ type: "keyUp", value });
    await this.session("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
    await this.session("DELETE", "/actions");
  }

  // Runs pointer `actions` (WebDriver's pointerMove, pointerDown, ...) with
  // the mouse; a button pressed stays down until a later call releases it.
  pointer(actions) {
    return this.session("POST", "/actions", {
      actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }],
    });
  }

  // The value of operation `name` through the page's command channel; an
  // error reply fails the calling test with the back end's text.
  async op(name, args = {}) {
    const reply = await this.invoke("vantrel", { op: name, args });
    if (!reply.ok) throw new Error(`${name}: ${reply.error}`);
    return reply.value;
  }

  // Waits for the element that `script` evaluates to and gives its WebDriver id.
  async find(script, timeoutMs = 60000) {
    try {
      await this.waitFor(`return !!(${script});`, timeoutMs);
    } catch (error) {
      // What the page showed instead, for the failure's reader.
      const page = await this.execute(`return {
        dialogs: [...document.querySelectorAll("dialog[open]")].map((d) => d.getAttribute("aria-label")),
        toasts: window.__seenToasts ?? [],
        focus: document.activeElement?.outerHTML.slice(0, 160),
        text: document.body?.innerText.slice(0, 600),
      };`).catch((e) => String(e));
      throw new Error(`${error.message}\npage: ${JSON.stringify(page)}`);
    }
    const element = await this.execute(`return ${script};`);
    if (!element?.[ELEMENT]) throw new Error(`not an element: ${JSON.stringify(element)}`);
    return element[ELEMENT];
  }

  // Clicks the element that `script` evaluates to once it is there.
  async click(script) {
    const id = await this.find(script);
    await this.session("POST", `/element/${id}/click`, {});
  }

  // Clicks as a user would once the element is there, enabled, and nothing
  // covers its middle: a view that has just been switched in may still lay out
  // for a frame or two, and a control waits while an action runs. Like a user,
  // it brings the control to the middle of its scrolling box first, away from
  // the bars and messages that float at the window's edges.
  async clickUncovered(script, timeoutMs = 60000) {
    const id = await this.find(script, timeoutMs);
    await this.waitFor(`const e = ${script}; if (e.disabled) return false;
      e.scrollIntoView({ block: "center" }); const r = e.getBoundingClientRect();
      return e.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));`, timeoutMs);
    // The page notes where the press, the release and the click land, so a
    // click that went elsewhere or never came fails here with what it met.
    await this.execute(`const w = (window.__clickWatch ??= { events: [] });
      w.wanted = arguments[0];
      w.events = [];
      if (!w.listening) {
        w.listening = true;
        for (const type of ["pointerdown", "pointerup", "click"]) {
          document.addEventListener(type, (e) => {
            const t = e.target;
            w.events.push({ type, x: Math.round(e.clientX), y: Math.round(e.clientY), hit: !!w.wanted?.contains(t),
              target: t?.outerHTML?.slice(0, 120) });
          }, true);
        }
      }
      return true;`, [{ [ELEMENT]: id }]);
    await this.session("POST", `/element/${id}/click`, {});
    // A click that loads a new document leaves no watch behind: nothing to check.
    const seen = `const w = window.__clickWatch;
      if (!w) return { gone: true };
      return w.events.some((e) => e.type === "click") ? { events: w.events } : null;`;
    let result;
    try {
      result = await this.waitFor(seen, 30000);
    } catch {
      const state = await this.execute(`const e = ${script}; const r = e?.getBoundingClientRect();
        return { events: window.__clickWatch?.events, element: e?.outerHTML.slice(0, 160), disabled: e?.disabled,
          rect: r && [r.x, r.y, r.width, r.height].map(Math.round), crumb: document.querySelector(".crumb b")?.textContent };`)
        .catch((error) => String(error));
      throw new Error(`no click reached the page after clicking ${script}: ${JSON.stringify(state)}`);
    }
    const click = result.events?.find((e) => e.type === "click");
    if (click && !click.hit) {
      throw new Error(`the click on ${script} reached another element: ${JSON.stringify(result.events)}`);
    }
  }

  // Types `text` into the element that `script` evaluates to.
  async type(script, text) {
    const id = await this.find(script);
    await this.session("POST", `/element/${id}/value`, { text });
  }

  // Opens a control as a keyboard user does: focus, then Enter. A board card
  // whose cover video is still loading can keep WebDriver's pointer click
  // from counting it as interactable; focus and Enter do not depend on that.
  async pressEnter(script, timeoutMs = 30000) {
    await this.waitFor(`return !!(${script});`, timeoutMs);
    await this.waitFor(`const e = ${script}; e.scrollIntoView({ block: "nearest" }); e.focus(); return document.activeElement === e;`,
      timeoutMs);
    await this.keys("\uE007");
  }

  getWindowRect() {
    return this.session("GET", "/window/rect");
  }

  setWindowRect(rect) {
    return this.session("POST", "/window/rect", rect);
  }

  findElement(css) {
    return this.session("POST", "/element", { using: "css selector", value: css });
  }

  screenshot() {
    return this.session("GET", "/screenshot");
  }
}

// Starts WebKitWebDriver on a free port and waits until it answers.
export async function startDriver(env) {
  const port = await freePort();
  const child = spawn("WebKitWebDriver", [`--port=${port}`], {
    env,
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => {
    stderr += chunk;
  });
  const driver = new Driver(`http://127.0.0.1:${port}`);
  const start = Date.now();
  for (;;) {
    try {
      await driver.request("GET", "/status");
      break;
    } catch (error) {
      if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${stderr}`);
      if (Date.now() - start > 10000) {
        child.kill("SIGKILL");
        child.stderr.destroy();
        throw error;
      }
      await sleep(50);
    }
  }
  driver.child = child;
  driver.stderr = () => stderr;
  driver.stop = () => {
    if (child.exitCode === null) child.kill("SIGTERM");
  };
  return driver;
}

// Starts the program `binary` (a test build) with `env` under WebKitWebDriver
// and waits until its page has loaded and defined the bridge object; with
// `rect` the window takes that size first, with `shell` it also waits for the
// front end's root.
// A window that cannot be opened ends its driver (and with it the program)
// before the error goes on, or the driver's process would keep the test file
// running after the failure.
export async function openWindow(binary, env, { rect, shell = false } = {}) {
  const driver = await startDriver(env);
  try {
    await driver.newSession(binary, ["--automation"]);
    await driver.setTimeouts({ script: 30000 });
    if (rect) await driver.setWindowRect(rect);
    await driver.waitFor(
      `return document.readyState === 'complete' && !!window.__VANTREL_IPC__${shell ? " && !!document.querySelector('.vantrel')" : ""};`,
      120000,
    );
    await driver.watchToasts();
  } catch (error) {
    const said = driver.stderr().trim();
    await endSession(driver);
    if (said) error.message += `\nWebKitWebDriver said: ${said.slice(-4000)}`;
    throw error;
  }
  return driver;
}

// A script in `dir` that starts `binary` as a user starts it: WebKitWebDriver
// sets GTK_OVERLAY_SCROLLING for the programs it drives, which the program
// would take as the user's own setting. Returns the script's path.
export function startedAsUser(binary, dir, name = "vantrel-as-user.sh") {
  const script = join(dir, name);
  writeFileSync(script, `#!/bin/sh\nunset GTK_OVERLAY_SCROLLING\nexec ${JSON.stringify(binary)} "$@"\n`, { mode: 0o755 });
  return script;
}

// The direct children of process `pid` as {pid, name} (name as the kernel
// keeps it, at most 15 characters).
export function childProcesses(pid) {
  const children = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, "utf8");
    } catch {
      continue;  // ended meanwhile
    }
    // "<pid> (<name>) <state> <ppid> ...": the name may hold spaces and ")".
    const close = stat.lastIndexOf(")");
    const name = stat.slice(stat.indexOf("(") + 1, close);
    const ppid = Number(stat.slice(close + 2).split(" ")[1]);
    if (ppid === pid) children.push({ pid: Number(entry), name });
  }
  return children;
}

// Ends the session and the driver without waiting on either for long: a busy
// machine must not keep the test process alive after its last check.
export async function endSession(driver) {
  const within = (promise, ms) => Promise.race([promise, new Promise((resolve) => setTimeout(resolve, ms).unref())]);
  try {
    await within(driver?.deleteSession(), 15000);
  } catch {
    // The window may already be gone.
  }
  const child = driver?.child;
  if (child && child.exitCode === null) {
    const exited = new Promise((resolve) => child.once("exit", resolve));
    driver.stop();
    await within(exited, 5000);
    if (child.exitCode === null) child.kill("SIGKILL");
  }
  child?.stderr?.destroy();
}
