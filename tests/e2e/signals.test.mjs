// SIGTERM, SIGINT and SIGHUP end the program the way closing its window
// does: exit status 0, the children ended, and a database that is whole and
// settled (no write-ahead log left to replay). The program runs in a folder
// of its own with a stand-in ffmpeg beside it (tests/fakes/fake_ffmpeg.sh),
// so an extraction can be caught while its child runs.
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/signals.test.mjs
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { makeClip } from "./fixtures.mjs";
import { childProcesses, endSession, openWindow } from "./webdriver.mjs";

const binary = process.env.VANTREL_BINARY;
if (!binary) throw new Error("VANTREL_BINARY must name the test build's program");
const here = dirname(fileURLToPath(import.meta.url));

const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-signals-"));
after(() => rmSync(work, { recursive: true, force: true }));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it gives a value (a state, not a time: the bound is only
// there to report a hang).
async function waitFor(probe, what, boundMs = 120000) {
  const start = Date.now();
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() - start > boundMs) throw new Error(`no ${what}`);
    await sleep(25);
  }
}

// The database of a data folder after the program ended: its integrity check
// and what is left of its write-ahead log (read before SQLite opens it).
function databaseState(dataHome) {
  const file = join(dataHome, "Vantrel", "vantrel.sqlite3");
  const wal = `${file}-wal`;
  const walBytes = existsSync(wal) ? statSync(wal).size : 0;
  const check = execFileSync("python3", [
    "-c",
    "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); print(c.execute('PRAGMA integrity_check').fetchone()[0])",
    file,
  ]).toString().trim();
  return { check, walBytes };
}

// A process that exists and has not ended (a zombie waiting for its reaper
// has ended).
const alive = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
};

// What a program that did not end is doing: each thread's name, state and
// kernel wait, and its children.
function processReport(pid) {
  const read = (path) => {
    try {
      return readFileSync(path, "utf8").trim();
    } catch {
      return "";
    }
  };
  let threads = [];
  try {
    threads = readdirSync(`/proc/${pid}/task`).map((tid) => {
      const stat = read(`/proc/${pid}/task/${tid}/stat`);
      return `${read(`/proc/${pid}/task/${tid}/comm`)} ${stat.slice(stat.lastIndexOf(")") + 2)[0]} ${read(`/proc/${pid}/task/${tid}/wchan`)}`;
    });
  } catch {
    return { gone: true };
  }
  return { threads, children: childProcesses(Number(pid)) };
}

describe("an end signal while idle", () => {
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    it(`${signal} ends with status 0 and a settled database`, async () => {
      const dataHome = join(work, `idle-${signal}`);
      const program = spawn(binary, [], {
        env: { ...process.env, XDG_DATA_HOME: dataHome, VANTREL_BRIDGE_PORTS: "0", VANTREL_TEST_LOAD_MARK: "1" },
        stdio: ["ignore", "ignore", "pipe"],
      });
      let output = "";
      program.stderr.on("data", (chunk) => (output += chunk));
      const exited = new Promise((resolve) => program.once("exit", (code, sig) => resolve({ code, signal: sig })));
      await waitFor(() => output.includes("load-finished") || program.exitCode !== null, "loaded page");
      program.kill(signal);
      assert.deepEqual(await exited, { code: 0, signal: null }, output);
      assert.deepEqual(databaseState(dataHome), { check: "ok", walBytes: 0 });
    });
  }
});

describe("an end signal during an extraction", () => {
  // The program's own folder: a copy of it (it finds ffmpeg beside itself)
  // and the stand-in ffmpeg; a wrapper writes down the program's exit status.
  const bin = join(work, "bin");
  const program = join(bin, "vantrel");
  const status = join(bin, "status");
  const dataHome = join(work, "data");
  const dialogs = join(work, "dialogs.txt");
  let driver;

  after(async () => {
    await endSession(driver);
  });

  it("ends ffmpeg and its group, exits 0 and leaves a settled database", async () => {
    mkdirSync(bin);
    copyFileSync(binary, program);
    chmodSync(program, 0o755);
    copyFileSync(join(here, "..", "fakes", "fake_ffmpeg.sh"), join(bin, "ffmpeg"));
    chmodSync(join(bin, "ffmpeg"), 0o755);
    writeFileSync(join(bin, "mode"), "sleep");
    const wrapper = join(bin, "run.sh");
    const wrapperPid = join(bin, "wrapper.pid");
    writeFileSync(wrapper, `#!/bin/sh\necho $$ > '${wrapperPid}'\n'${program}' "$@"\necho $? > '${status}'\n`);
    chmodSync(wrapper, 0o755);
    const clip = join(work, "clip.mp4");
    makeClip(clip);
    writeFileSync(dialogs, JSON.stringify(clip) + "\n");

    driver = await openWindow(wrapper, {
      ...process.env,
      XDG_DATA_HOME: dataHome,
      VANTREL_BRIDGE_PORTS: "0",
      VANTREL_TEST_DIALOGS: dialogs,
    });
    // The wrapper's child running the program: a pid found by its name alone
    // may be one the program forked, or, once pids wrap, gone and reused.
    const shell = Number(readFileSync(wrapperPid, "utf8"));
    const pid = await waitFor(
      () => childProcesses(shell).find((child) => {
        try {
          return readlinkSync(`/proc/${child.pid}/exe`) === program;
        } catch {
          return false;
        }
      })?.pid,
      "the program's process",
    );

    const imported = await driver.invoke("vantrel", { op: "import", args: {} });
    assert.equal(imported.ok, true, imported.error);
    // Not awaited: the window goes while it runs.
    driver.invoke("vantrel", { op: "media", args: { assetId: imported.value.id, kind: "audio" } }).catch(() => {});
    // The stand-in writes down the sleeper it leaves in its group.
    const marker = join(bin, "grandchild");
    const grandchild = Number(await waitFor(() => existsSync(marker) && readFileSync(marker, "utf8").trim(), "running ffmpeg"));
    assert.ok(alive(grandchild));

    process.kill(Number(pid), "SIGTERM");
    const code = await waitFor(() => existsSync(status) && readFileSync(status, "utf8").trim(), "exit status")
      .catch((error) => {
        throw new Error(`${error.message}; the program: ${JSON.stringify(processReport(pid))}`);
      });
    assert.equal(code, "0");
    assert.equal(alive(grandchild), false, "the child's group outlived the program");
    assert.deepEqual(databaseState(dataHome), { check: "ok", walBytes: 0 });
  });
});
