// A crashed web process does not leave the window blank: the program, which
// keeps running with its state, loads the page again in a new web process.
// WebDriver ends its session when the page crashes, so what follows is seen
// from outside: the program's own "load-finished" marks (test builds print
// one a finished load) and its child processes.
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/web_process_crash.test.mjs
import { after, before, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { childProcesses, openWindow } from "./webdriver.mjs";

const binary = process.env.VANTREL_BINARY;
if (!binary) throw new Error("VANTREL_BINARY must name the test build's program");

const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-crash-"));
let driver;
let program;
let output = "";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function webProcesses() {
  return childProcesses(program)
    .filter((p) => p.name.startsWith("WebKitWebProces"))
    .map((p) => p.pid);
}

const loads = () => output.split("\n").filter((line) => line === "load-finished").length;

async function waitUntil(predicate, what, timeoutMs = 20000) {
  const start = Date.now();
  while (!predicate()) {
    if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}; output: ${output}`);
    await sleep(100);
  }
}

before(async () => {
  driver = await openWindow(binary, {
    ...process.env,
    XDG_DATA_HOME: join(work, "data"),
    VANTREL_BRIDGE_PORTS: "0",
    VANTREL_TEST_LOAD_MARK: "1",
  });
  // The program writes to the driver's standard error stream.
  driver.child.stderr.on("data", (chunk) => {
    output += chunk;
  });
  const programs = childProcesses(driver.child.pid).filter((p) => p.name === "vantrel");
  assert.equal(programs.length, 1, JSON.stringify(programs));
  program = programs[0].pid;
});

after(async () => {
  try {
    await driver?.deleteSession();
  } catch {
    // The session ended with the crash.
  }
  // The crash ended the session but not the program, which still holds the
  // driver's output stream open.
  try {
    if (program) process.kill(program, "SIGTERM");
  } catch {
    // already gone
  }
  driver?.stop();
  rmSync(work, { recursive: true, force: true });
});

it("loads the page again in a new web process after its web process is killed", async () => {
  // The first load's mark may have been written before the listener came.
  await sleep(500);
  const before = loads();
  const killed = webProcesses();
  assert.ok(killed.length >= 1, "no web process found");

  for (const pid of killed) process.kill(pid, "SIGKILL");

  await waitUntil(() => loads() > before, "the page to load again");
  assert.match(output, /web process ended; loading the page again/);
  const now = webProcesses();
  assert.ok(now.length >= 1 && now.every((pid) => !killed.includes(pid)), JSON.stringify({ killed, now }));
  // The program itself never stopped.
  assert.equal(childProcesses(driver.child.pid).filter((p) => p.pid === program).length, 1);
});
