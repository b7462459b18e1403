// The release program, as users get it: it has none of the test build's
// seams (no automation, no VANTREL_TEST_* variables, no bridge ports from the
// environment), and its window carries the program's icon and class.
//
// Runs under Xvfb (see CMakeLists.txt). VANTREL_RELEASE_TREE names the
// release build, VANTREL_BINARY the test build's program (a control: it must
// show what the release program must not). Exits 77 (skipped) when there is
// no release build.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const releaseTree = process.env.VANTREL_RELEASE_TREE;
const release = releaseTree && join(releaseTree, "vantrel");
if (!release || !existsSync(release)) {
  console.log(`no release program at ${release}: run scripts/package.sh (scripts/test.sh does)`);
  process.exit(77);
}
const testBuild = process.env.VANTREL_BINARY;

const work = mkdtempSync(join(tmpdir(), "vantrel-release-"));
after(() => rmSync(work, { recursive: true, force: true }));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The names of the variables a test build reads, as they stand in its file.
function seamNames(binary) {
  const text = readFileSync(binary).toString("latin1");
  return new Set(text.match(/VANTREL_(?:TEST_[A-Z_]+|BRIDGE_PORTS)/g) ?? []);
}

function importedSymbols(binary) {
  return execFileSync("nm", ["-D", "--undefined-only", binary], { encoding: "utf8" });
}

// The top-level windows named "Vantrel" with their WM_CLASS, from xwininfo.
function vantrelWindows() {
  const tree = execFileSync("xwininfo", ["-root", "-children"], { encoding: "utf8" });
  return [...tree.matchAll(/^\s*(0x[0-9a-f]+) "Vantrel": \("([^"]*)" "([^"]*)"\)/gm)].map((m) => ({
    id: m[1],
    instance: m[2],
    className: m[3],
  }));
}

// The sizes held by a window's _NET_WM_ICON (width, height, then width *
// height pixels, repeated) and the most distinct pixels in one of them.
function iconSizes(windowId) {
  const out = execFileSync("xprop", ["-id", windowId, "-f", "_NET_WM_ICON", "32c", "=$0+", "_NET_WM_ICON"], {
    encoding: "utf8",
    maxBuffer: 64 * 1024 * 1024,
  });
  const values = out.slice(out.indexOf("=") + 1).split(",").map((v) => Number(v.trim()));
  const sizes = [];
  let distinctPixels = 0;
  for (let i = 0; i + 1 < values.length; ) {
    const [width, height] = [values[i], values[i + 1]];
    if (!(width > 0 && height > 0)) break;
    sizes.push(`${width}x${height}`);
    distinctPixels = Math.max(distinctPixels, new Set(values.slice(i + 2, i + 2 + width * height)).size);
    i += 2 + width * height;
  }
  return { sizes, distinctPixels };
}

function listen(port) {
  return new Promise((resolve) => {
    const server = createServer((socket) => {
      server.connections += 1;
      socket.destroy();
    });
    server.connections = 0;
    server.once("error", () => resolve(null));
    server.listen(port, "127.0.0.1", () => resolve(server));
  });
}

describe("the release program", () => {
  it("refuses --automation before it opens a window", () => {
    const run = spawnSync(release, ["--automation"], {
      encoding: "utf8",
      timeout: 20000,
      env: { ...process.env, XDG_DATA_HOME: join(work, "refused") },
    });
    assert.notEqual(run.status, 0, run.stderr);
    assert.match(run.stderr, /--automation/);
    assert.equal(existsSync(join(work, "refused")), false, "it started up before refusing");
  });

  it("holds none of the test build's variables or automation calls", { skip: !testBuild && "no test build" }, () => {
    // The control: the test build reads these, so the check can see them.
    const names = seamNames(testBuild);
    for (const name of ["VANTREL_TEST_DIALOGS", "VANTREL_TEST_DEV_SERVER", "VANTREL_TEST_CONTROL_PLANE_ORIGIN",
      "VANTREL_TEST_OBJECT_STORAGE_ORIGIN", "VANTREL_TEST_RULES_KEY", "VANTREL_BRIDGE_PORTS"]) {
      assert.ok(names.has(name), `the test build should read ${name}`);
    }
    assert.match(importedSymbols(testBuild), /webkit_web_context_set_automation_allowed/);

    assert.deepEqual([...seamNames(release)], []);
    const imported = importedSymbols(release);
    for (const symbol of ["webkit_web_context_set_automation_allowed", "webkit_settings_set_enable_developer_extras"]) {
      assert.ok(!imported.includes(symbol), `the release program calls ${symbol}`);
    }
  });

  it("ignores the test variables and shows its icon", async () => {
    // A test build would load the page from 127.0.0.1:1420 and bind the
    // bridge to the given port, which is taken here (it would not start).
    const devServer = await listen(1420);
    const taken = await listen(0);
    const dialogs = join(work, "dialogs.txt");
    writeFileSync(dialogs, "null\n");
    const child = spawn(release, [], {
      env: {
        ...process.env,
        XDG_DATA_HOME: join(work, "data"),
        VANTREL_TEST_DEV_SERVER: "1",
        VANTREL_TEST_LOAD_MARK: "1",
        VANTREL_TEST_DIALOGS: dialogs,
        VANTREL_TEST_CONTROL_PLANE_ORIGIN: "http://127.0.0.1:9",
        VANTREL_BRIDGE_PORTS: String(taken.address().port),
      },
      stdio: ["ignore", "ignore", "pipe"],
    });
    let stderr = "";
    child.stderr.on("data", (chunk) => (stderr += chunk));
    let exited = null;
    child.on("exit", (code, signal) => (exited = { code, signal }));
    try {
      let windows = [];
      for (let waited = 0; waited < 30000 && windows.length === 0 && exited === null; waited += 200) {
        await sleep(200);
        windows = vantrelWindows();
      }
      assert.equal(exited, null, `the program ended: ${JSON.stringify(exited)} ${stderr}`);
      assert.equal(windows.length, 1, "one window named Vantrel");
      assert.deepEqual(windows[0], { id: windows[0].id, instance: "com.vantrel.desktop", className: "com.vantrel.desktop" });

      const icon = iconSizes(windows[0].id);
      for (const size of ["16x16", "24x24", "32x32", "48x48", "64x64", "128x128"]) {
        assert.ok(icon.sizes.includes(size), `icon sizes ${icon.sizes}`);
      }
      assert.ok(icon.distinctPixels > 100, "the icon is drawn, not blank");

      // Time for the page to load (the mark) and for any reach for the
      // development server.
      await sleep(4000);
      assert.equal(exited, null, stderr);
      assert.doesNotMatch(stderr, /load-finished/);
      if (devServer) assert.equal(devServer.connections, 0, "reached for the development server");
      assert.ok(existsSync(join(work, "data", "Vantrel", "vantrel.sqlite3")), "the library was made");
    } finally {
      if (exited === null) {
        child.kill("SIGTERM");
        await new Promise((resolve) => (exited !== null ? resolve() : child.once("exit", resolve)));
      }
      devServer?.close();
      taken.close();
    }
  });
});
