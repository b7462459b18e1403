// The real program under a flood of idle connections: any local process can
// open connections to its two loopback servers (the bridge and the local
// media server). Started with the 1,024 descriptors a desktop session often
// gives, it must keep answering the page, the media element and the paired
// extension while thousands of connections sit idle, and after they go.
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/connections.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startDriver } from "./webdriver.mjs";

const binary = process.env.VANTREL_BINARY;
if (!binary) throw new Error("VANTREL_BINARY must name the test build's program");

const IDLE_CONNECTIONS = 2000;
const EXTENSION_ID = "abcdefghijklmnopabcdefghijklmnop";
const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-connections-"));
const dataHome = join(work, "data");
const dialogs = join(work, "dialogs.txt");
writeFileSync(dialogs, "");

let driver;
let pid;
let bridgePort;
let token;
let mediaUrl;
let clipBytes;

const invoke = (command, payload) => driver.invoke(command, payload);

// The program's process: the child of WebKitWebDriver (prlimit runs it in
// its own place).
function programPid(parent) {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) === parent) return Number(entry);
    } catch {
      // Gone meanwhile.
    }
  }
  return null;
}

function openFilesLimit(processId) {
  const line = readFileSync(`/proc/${processId}/limits`, "utf8").split("\n").find((l) => l.startsWith("Max open files"));
  const [soft, hard] = line.slice("Max open files".length).trim().split(/\s+/);
  return { soft: Number(soft), hard: Number(hard) };
}

const openDescriptors = () => readdirSync(`/proc/${pid}/fd`).length;

// One GET with a fresh connection; resolves to { status, body } or rejects.
function get(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest(url, { headers, agent: false, timeout: 10000 }, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () => resolve({ status: response.statusCode, body: Buffer.concat(chunks) }));
      response.on("error", reject);
    });
    req.on("timeout", () => req.destroy(new Error(`no answer from ${url}`)));
    req.on("error", reject);
    req.end();
  });
}

// `count` connections to `port` that send nothing. Connections the server
// closes (at its cap) are simply gone.
async function idleConnections(port, count) {
  const sockets = [];
  await Promise.all(Array.from({ length: count }, () => new Promise((resolve) => {
    const socket = connect({ host: "127.0.0.1", port });
    socket.on("connect", resolve);
    socket.on("error", resolve);
    socket.on("close", resolve);
    sockets.push(socket);
  })));
  return sockets;
}

// The page's operations, a media request and a paired bridge request, each
// answered within a short time.
async function everythingAnswers(label) {
  const started = Date.now();
  const snapshot = await invoke("vantrel", { op: "snapshot", args: {} });
  assert.equal(snapshot.ok, true, `${label}: snapshot: ${snapshot.error}`);
  const media = await get(mediaUrl);
  assert.equal(media.status, 200, label);
  assert.ok(media.body.equals(clipBytes), `${label}: media bytes`);
  const rules = await get(`http://127.0.0.1:${bridgePort}/bridge/v1/rules`,
    { "X-Bridge-Token": token, "Sec-Fetch-Site": "none" });
  assert.equal(rules.status, 200, label);
  assert.ok(JSON.parse(rules.body).ruleVersion, label);
  const took = Date.now() - started;
  assert.ok(took < 5000, `${label}: took ${took} ms`);
}

before(async () => {
  driver = await startDriver({
    ...process.env,
    XDG_DATA_HOME: dataHome,
    VANTREL_TEST_DIALOGS: dialogs,
    VANTREL_BRIDGE_PORTS: "0",
  });
  // A soft limit of 1,024 descriptors, the hard one as it is.
  await driver.newSession("/usr/bin/prlimit", ["--nofile=1024:", "--", binary, "--automation"]);
  await driver.setTimeouts({ script: 30000 });
  await driver.waitFor("return document.readyState === 'complete' && !!window.__VANTREL_IPC__");
  pid = programPid(driver.child.pid);
  assert.ok(pid, "the program's process");

  const clip = join(work, "clip.mp4");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
    "testsrc=size=160x120:rate=10:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", clip]);
  clipBytes = readFileSync(clip);
  writeFileSync(dialogs, JSON.stringify(clip) + "\n");
  const imported = await invoke("vantrel", { op: "import", args: {} });
  assert.equal(imported.ok, true, imported.error);
  const snapshot = await invoke("vantrel", { op: "snapshot", args: {} });
  assert.equal(snapshot.ok, true, snapshot.error);
  bridgePort = snapshot.value.port;
  mediaUrl = await driver.execute("return window.__VANTREL_IPC__.assetUrl(arguments[0]);",
    [imported.value.mediaLocalPath]);
  const paired = await invoke("vantrel", { op: "pair", args: { extensionId: EXTENSION_ID } });
  assert.equal(paired.ok, true, paired.error);
  token = paired.value;
});

after(async () => {
  // Bounded: a session that does not close in time must not hold the run.
  try {
    await Promise.race([driver?.deleteSession(), new Promise((r) => setTimeout(r, 20000).unref())]);
  } catch {
    // The window may already be gone.
  }
  if (pid && driver && programPid(driver.child.pid) === pid) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // Already ended with its session.
    }
  }
  driver?.stop();
  driver?.child.stderr.destroy();
  rmSync(work, { recursive: true, force: true });
});

describe("idle connections", () => {
  it("raises its descriptor limit to the hard limit at start-up", () => {
    const limit = openFilesLimit(pid);
    assert.equal(limit.soft, limit.hard);
  });

  it("keeps answering while thousands of idle connections are open, and after", async () => {
    await everythingAnswers("before");
    const mediaPort = Number(new URL(mediaUrl).port);
    const held = [
      ...(await idleConnections(mediaPort, IDLE_CONNECTIONS)),
      ...(await idleConnections(bridgePort, IDLE_CONNECTIONS)),
    ];
    try {
      await everythingAnswers("while held");
      // The servers hold a bounded number of them, far from any limit.
      assert.ok(openDescriptors() < 900, `${openDescriptors()} descriptors open`);
    } finally {
      for (const socket of held) socket.destroy();
    }
    await new Promise((r) => setTimeout(r, 500));
    await everythingAnswers("after release");
  });
});
