// Front-end benchmarks in the real window, run by hand under Xvfb against the
// test build (it has the automation the measurements need):
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" node bench/shell_bench.mjs build/test/vantrel [sizes]
//
// sizes defaults to "1000,10000". The library is made through the operations
// (local imports of a small picture, each its own managed copy). For each size:
// 1. One poll cycle end to end while nothing changed: from the start of the
//    cycle to the frame after the applied snapshot was rendered (back end,
//    transfer, parse, apply, render), as the page measures it ("vantrel:poll").
//    Also the `snapshot` call alone from the page.
// 2. First render of the board after a start: the program is restarted on the
//    same library and the time from navigation start to the first painted
//    frame that shows the cards is taken.
// 3. Scrolling the board: frames per second counted with requestAnimationFrame
//    during a scripted scroll from top to bottom, and the page's memory (PSS of
//    the program and its web processes) against an empty board.
// ROUNDS (default 1) repeats the measurements of each size on the same
// library (and the search's), and prints the median of the rounds at the end:
// on a shared machine single figures are noisy.
// Then, with SEARCH_ASSETS (default 0: skipped) assets, the search dialog
// from keystroke to shown hits. A library that large is made by copying the
// imported rows with SQL while the program is closed (new ids and work ids,
// their full-text rows with them); the search's side indexes are dropped so
// that the program builds them from the full-text rows at its next start, as
// for a library made before them.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startDriver } from "../tests/e2e/webdriver.mjs";
import { MiB, processTree as descendants, pssOf } from "../tests/browser/memory.mjs";

const pssMiB = (pids) => pssOf(pids) / MiB;

const [binary, sizesArg = "1000,10000"] = process.argv.slice(2);
if (!binary) {
  console.error("usage: node bench/shell_bench.mjs <vantrel> [sizes]");
  process.exit(2);
}
const sizes = sizesArg.split(",").map(Number);
const SEARCH_ASSETS = Number(process.env.SEARCH_ASSETS ?? 0);
const ROUNDS = Math.max(1, Number(process.env.ROUNDS ?? 1));
const figures = new Map();
function keep(name, value) {
  if (!figures.has(name)) figures.set(name, []);
  figures.get(name).push(value);
}
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const work = mkdtempSync(join(tmpdir(), "vantrel-shell-bench-"));
const dialogs = join(work, "dialogs.txt");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];



const picture = join(work, "cover.jpg");
execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
  "testsrc=size=180x320:duration=1", "-frames:v", "1", picture]);

let driver;
let dialogLines = 0;

async function open() {
  driver = await startDriver({
    ...process.env,
    XDG_DATA_HOME: join(work, "data"),
    VANTREL_TEST_DIALOGS: dialogs,
    VANTREL_BRIDGE_PORTS: "0",
  });
  const started = Date.now();
  await driver.newSession(binary, ["--automation"]);
  await driver.setTimeouts({ script: 600000 });
  await driver.setWindowRect({ width: 1280, height: 820 });
  await driver.waitFor("return document.readyState === 'complete' && !!document.querySelector('.vantrel')", 60000);
  return started;
}

async function close() {
  try {
    await driver.deleteSession();
  } catch {
    // gone
  }
  driver.stop();
  driver.child.stderr.destroy();
  await sleep(1000);
}

// The program started for this session and its web processes.
function programPids() {
  return descendants(driver.child.pid).slice(1);
}

// Imports until the library holds `count` assets; the dialog file grows by one
// answer per import (the program reads answer N for its Nth dialog).
async function fill(count) {
  const have = await driver.executeAsync(`const done = arguments[0];
    window.__VANTREL_IPC__.invoke("vantrel", { op: "snapshot", args: {} }).then((s) => done(s.assets.length));`);
  const missing = count - have;
  if (missing <= 0) return;
  const lines = Array.from({ length: missing }, () => JSON.stringify(picture)).join("\n") + "\n";
  writeFileSync(dialogs, readFileSync(dialogs, "utf8") + lines);
  dialogLines += missing;
  // In rounds of 200: one WebDriver call must answer within its HTTP time-out.
  for (let left = missing; left > 0; left -= 200) {
    const result = await driver.executeAsync(`const [n, done] = arguments;
      (async () => {
        for (let i = 0; i < n; i++) await window.__VANTREL_IPC__.invoke("vantrel", { op: "import", args: {} });
        done("ok");
      })().catch((e) => done(String(e)));`, [Math.min(200, left)]);
    if (result !== "ok") throw new Error(`import failed: ${result}`);
  }
}

async function pollCycles(samples) {
  const cycles = [];
  let last = -1;
  while (cycles.length < samples) {
    const entry = await driver.execute(`const m = performance.getEntriesByName("vantrel:poll").at(-1);
      return m ? [m.startTime, m.duration] : null;`);
    if (entry && entry[0] !== last) {
      if (last !== -1) cycles.push(entry[1]);
      last = entry[0];
    }
    await sleep(200);
  }
  const snapshot = await driver.executeAsync(`const done = arguments[0];
    const times = [];
    (async () => {
      for (let i = 0; i < 5; i++) {
        const t = performance.now();
        await window.__VANTREL_IPC__.invoke("vantrel", { op: "snapshot", args: {} });
        times.push(performance.now() - t);
      }
      done(times);
    })();`);
  const bytes = await driver.executeAsync(`const done = arguments[0];
    fetch("ipc://localhost/vantrel", { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ op: "snapshot", args: {} }) }).then((r) => r.text()).then((t) => done(t.length));`);
  return { cycle: median(cycles), snapshot: median(snapshot), bytes };
}

// Frames per second while the page is scrolled from top to bottom in 8 s;
// with `plain`, the program's page is hidden behind a plain block of the same
// height: what this machine's web view manages for any page (the ceiling);
// with `glass`, the cards' frosted badges are drawn without their backdrop
// blur (what the blur costs where it is composited in software, as in Xvfb).
async function scrollFps(plain = false, glass = false) {
  return driver.executeAsync(`const [plain, glass, done] = arguments;
    const root = document.scrollingElement;
    const style = document.createElement("style");
    if (glass) {
      style.textContent = "* { backdrop-filter: none !important; -webkit-backdrop-filter: none !important; }";
      document.head.append(style);
    }
    if (plain) {
      style.textContent = ".vantrel { display: none !important; } body::after { content: ''; display: block; height: " +
        root.scrollHeight + "px; }";
      document.head.append(style);
    }
    root.scrollTop = 0;
    let frames = 0;
    const start = performance.now();
    const total = root.scrollHeight - innerHeight;
    const step = () => {
      frames += 1;
      const t = performance.now() - start;
      root.scrollTop = Math.min(total, (t / 8000) * total);
      if (t < 8000) requestAnimationFrame(step);
      else {
        const cards = document.querySelectorAll('.asset-card').length;
        style.remove();
        done({ fps: frames / (t / 1000), height: total + innerHeight, cards });
      }
    };
    requestAnimationFrame(step);`, [plain, glass]);
}

async function firstRender() {
  await driver.waitFor("return document.querySelectorAll('.asset-card').length > 0", 120000);
  return driver.executeAsync(`const done = arguments[0];
    requestAnimationFrame(() => done(performance.now()));`);
}

function libraryFile() {
  const found = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      if (entry.isDirectory()) walk(join(dir, entry.name));
      else if (entry.name.endsWith(".sqlite3")) found.push(join(dir, entry.name));
    }
  };
  walk(join(work, "data"));
  if (found.length !== 1) throw new Error(`library file not found: ${found}`);
  return found[0];
}

// `rounds` copies of every asset row (and its full-text row) beside it.
function bulkCopy(rounds) {
  const statements = ["PRAGMA foreign_keys=ON;", "BEGIN;", "CREATE TEMP TABLE base AS SELECT * FROM assets;",
    "CREATE TEMP TABLE copy AS SELECT * FROM assets WHERE 0;"];
  for (let i = 1; i <= rounds; i++) {
    statements.push("DELETE FROM copy;", "INSERT INTO copy SELECT * FROM base;",
      `UPDATE copy SET id=id||'~${i}', work_id=work_id||'~${i}';`, "INSERT INTO assets SELECT * FROM copy;");
  }
  statements.push(
    "INSERT INTO assets_fts(rowid,asset_id,title,desc_text,transcript_text,ocr_text) " +
      "SELECT a.rowid,a.id,f.title,f.desc_text,f.transcript_text,f.ocr_text FROM assets a " +
      "JOIN assets_fts f ON f.asset_id=substr(a.id,1,instr(a.id,'~')-1) WHERE instr(a.id,'~')>0;",
    "DROP TRIGGER IF EXISTS delete_asset_search_key;", "DROP TABLE IF EXISTS assets_fts_keys;",
    "DROP TABLE IF EXISTS assets_fts_pairs;", "COMMIT;");
  execFileSync("sqlite3", [libraryFile()], { input: statements.join("\n"), maxBuffer: 1 << 26 });
}

try {
  writeFileSync(dialogs, "");
  await open();
  await sleep(3000);
  const emptyMemory = pssMiB(programPids());
  console.log(`empty board: PSS ${emptyMemory.toFixed(1)} MiB`);
  for (const size of sizes) {
    await fill(size);
    await sleep(3000);
    for (let round = 1; round <= ROUNDS; round += 1) {
      const poll = await pollCycles(8);
      keep(`${size} assets: poll cycle unchanged, ms`, poll.cycle);
      keep(`${size} assets: snapshot call alone (whole reply), ms`, poll.snapshot);
      console.log(`${size} assets [${round}]: poll cycle unchanged ${poll.cycle.toFixed(1)} ms (median), snapshot call alone ` +
        `${poll.snapshot.toFixed(1)} ms (reply ${(poll.bytes / 1e6).toFixed(1)} M characters)`);
      await close();
      // Restart on the same library: the dialog answers already used are spent.
      writeFileSync(dialogs, "");
      await open();
      const painted = await firstRender();
      keep(`${size} assets: first board render, ms after navigation start`, painted);
      console.log(`${size} assets [${round}]: first board render ${painted.toFixed(0)} ms after navigation start`);
      await sleep(3000);
      const before = pssMiB(programPids());
      const scroll = await scrollFps();
      const after = pssMiB(programPids());
      // What stays once the page has been idle a while (the cards scrolled
      // past are garbage until the page's collector runs).
      await sleep(15000);
      const settled = pssMiB(programPids());
      const plain = await scrollFps(true);
      const unblurred = await scrollFps(false, true);
      keep(`${size} assets: scroll, fps`, scroll.fps);
      keep(`${size} assets: plain page of the same height, fps`, plain.fps);
      keep(`${size} assets: scroll without backdrop blur, fps`, unblurred.fps);
      keep(`${size} assets: PSS after scrolling / empty board`, after / emptyMemory);
      keep(`${size} assets: PSS 15 s after scrolling / empty board`, settled / emptyMemory);
      console.log(`${size} assets [${round}]: scroll ${scroll.fps.toFixed(1)} fps (${scroll.cards} cards drawn at the end; a plain page ` +
        `of the same ${scroll.height} px: ${plain.fps.toFixed(1)} fps; without backdrop blur: ${unblurred.fps.toFixed(1)} fps); PSS ${before.toFixed(1)} MiB before, ` +
        `${after.toFixed(1)} MiB after scrolling (${(after / emptyMemory).toFixed(2)}x the empty board), ` +
        `${settled.toFixed(1)} MiB 15 s later (${(settled / emptyMemory).toFixed(2)}x)`);
      if (round < ROUNDS) await sleep(3000);
    }
  }
  if (SEARCH_ASSETS > 0) {
    const have = await driver.executeAsync(`const done = arguments[0];
      window.__VANTREL_IPC__.invoke("vantrel", { op: "snapshot", args: {} }).then((s) => done(s.assets.length));`);
    await close();
    bulkCopy(Math.ceil(SEARCH_ASSETS / have) - 1);
    writeFileSync(dialogs, "");
    await open();
    await firstRender();
    await sleep(3000);
    for (let round = 1; round <= ROUNDS; round += 1) {
      for (const word of ["cov", "er", "cover"]) {
        await driver.execute("document.querySelector('.quick-search').click();");
        await driver.waitFor("return !!document.querySelector('.search-input input')");
        const ms = await driver.executeAsync(`const [word, done] = arguments;
          const input = document.querySelector('.search-input input');
          const start = performance.now();
          const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
          setter.call(input, word);
          input.dispatchEvent(new Event('input', { bubbles: true }));
          const check = () => document.querySelector('.search-results button')
            ? requestAnimationFrame(() => done(performance.now() - start))
            : setTimeout(check, 5);
          check();`, [word]);
        keep(`search at ${SEARCH_ASSETS} assets, "${word}": keystroke to shown hits (160 ms debounce included), ms`, ms);
        console.log(`search at ${SEARCH_ASSETS} assets [${round}], "${word}": keystroke to shown hits ${ms.toFixed(0)} ms (160 ms of it is the debounce)`);
        await driver.execute("document.querySelector('dialog[open] .icon-btn').click();");
      }
    }
  }
  if (ROUNDS > 1) {
    console.log(`medians of ${ROUNDS} rounds:`);
    for (const [name, values] of figures) console.log(`  ${name}: ${median(values).toFixed(name.includes("/") ? 2 : 1)}`);
  }
} finally {
  await close();
  rmSync(work, { recursive: true, force: true });
  void ELEMENT;
  void dialogLines;
}
