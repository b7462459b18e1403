// The board and the library at thousands of works, in the real window, run by
// hand under Xvfb against the test build (software compositing, as on many
// Linux desktops without GPU acceleration), with a session bus as every
// desktop has one:
//
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" \
//     node bench/board_bench.mjs build/test/vantrel [sizes]
//
// (Without a session bus the web process starts dbus-launch, a fork of
// itself, for every clip a card loads: scrolling the real cards then runs at
// half the frame rate, which no desktop sees.)
//
// sizes defaults to "2000,10000,100000". The library starts as one imported
// picture and one imported clip (each a managed local file) and is grown to
// each size by copying those rows with SQL while the program is closed, so
// the cards are half local pictures, half local videos (a first start, not
// measured, then builds the copies' search index). For each size the
// program is started on the library and, side by side in one run:
// 1. First render: from the first snapshot reply's arrival in the page (its
//    reading and parsing included) and from the program's start to the frame
//    that shows the cards.
//    Then the CPU the idle board uses once the pointer has moved onto it.
// 2. Scrolling the board top to bottom in 8 s: frames per second, against a
//    plain page of the same height in the same window, and the CPU time the
//    program's processes spend per frame.
// 3. A click on a card's check box (the batch bar shows the count) and on its
//    cover (the editor shows): from the click event to the frame after the
//    effect, and from the button's release reaching the page to that frame;
//    once just after opening, and as the median of five on the settled board
//    after the scroll. Beside them, the floor: a card's class toggled from
//    script after 1.5 s still, to the frame after the one that draws it.
// 4. Switching to the library view: from the click to the frame that shows
//    its rows; then back to the board.
// 5. Memory: PSS of the program and its web processes on an empty board (a
//    fresh library), after scrolling through every card of the board, and
//    15 s later; and the most video elements holding a source at any frame of
//    the scroll.
// ROUNDS (default 1) repeats each size's measurements and prints medians.
// VS=<other vantrel> measures a second build side by side: each round runs
// both on the same library, in turns (A B, then B A), and the medians of the
// two are printed next to each other, every figure named "A" or "B".
import { execFileSync } from "node:child_process";
import { linkSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ELEMENT, startDriver, startedAsUser } from "../tests/e2e/webdriver.mjs";
import { MiB, processTree as descendants, pssOf } from "../tests/browser/memory.mjs";

const pssMiB = (pids) => pssOf(pids) / MiB;
// The PSS of the program's processes in MiB, read once: the sum, and each
// process's own by its name ("vantrel 80, WebKitWebProces 310, ..."), which
// tells where a ratio comes from.
function pssReading() {
  const parts = programPids().map((pid) => {
    let name = "?";
    try { name = readFileSync(`/proc/${pid}/comm`, "utf8").trim(); } catch { /* gone */ }
    return { name, mib: pssMiB([pid]) };
  });
  return {
    mib: parts.reduce((sum, part) => sum + part.mib, 0),
    byName: parts.map((part) => `${part.name} ${part.mib.toFixed(0)}`).join(", "),
  };
}

const [binary, sizesArg = "2000,10000,100000"] = process.argv.slice(2);
if (!binary) {
  console.error("usage: node bench/board_bench.mjs <vantrel> [sizes]");
  process.exit(2);
}
if (!process.env.DBUS_SESSION_BUS_ADDRESS) {
  console.error("no session bus: run under dbus-run-session (see the top of this file)");
  process.exit(2);
}
const sizes = sizesArg.split(",").map(Number).sort((a, b) => a - b);
const ROUNDS = Math.max(1, Number(process.env.ROUNDS ?? 1));
const builds = process.env.VS ? [["A", binary], ["B", process.env.VS]] : [["", binary]];
let label = "";
const work = mkdtempSync(join(tmpdir(), "vantrel-board-bench-"));
const dialogs = join(work, "dialogs.txt");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const figures = new Map();
function keep(name, value) {
  if (label) name = `${label} ${name}`;
  if (!figures.has(name)) figures.set(name, []);
  figures.get(name).push(value);
  console.log(`  ${name}: ${value.toFixed(name.includes("/") ? 2 : 1)}`);
}



let driver;
const programPids = () => descendants(driver.child.pid).slice(1);

// CPU time (user and system) the program and its web processes have used, in
// ms: per frame of a scroll it tells the cost of a frame, which the frame rate
// alone hides on a busy machine.
function cpuMs(pids) {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // gone
    }
  }
  return ticks * 10;
}

async function open(data, program = binary) {
  writeFileSync(dialogs, "");
  driver = await startDriver({
    ...process.env,
    XDG_DATA_HOME: data,
    VANTREL_TEST_DIALOGS: dialogs,
    VANTREL_BRIDGE_PORTS: "0",
  });
  // Started as a user starts it (see startedAsUser).
  const asUser = startedAsUser(program, work, `as-user-${builds.findIndex(([, p]) => p === program)}.sh`);
  await driver.newSession(asUser, ["--automation"]);
  await driver.setTimeouts({ script: 600000 });
  await driver.setWindowRect({ width: 1280, height: 820 });
  await driver.waitFor("return document.readyState === 'complete' && !!document.querySelector('.vantrel')", 120000);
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

function libraryFile(data) {
  const found = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      if (entry.isDirectory()) walk(join(dir, entry.name));
      else if (entry.name.endsWith(".sqlite3")) found.push(join(dir, entry.name));
    }
  };
  walk(data);
  if (found.length !== 1) throw new Error(`library file not found: ${found}`);
  return found[0];
}

// One statement through the sqlite3 tool, its output trimmed.
const sql = (library, statement) => execFileSync("sqlite3", [library, statement]).toString().trim();

// Copies of the two imported rows until the library holds `size` works, each
// copy with its own id, work id and update time (so the board's order mixes
// pictures and videos), and its own media file: a hard link to its original's
// file under a name of its own, so every card loads and decodes a picture or
// a clip of its own as a user's cards do (one shared file would be decoded
// once and cached for all).
function grow(data, size) {
  const library = libraryFile(data);
  const have = Number(sql(library, "SELECT count(*) FROM assets;"));
  if (have >= size) return;
  const columns = sql(library, "SELECT group_concat(name, ',') FROM pragma_table_info('assets');").split(",");
  const select = columns
    .map((c) => {
      if (c === "id") return "b.id||'~'||n.i";
      if (c === "work_id") return "b.work_id||'~'||n.i";
      if (c === "title") return "b.title||' '||n.i";
      if (c === "updated_at") return "strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '+'||n.i||' seconds')";
      return `b.${c}`;
    })
    .join(",");
  const start = Math.floor(have / 2);
  const end = Math.ceil(size / 2);
  const originals = sql(library, "SELECT path FROM media WHERE instr(work_id,'~')=0;").split("\n").filter(Boolean);
  if (originals.length !== 2) throw new Error(`the two imported works have no files yet: ${originals}`);
  const numbers = `WITH RECURSIVE n(i) AS (SELECT ${start + 1} UNION ALL SELECT i+1 FROM n WHERE i < ${end}) `;
  const quoted = (text) => `'${text.replaceAll("'", "''")}'`;
  // Copy i's file is "<name>-<i>.<ext>" beside the original "<name>.<ext>".
  const copies = originals.map((path) => {
    const [, name, ext] = /^(.*?)(\.[^./]*)?$/.exec(path);
    for (let i = start + 1; i <= end; i += 1) linkSync(path, `${name}-${i}${ext ?? ""}`);
    return numbers + "INSERT INTO media(platform, work_id, idx, path) " +
      `SELECT platform, work_id||'~'||n.i, idx, ${quoted(`${name}-`)}||n.i||${quoted(ext ?? "")} FROM media, n WHERE path=${quoted(path)};`;
  });
  const statements = [
    "BEGIN;",
    "CREATE TEMP TABLE base AS SELECT * FROM assets WHERE instr(id,'~')=0;",
    numbers + `INSERT INTO assets(${columns.join(",")}) SELECT ${select} FROM base b, n;`,
    ...copies,
    "COMMIT;",
  ];
  execFileSync("sqlite3", [library], { input: statements.join("\n"), maxBuffer: 1 << 26 });
}

// From the first snapshot reply's arrival to the frame after the one that
// shows the cards (page time), and the page's time origin to turn that into
// the wall clock. WebKit keeps no resource timing for the window's command
// scheme, so the reply's arrival is the last moment the page was free (a 0 ms
// timer that keeps running) before the shell took the reply: reading and
// parsing the reply count on the reply's side (when the page was busy before,
// the figure only comes out larger). Null when the page was watched too late.
async function firstRender() {
  return driver.executeAsync(`const done = arguments[0];
    const ticks = [];
    let beating = true;
    const beat = () => {
      ticks.push(performance.now());
      if (beating) setTimeout(beat, 0);
    };
    beat();
    const shown = (watched) => requestAnimationFrame(() => requestAnimationFrame(() => {
      const painted = performance.now();
      beating = false;
      const applied = performance.getEntriesByName("vantrel:snapshot-applied")[0]?.startTime ?? null;
      let free = null;
      if (watched && applied !== null) for (const t of ticks) if (t < applied) free = t;
      done({ painted, arrived: free, applied, origin: performance.timeOrigin });
    }));
    if (document.querySelector(".asset-card")) shown(false);
    else {
      const observer = new MutationObserver(() => {
        if (!document.querySelector(".asset-card")) return;
        observer.disconnect();
        shown(true);
      });
      observer.observe(document.body, { subtree: true, childList: true });
    }`);
}

async function scrollFps(plain = false) {
  return driver.executeAsync(`const [plain, done] = arguments;
    const root = document.scrollingElement;
    const style = document.createElement("style");
    if (plain) {
      style.textContent = ".vantrel { display: none !important; } body::after { content: ''; display: block; height: " +
        root.scrollHeight + "px; }";
      document.head.append(style);
    }
    root.scrollTop = 0;
    let frames = 0;
    let loaded = 0;
    const start = performance.now();
    const total = root.scrollHeight - innerHeight;
    const step = () => {
      frames += 1;
      loaded = Math.max(loaded, [...document.querySelectorAll("video")].filter((v) => v.getAttribute("src")).length);
      const t = performance.now() - start;
      root.scrollTop = Math.min(total, (t / 8000) * total);
      if (t < 8000) requestAnimationFrame(step);
      else {
        style.remove();
        root.scrollTop = 0;
        done({ fps: frames / (t / 1000), height: total + innerHeight, loaded });
      }
    };
    requestAnimationFrame(step);`, [plain]);
}

// Clicks the element `target` finds (a real WebDriver click) and gives the
// times from the click event to the page's change that `effect` sees (when
// React has drawn it) and to the frame after it (when it shows). WebDriver
// stamps every event of its click with the time the click began, before the
// button went down and the page drew the press; `released` is the frame time
// counted from when the button's release reached the page, as a person's
// click counts from letting go.
async function clickLatency(target, effect) {
  await driver.execute(`window.__lat = null;
    let released = 0;
    addEventListener("pointerup", () => { released = performance.now(); }, { capture: true, once: true });
    addEventListener("click", (event) => {
      const t0 = event.timeStamp;
      let dom = 0;
      const observer = new MutationObserver(() => {
        if (!dom && (${effect})) dom = performance.now() - t0;
      });
      observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      const check = () => {
        if (${effect}) requestAnimationFrame(() => {
          observer.disconnect();
          const now = performance.now();
          window.__lat = { dom: dom || now - t0, frame: now - t0, released: now - (released || t0) };
        });
        else requestAnimationFrame(check);
      };
      requestAnimationFrame(check);
    }, { capture: true, once: true });`);
  await driver.click(target);
  return driver.waitFor("return window.__lat;", 60000);
}

// The CPU the program and its web processes use, in % of one core, over 3 s
// of an idle board once the pointer has moved onto it (as a person's does
// all the time): a page that keeps drawing after a pointer move shows here.
async function idleCpuWithPointer() {
  const id = await driver.find("document.querySelector('.line-heading h2')");
  await driver.pointer([{ type: "pointerMove", origin: { [ELEMENT]: id }, x: 0, y: 0 }]);
  await sleep(500);
  const before = cpuMs(programPids());
  await sleep(3000);
  return (cpuMs(programPids()) - before) / 30;
}

async function clicks(size, name, target, effect) {
  const { dom, frame, released } = await clickLatency(target, effect);
  keep(`${size}: ${name}, drawn, ms`, dom);
  keep(`${size}: ${name}, shown (next frame), ms`, frame);
  keep(`${size}: ${name}, shown, from the release, ms`, released);
}

try {
  // An empty library's board, in a window of its own.
  const empties = new Map();
  for (const [name, program] of builds) {
    const emptyData = join(work, `empty${name}`);
    await open(emptyData, program);
    await driver.find("document.querySelector('.quickstart')");
    await sleep(5000);
    const empty = pssReading();
    empties.set(name, empty.mib);
    console.log(`${name ? `${name} ` : ""}empty board: PSS ${empty.mib.toFixed(1)} MiB (${empty.byName})`);
    await close();
  }

  const data = join(work, "data");
  const picture = join(work, "cover.jpg");
  const clip = join(work, "clip.mp4");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
    "testsrc=size=180x320:duration=1", "-frames:v", "1", picture]);
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
    "testsrc=size=360x640:rate=25:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p", clip]);
  await open(data);
  writeFileSync(dialogs, `${JSON.stringify(picture)}\n${JSON.stringify(clip)}\n`);
  for (let i = 0; i < 2; i += 1) await driver.op("import");
  // The imported files are copied into the library in the background.
  const library = libraryFile(data);
  for (let waited = 0; ; waited += 200) {
    if (Number(sql(library, "SELECT count(*) FROM media;")) === 2) break;
    if (waited > 120000) throw new Error("the two imported files never reached the library");
    await sleep(200);
  }
  await close();

  for (const size of sizes) {
    grow(data, size);
    // The first start after rows were written straight into the database
    // builds their search index, once; a user's library has it already, so
    // it is built before anything is measured.
    await open(data);
    await firstRender();
    await close();
    for (let round = 1; round <= ROUNDS; round += 1) {
      const order = round % 2 ? builds : [...builds].reverse();
      for (const [name, program] of order) {
        label = name;
        const empty = empties.get(name);
        console.log(`${size} works, round ${round}${name ? `, ${name} (${program})` : ""}:`);
        const launched = Date.now();
        await open(data, program);
        const first = await firstRender();
        if (first.arrived !== null) keep(`${size}: first board render from the snapshot's arrival, ms`, first.painted - first.arrived);
        else console.log(`  (first render: the page was watched too late to see the reply arrive)`);
        keep(`${size}: first board render from program start, ms`, first.origin + first.painted - launched);
        await sleep(3000);
        keep(`${size}: CPU of the idle board with the pointer moved over it, %`, await idleCpuWithPointer());

        const cover = "document.querySelector('.asset-card:nth-child(3) .cover')";
        const check = "document.querySelector('.asset-card:nth-child(2) .card-check input')";
        await clicks(size, "click to select", check, "document.querySelector('.batch-bar b')?.textContent === '已选 1 项'");
        await clicks(size, "click to clear the selection", "document.querySelector('.batch-bar .icon-btn')",
          "!document.querySelector('.batch-bar')");
        await clicks(size, "click to open in the editor", cover,
          "document.querySelector('.crumb b')?.textContent === '拉片精修台'");
        await clicks(size, "switch to the library",
          "[...document.querySelectorAll('.rail nav button')].find((b) => b.textContent === '对标资产库')",
          "document.querySelectorAll('.library-row').length > 0");
        await clicks(size, "switch back to the board",
          "[...document.querySelectorAll('.rail nav button')].find((b) => b.textContent === '爆款选品台')",
          "document.querySelectorAll('.asset-card').length > 0");
        await sleep(2000);
        // The floor under the clicks above: a card's outline changed from
        // script, no event and no React, after 1.5 s still (as before a
        // click), to the frame after the one that draws it. (After the
        // clicks: measured before them it warms the page, and the first
        // click would no longer be the one just after opening.)
        keep(`${size}: floor, a card's class toggled by script after 1.5 s still, shown (next frame), ms (median of 6)`,
          await driver.executeAsync(`const done = arguments[0];
            const card = document.querySelector(".asset-card:nth-child(4)");
            const times = [];
            const one = () => setTimeout(() => {
              const t0 = performance.now();
              card.classList.toggle("selected");
              requestAnimationFrame(() => requestAnimationFrame(() => {
                times.push(performance.now() - t0);
                if (times.length < 6) one();
                else done(times.sort((a, b) => a - b)[3]);
              }));
            }, 1500);
            one();`));

        const before = pssReading();
        console.log(`  before scrolling: ${before.byName} MiB`);
        keep(`${size}: PSS of the board before scrolling / empty board`, before.mib / empty);
        const cpuBefore = cpuMs(programPids());
        const scroll = await scrollFps();
        const cpuPerFrame = (cpuMs(programPids()) - cpuBefore) / (scroll.fps * 8);
        const after = pssReading();
        await sleep(15000);
        const settled = pssReading();
        console.log(`  after scrolling: ${after.byName} MiB; 15 s later: ${settled.byName} MiB`);
        const plain = await scrollFps(true);
        keep(`${size}: scroll, fps`, scroll.fps);
        keep(`${size}: plain page of the same height (${scroll.height} px), fps`, plain.fps);
        keep(`${size}: scroll / plain page`, scroll.fps / plain.fps);
        keep(`${size}: scroll, CPU ms per frame`, cpuPerFrame);
        keep(`${size}: most videos holding a source at once`, scroll.loaded);
        keep(`${size}: PSS after scrolling / empty board`, after.mib / empty);
        keep(`${size}: PSS 15 s after scrolling / empty board`, settled.mib / empty);
        // The same clicks on a settled board (the first ones above come
        // while the page is fresh from opening): select and clear five
        // times, medians.
        const calm = { select: [], clear: [] };
        for (let i = 0; i < 5; i += 1) {
          calm.select.push(await clickLatency(check, "document.querySelector('.batch-bar b')?.textContent === '已选 1 项'"));
          calm.clear.push(await clickLatency("document.querySelector('.batch-bar .icon-btn')", "!document.querySelector('.batch-bar')"));
        }
        for (const [what, runs] of [["select", calm.select], ["clear the selection", calm.clear]]) {
          keep(`${size}: settled, click to ${what}, drawn, ms (median of 5)`, median(runs.map((r) => r.dom)));
          keep(`${size}: settled, click to ${what}, shown (next frame), ms (median of 5)`, median(runs.map((r) => r.frame)));
          keep(`${size}: settled, click to ${what}, shown, from the release, ms (median of 5)`, median(runs.map((r) => r.released)));
        }
        await close();
      }
    }
  }
  label = "";
  if (ROUNDS > 1 || builds.length > 1) {
    console.log(`medians of ${ROUNDS} rounds${builds.length > 1 ? ", A beside B" : ""}:`);
    const digits = (name) => (name.includes("/") ? 2 : 1);
    for (const [name, values] of figures) {
      if (builds.length === 1) console.log(`  ${name}: ${median(values).toFixed(digits(name))}`);
      else if (name.startsWith("A ")) {
        const other = figures.get(`B ${name.slice(2)}`) ?? [NaN];
        console.log(`  ${name.slice(2)}: A ${median(values).toFixed(digits(name))}, B ${median(other).toFixed(digits(name))}`);
      }
    }
  }
} finally {
  if (driver) await close();
  rmSync(work, { recursive: true, force: true });
}
