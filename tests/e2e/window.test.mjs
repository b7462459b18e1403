// The real program in a real window: WebKitWebDriver starts the test build
// under Xvfb with a fresh data folder, and the page is driven through
// window.__VANTREL_IPC__ as the front end would use it.
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/window.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { createServer as createHttpServer } from "node:http";
import { createServer as createNetServer } from "node:net";
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { inflateSync } from "node:zlib";
import { processTree } from "../browser/memory.mjs";
import { childProcesses, endSession, openWindow, startedAsUser } from "./webdriver.mjs";

const binary = process.env.VANTREL_BINARY;
if (!binary) throw new Error("VANTREL_BINARY must name the test build's program");

const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-"));
const dataHome = join(work, "data");
const dialogs = join(work, "dialogs.txt");
writeFileSync(dialogs, "");

// A loopback listener that must never see a connection, and a loopback
// stand-in of the control plane that the test build may reach.
let refusedConnections = 0;
const untouched = createNetServer((socket) => {
  refusedConnections += 1;
  socket.destroy();
});
const controlPlane = createHttpServer((request, response) => {
  response.setHeader("X-Echo-Method", request.method);
  response.end(JSON.stringify({ path: request.url }));
});
const listen = (server) =>
  new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));

let driver;
let untouchedPort;
let controlPort;

// A short clip with picture and sound, made by ffmpeg for this run.
function makeClip(path) {
  execFileSync("ffmpeg", [
    "-hide_banner", "-loglevel", "error", "-y",
    "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4",
    "-f", "lavfi", "-i", "sine=frequency=440:duration=4",
    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart", "-shortest", path,
  ]);
}

function invoke(command, payload) {
  return driver.invoke(command, payload);
}

function assetUrl(path) {
  return driver.execute("return window.__VANTREL_IPC__.assetUrl(arguments[0]);", [path]);
}

// Whether a PNG has more than a handful of distinct byte values in its pixel
// data (a blank or single-colour window has almost none).
function pngLooksDrawn(png) {
  let offset = 8;
  const idat = [];
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString("ascii", offset + 4, offset + 8);
    if (type === "IDAT") idat.push(png.subarray(offset + 8, offset + 8 + length));
    offset += 12 + length;
  }
  const pixels = inflateSync(Buffer.concat(idat));
  return new Set(pixels).size > 64;
}

before(async () => {
  untouchedPort = await listen(untouched);
  controlPort = await listen(controlPlane);
  const env = {
    ...process.env,
    XDG_DATA_HOME: dataHome,
    VANTREL_TEST_DIALOGS: dialogs,
    VANTREL_BRIDGE_PORTS: "0",
    VANTREL_TEST_CONTROL_PLANE_ORIGIN: `http://127.0.0.1:${controlPort}`,
  };
  driver = await openWindow(startedAsUser(binary, work), env);
});

after(async () => {
  await endSession(driver);
  untouched.close();
  controlPlane.close();
  rmSync(work, { recursive: true, force: true });
});

describe("start-up", () => {
  it("opens the window on the embedded page and creates the library", async () => {
    assert.equal(await driver.session("GET", "/url"), "app://localhost/index.html");
    assert.equal(await driver.session("GET", "/title"), "Vantrel · Vantrel");
    assert.ok(await driver.findElement("#root"));
    const root = join(dataHome, "Vantrel");
    assert.equal(statSync(root).mode & 0o777, 0o700);
    assert.equal(statSync(join(root, "vantrel.sqlite3")).mode & 0o777, 0o600);
    assert.ok(statSync(join(root, "media")).isDirectory());
  });

  it("exposes a frozen bridge object and a secure context", async () => {
    const facts = await driver.execute(`return {
      frozen: Object.isFrozen(window.__VANTREL_IPC__),
      replaced: (() => { try { window.__VANTREL_IPC__ = null; } catch {} return window.__VANTREL_IPC__ !== null; })(),
      secure: window.isSecureContext,
      uuid: typeof crypto.randomUUID === "function" && crypto.randomUUID().length === 36,
    };`);
    assert.deepEqual(facts, { frozen: true, replaced: true, secure: true, uuid: true });
  });

  it("keeps the window at least 900 x 620", async () => {
    await driver.setWindowRect({ width: 500, height: 400 });
    const rect = await driver.getWindowRect();
    assert.ok(rect.width >= 900 && rect.height >= 620, JSON.stringify(rect));
    await driver.setWindowRect({ width: 1280, height: 820 });
  });
});

describe("painting", () => {
  // This machine has no graphics device, so Mesa draws OpenGL in software:
  // the page must be painted on the CPU instead, with classic scrollbars
  // (an overlay one redraws the window for seconds after every pointer move).
  it("paints the page on the CPU, hands video frames over without OpenGL and draws classic scrollbars where OpenGL would be drawn in software", { skip: existsSync("/dev/dri") }, () => {
    const program = childProcesses(driver.child.pid).find((child) => child.name === "vantrel");
    assert.ok(program, "the program runs under the driver");
    const pages = processTree(program.pid).filter((pid) => readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("WebKitWebProces"));
    assert.ok(pages.length > 0, "the page has a web process");
    for (const page of pages) {
      const environment = readFileSync(`/proc/${page}/environ`, "utf8").split("\0");
      for (const setting of ["WEBKIT_SKIA_ENABLE_CPU_RENDERING=1", "WEBKIT_GST_DISABLE_GL_SINK=1", "GTK_OVERLAY_SCROLLING=0"]) {
        assert.ok(environment.includes(setting), `web process ${page} lacks ${setting}`);
      }
    }
  });
});

describe("commands", () => {
  it("answers snapshot with the bridge port and version", async () => {
    const reply = await invoke("vantrel", { op: "snapshot", args: {} });
    assert.equal(reply.ok, true, reply.error);
    assert.equal(reply.value.appVersion, "1.5.3");
    assert.equal(typeof reply.value.port, "number");
    assert.ok(reply.value.port > 0);
  });

  it("fails with one text for unknown operations, commands and bad payloads", async () => {
    assert.deepEqual(await invoke("vantrel", { op: "Snapshot", args: {} }), {
      ok: false,
      error: "Unknown desktop command",
    });
    assert.deepEqual(await invoke("nope", {}), { ok: false, error: "command nope not found" });
    const missing = await invoke("vantrel", { args: {} });
    assert.equal(missing.ok, false);
    assert.match(missing.error, /op/);
  });

  it("refuses a cloud request to an unlisted address before any connection", async () => {
    for (const url of [
      `https://127.0.0.1:${untouchedPort}/v1/x`,
      `http://127.0.0.1:${untouchedPort}/v1/x`,
      `http://localhost:${untouchedPort}/`,
    ]) {
      const reply = await invoke("http_fetch", { method: "GET", url });
      assert.deepEqual(reply, { ok: false, error: `url not allowed on the configured scope: ${url}` });
    }
    assert.equal(refusedConnections, 0);
  });

  it("sends an allowed request through the HTTP facility", async () => {
    const reply = await invoke("http_fetch", {
      method: "POST",
      url: `http://127.0.0.1:${controlPort}/v1/jobs?x=1`,
      headers: [["Content-Type", "application/json"]],
      body: Buffer.from("{}").toString("base64"),
    });
    assert.equal(reply.ok, true, reply.error);
    assert.equal(reply.value.status, 200);
    assert.deepEqual(JSON.parse(Buffer.from(reply.value.body, "base64").toString()), { path: "/v1/jobs?x=1" });
    assert.ok(reply.value.headers.some(([name, value]) => name === "x-echo-method" && value === "POST"));
  });

  it("does not run an inline script injected into the page", async () => {
    const ran = await driver.executeAsync(`const done = arguments[0];
      let violated = false;
      document.addEventListener("securitypolicyviolation", () => { violated = true; });
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true;";
      document.head.appendChild(script);
      setTimeout(() => done({ ran: window.__inlineRan === true, violated }), 200);`);
    assert.deepEqual(ran, { ran: false, violated: true });
  });

  it("stays on the application origin", async () => {
    await driver.execute("window.location.href = 'https://example.invalid/';");
    await driver.execute("window.open('app://localhost/index.html');");
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await driver.session("GET", "/url"), "app://localhost/index.html");
    const handles = await driver.session("GET", "/window/handles");
    assert.equal(handles.length, 1);
  });
});

describe("local media", () => {
  const clip = join(work, "clip.mp4");
  let managedPath;

  it("imports a file picked in a scripted dialog", async () => {
    makeClip(clip);
    writeFileSync(dialogs, JSON.stringify(clip) + "\n");
    const reply = await invoke("vantrel", { op: "import", args: {} });
    assert.equal(reply.ok, true, reply.error);
    managedPath = reply.value.mediaLocalPath;
    assert.ok(managedPath.startsWith(join(dataHome, "Vantrel", "media")), managedPath);
    assert.deepEqual(readFileSync(managedPath), readFileSync(clip));
  });

  it("reads a managed file's bytes and refuses any other file", async () => {
    const reply = await invoke("read_media", { path: managedPath });
    assert.equal(reply.ok, true, reply.error);
    assert.deepEqual(Buffer.from(reply.value.bytes, "base64"), readFileSync(clip));
    const outside = await invoke("read_media", { path: clip });
    assert.equal(outside.ok, false);
    assert.ok(outside.error.length > 0);
  });

  const playScript = `const [src, done] = arguments;
    const video = document.createElement("video");
    video.muted = true;
    video.style.cssText = "position:fixed;top:0;left:0;width:640px;z-index:10";
    video.addEventListener("error", () => done({ error: video.error ? video.error.code : -1 }), { once: true });
    video.addEventListener("playing", () => {
      video.pause();
      video.addEventListener("seeked", () => done({ seeked: video.currentTime, duration: video.duration }), { once: true });
      video.currentTime = 2.5;
    }, { once: true });
    document.body.appendChild(video);
    video.src = src;
    video.play().catch(() => {});`;

  it("refuses a file that no snapshot has admitted", async () => {
    // The page polls the snapshot itself, which admits the imported file at
    // any moment; a file in the cache that no asset names is never admitted.
    const unadmitted = join(dataHome, "Vantrel", "media", "0f8fad5b-d9cb-469f-a165-70867728950e.mp4");
    copyFileSync(clip, unadmitted);
    const url = await assetUrl(unadmitted);
    const result = await driver.executeAsync(playScript, [url]);
    assert.ok(result.error !== undefined, JSON.stringify(result));
    const direct = await fetch(url);
    assert.equal(direct.status, 404);
  });

  it("plays and seeks the file after a snapshot admits it", async () => {
    const snapshot = await invoke("vantrel", { op: "snapshot", args: {} });
    assert.equal(snapshot.ok, true, snapshot.error);
    const url = await assetUrl(managedPath);
    const result = await driver.executeAsync(playScript, [url]);
    assert.ok(Math.abs(result.seeked - 2.5) < 0.3, JSON.stringify(result));
    assert.ok(result.duration > 3.5 && result.duration < 4.5, JSON.stringify(result));
    const range = await fetch(url, { headers: { Range: "bytes=0-99" } });
    assert.equal(range.status, 206);
    assert.equal((await range.arrayBuffer()).byteLength, 100);
    const otherHost = await fetch(url.replace("127.0.0.1", "localhost"));
    assert.equal(otherHost.status, 403);
  });

  it("takes a screenshot that is not blank", async () => {
    await driver.execute(`const note = document.createElement("p");
      note.textContent = "本地素材 · 截图检查";
      note.style.cssText = "position:fixed;top:500px;left:40px;font-size:48px;color:#1d4ed8";
      document.body.appendChild(note);`);
    const png = Buffer.from(await driver.screenshot(), "base64");
    if (process.env.VANTREL_E2E_SCREENSHOT) writeFileSync(process.env.VANTREL_E2E_SCREENSHOT, png);
    assert.equal(png.toString("ascii", 1, 4), "PNG");
    assert.ok(pngLooksDrawn(png));
  });
});

describe("other instances", () => {
  it("lets a second instance open the same library while the first keeps working", async () => {
    const second = spawn(binary, [], {
      env: { ...process.env, XDG_DATA_HOME: dataHome, VANTREL_BRIDGE_PORTS: "0", VANTREL_TEST_LOAD_MARK: "1" },
      stdio: ["ignore", "ignore", "pipe"],
    });
    try {
      await new Promise((resolve, reject) => {
        let text = "";
        const timer = setTimeout(() => reject(new Error(`second instance did not load: ${text}`)), 30000);
        second.stderr.on("data", (chunk) => {
          text += chunk;
          if (text.includes("load-finished")) {
            clearTimeout(timer);
            resolve();
          }
        });
        second.once("exit", (code) => reject(new Error(`second instance exited with ${code}: ${text}`)));
      });
    } finally {
      second.kill("SIGTERM");
    }
    const reply = await invoke("vantrel", { op: "snapshot", args: {} });
    assert.equal(reply.ok, true, reply.error);
  });

  it("ends the process with code 101 when no bridge port is free", () => {
    const held = untouchedPort;  // a port that is already listening
    const result = spawnSync(binary, [], {
      env: { ...process.env, XDG_DATA_HOME: join(work, "failed"), VANTREL_BRIDGE_PORTS: String(held) },
      timeout: 20000,
      encoding: "utf8",
    });
    assert.equal(result.status, 101, result.stderr);
    assert.match(result.stderr, /^Vantrel startup: No local bridge port available/);
    assert.ok(existsSync(join(work, "failed", "Vantrel", "vantrel.sqlite3")));
  });
});
