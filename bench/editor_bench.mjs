// Editor benchmarks in the real window, run by hand under Xvfb against the
// test build (it has the automation and the scripted dialogs they need):
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" node bench/editor_bench.mjs build/test/vantrel [parts]
//
// parts is a comma list of open,type,seek (default: all three).
// 1. open: a work with a two-hour transcript (SENTENCES, default 2,000
//    sentences) is opened from its board card (focus and Enter, as the e2e
//    tests do): from the click event to the frame that shows the transcript
//    panel's rows. Also the `detail` call alone, and a three-sentence work.
// 2. type: typing into sentence 1,000 of that transcript: from each key's
//    keydown to the laid-out DOM after React applied the change, and to the
//    end of the next frame.
// 3. seek: a SEEK_MIB (default 200) MiB MP4 is imported and played in the
//    editor; its transcript's time stamps are clicked: from the click to the
//    `seeked` event and to the first new video frame shown. Files are made
//    with ffmpeg for each keyframe spacing in SEEK_GOPS (frames at 30 fps,
//    default "250,30": x264's own default and a one-second spacing), and
//    kept in BENCH_MEDIA (default /tmp/vantrel-bench-media) between runs.
//    Also raw 64 KiB range requests to the local-asset server.
import { execFileSync } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { childProcesses, startDriver } from "../tests/e2e/webdriver.mjs";

const [binary, partsArg = "open,type,seek"] = process.argv.slice(2);
if (!binary) {
  console.error("usage: node bench/editor_bench.mjs <vantrel> [open,type,seek]");
  process.exit(2);
}
const parts = new Set(partsArg.split(","));
const SENTENCES = Number(process.env.SENTENCES ?? 2000);
const RUNS = Number(process.env.RUNS ?? 10);
const SEEK_MIB = Number(process.env.SEEK_MIB ?? 200);
const SEEK_GOPS = (process.env.SEEK_GOPS ?? "250,30").split(",").map(Number);
const MEDIA = process.env.BENCH_MEDIA ?? join(tmpdir(), "vantrel-bench-media");
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const work = mkdtempSync(join(tmpdir(), "vantrel-editor-bench-"));
const dialogs = join(work, "dialogs.txt");
writeFileSync(dialogs, "");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))];
const figures = (values) =>
  `p50 ${percentile(values, 0.5).toFixed(1)} ms, p90 ${percentile(values, 0.9).toFixed(1)} ms, max ${Math.max(...values).toFixed(1)} ms (${values.length})`;
let driver;

// CPU time, in ms, used so far by the web process's main thread (where the
// page's script, style, layout and paint run) and by the program (all its
// threads). On a loaded machine these say more than the wall clock.
function cpuNow() {
  const all = [];
  for (const queue = [driver.child.pid]; queue.length > 0; ) {
    for (const child of childProcesses(queue.shift())) {
      all.push(child);
      queue.push(child.pid);
    }
  }
  const ticks = (path) => {
    try {
      const stat = readFileSync(path, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      return Number(fields[11]) + Number(fields[12]);  // utime, stime
    } catch {
      return 0;
    }
  };
  let page = 0;
  let program = 0;
  for (const { pid, name } of all) {
    if (name.startsWith("WebKitWebProc")) page += ticks(`/proc/${pid}/task/${pid}/stat`);
    if (name === "vantrel") program += ticks(`/proc/${pid}/stat`);
  }
  return { page: page * 10, program: program * 10 };
}

function cpuSince(before) {
  const now = cpuNow();
  return { page: now.page - before.page, program: now.program - before.program };
}

// A page script defining timeKeys(area): from each key's keydown in `area`,
// the time until its input's work and React's commit (a microtask) are done
// and style and layout are forced (the DOM is ready to paint), and until the
// end of the next frame, pushed to window.__keys.
const TIME_KEYS = `function timeKeys(area) {
  window.__keys = [];
  let start = 0;
  area.addEventListener("keydown", () => { start = performance.now(); }, { capture: true });
  area.addEventListener("input", () => {
    const began = start;
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      document.body.getBoundingClientRect();
      const ready = performance.now() - began;
      requestAnimationFrame(() => setTimeout(() => window.__keys.push([ready, performance.now() - began]), 0));
    };
    channel.port2.postMessage(0);
  });
}`;

async function op(name, args = {}) {
  const reply = await driver.invoke("vantrel", { op: name, args });
  if (!reply.ok) throw new Error(`${name}: ${reply.error}`);
  return reply.value;
}

async function element(script, timeoutMs = 60000) {
  await driver.waitFor(`return !!(${script});`, timeoutMs);
  return (await driver.execute(`return ${script};`))[ELEMENT];
}

async function click(script) {
  const id = await element(script);
  // A view just switched in may still lay out for a frame or two.
  await driver.waitFor(`const e = ${script}; e.scrollIntoView({ block: "nearest" }); const r = e.getBoundingClientRect();
    return e.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));`);
  await driver.session("POST", `/element/${id}/click`, {});
}

const byText = (selector, text) =>
  `[...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.textContent.trim() === ${JSON.stringify(text)})`;
const byLabel = (label) => `document.querySelector(${JSON.stringify(`[aria-label="${label}"]`)})`;

async function importFile(path) {
  appendFileSync(dialogs, JSON.stringify(path) + "\n");
  return op("import");
}

async function toBoard() {
  await click(byText(".rail nav button", "爆款选品台"));
  await driver.waitFor("return !!document.querySelector('.cover-grid') && !document.querySelector('.editor');");
}

// A spoken-style sentence of 12 to 30 characters, different for every n.
const WORDS = ["今天", "我们", "来聊聊", "这家店", "的招牌", "毛肚", "真的", "特别", "新鲜", "排队", "两小时", "也值得",
  "老板说", "每天", "现切", "锅底", "有点辣", "建议", "微辣", "朋友们", "记得", "点赞", "收藏", "关注"];
function sentence(n) {
  let text = "";
  for (let i = 0; text.length < 12 + (n % 19); i++) text += WORDS[(n * 7 + i * 13) % WORDS.length];
  return text + "。";
}

async function saveTranscript(assetId, count, spanMs) {
  const step = Math.floor(spanMs / count);
  const segments = Array.from({ length: count }, (_, seq) => ({ seq, startMs: seq * step, endMs: (seq + 1) * step, text: sentence(seq) }));
  await op("saveVersion", {
    assetId, kind: "machine_raw", engineName: "bench", fullText: segments.map((s) => s.text).join("\n"), segments,
  });
  return segments;
}

// Opens a board card and times it in the page: from the click's dispatch to
// the end of the first frame that shows transcript rows. Also when the view
// was switched in the DOM (the editor's heading), when the rows were, and the
// first frame with the view: what is the page's own work and what is drawing.
async function timedOpen(title) {
  await driver.execute(`window.__bench = null;
    document.addEventListener("click", () => {
      const start = performance.now();
      const marks = {};
      const mark = (name) => { if (!(name in marks)) marks[name] = performance.now() - start; };
      const watch = new MutationObserver(() => {
        if (document.querySelector(".editor .player-panel h2")) mark("view");
        if (document.querySelector(".transcript .segment")) mark("rows");
      });
      watch.observe(document.body, { childList: true, subtree: true });
      const frame = () => {
        if (marks.view !== undefined) mark("viewFrame");
        if (marks.rows !== undefined) {
          watch.disconnect();
          // The rendering step of this frame runs after the callbacks; a task
          // queued now runs once it is done.
          setTimeout(() => { window.__bench = { ...marks, shown: performance.now() - start }; }, 0);
        } else {
          requestAnimationFrame(frame);
        }
      };
      requestAnimationFrame(frame);
    }, { capture: true, once: true });`);
  await driver.pressEnter(byLabel(`打开 ${title}`));
  return driver.waitFor("return window.__bench;", 60000);
}

async function openBench() {
  const clip = join(work, "两小时直播切片.mp4");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4",
    "-c:v", "libx264", "-pix_fmt", "yuv420p", clip]);
  const asset = await importFile(clip);
  await saveTranscript(asset.id, SENTENCES, 2 * 3600 * 1000);
  await toBoard();
  await element(byLabel("打开 两小时直播切片"));

  const detail = await driver.executeAsync(`const [id, runs, done] = arguments;
    (async () => {
      const times = [];
      for (let i = 0; i < runs; i++) {
        const t = performance.now();
        await window.__VANTREL_IPC__.invoke("vantrel", { op: "detail", args: { assetId: id } });
        times.push(performance.now() - t);
      }
      done(times);
    })();`, [asset.id, RUNS]);
  console.log(`detail call of a ${SENTENCES}-sentence work from the page: ${figures(detail)}`);

  // A work with a three-sentence transcript, opened the same way: what the
  // view switch costs without a long transcript.
  const short = join(work, "三句短片.mp4");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3",
    "-c:v", "libx264", "-pix_fmt", "yuv420p", short]);
  const small = await importFile(short);
  await saveTranscript(small.id, 3, 3000);
  const smallTitle = "三句短片";
  await sleep(3000);
  const opens = {};
  for (const rows of [SENTENCES, 3]) opens[rows] = { wall: [], view: [], viewFrame: [], rows: [], page: [], program: [] };
  for (let i = 0; i < RUNS; i++) {
    for (const [title, rows] of [["两小时直播切片", SENTENCES], [smallTitle, 3]]) {
      await element(byLabel(`打开 ${title}`));
      await sleep(500);
      const before = cpuNow();
      const times = await timedOpen(title);
      opens[rows].wall.push(times.shown);
      for (const key of ["view", "viewFrame", "rows"]) opens[rows][key].push(times[key] ?? times.shown);
      const cpu = cpuSince(before);
      opens[rows].page.push(cpu.page);
      opens[rows].program.push(cpu.program);
      await toBoard();
    }
  }
  for (const rows of [SENTENCES, 3]) {
    console.log(`open a ${rows}-sentence work, click to panel shown: ${figures(opens[rows].wall)}${rows === SENTENCES ? " (goal < 300 ms)" : ""}`);
    console.log(`  view in the DOM ${figures(opens[rows].view)}; its first frame ${figures(opens[rows].viewFrame)}; rows in the DOM ${figures(opens[rows].rows)}`);
    console.log(`  CPU of the page's main thread ${figures(opens[rows].page)}; of the program ${figures(opens[rows].program)} (10 ms ticks)`);
  }
  return asset;
}

async function typeBench() {
  await driver.pressEnter(byLabel("打开 两小时直播切片"));
  const middle = Math.floor(SENTENCES / 2);
  // Rows far from the visible part are built once scrolled near.
  const row = `document.querySelector('.transcript .segment[data-seq="${middle - 1}"]')`;
  await element(row);
  await driver.execute(`${row}.scrollIntoView({ block: "center" });`);
  await click(byLabel(`校订第 ${middle} 句`));
  const area = await element(byLabel("校订句子"));
  await driver.execute(`${TIME_KEYS} timeKeys(arguments[0]);`, [{ [ELEMENT]: area }]);
  const letters = "abcdefghijklmnopqrstuvwxyz";
  const before = cpuNow();
  for (let i = 0; i < 40; i++) {
    await driver.session("POST", `/element/${area}/value`, { text: letters[i % letters.length] });
    await sleep(40);
  }
  await sleep(300);
  const cpu = cpuSince(before);
  const keys = await driver.execute("return window.__keys;");
  console.log(`typing: CPU of the page's main thread ${(cpu.page / 40).toFixed(1)} ms per key (40 keys, WebDriver's own work included)`);
  console.log(`typing in sentence ${middle} of ${SENTENCES}: key to laid-out DOM ${figures(keys.map((k) => k[0]))}`);
  console.log(`typing in sentence ${middle} of ${SENTENCES}: key to end of next frame ${figures(keys.map((k) => k[1]))} (goal < 16 ms)`);
  // Leave without saving: put the text back as it was, then leave the row
  // (focusing another field would leave it too, and save).
  await driver.execute(`const area = arguments[0];
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
    setter.call(area, area.value.slice(0, -40));
    area.dispatchEvent(new Event("input", { bubbles: true }));
    area.blur();`, [{ [ELEMENT]: area }]);
  await sleep(300);  // the restoring input's own figure lands before the next list starts

  // The floor: the same keys into a bare text area added to the same page.
  const bare = (await driver.execute(`const area = document.createElement("textarea");
    area.style.cssText = "position: fixed; top: 0; left: 0; z-index: 9";
    document.body.appendChild(area);
    ${TIME_KEYS} timeKeys(area);
    return area;`))[ELEMENT];
  for (let i = 0; i < 40; i++) {
    await driver.session("POST", `/element/${bare}/value`, { text: letters[i % letters.length] });
    await sleep(40);
  }
  await sleep(300);
  const floor = await driver.execute("return window.__keys;");
  console.log(`typing into a bare text area in the same page: key to laid-out DOM ${figures(floor.map((k) => k[0]))}; ` +
    `to end of next frame ${figures(floor.map((k) => k[1]))}`);
  await driver.execute("arguments[0].remove();", [{ [ELEMENT]: bare }]);

  await toBoard();
}

function makeSeekFile(gop) {
  mkdirSync(MEDIA, { recursive: true });
  const path = join(MEDIA, `seek-${SEEK_MIB}MiB-gop${gop}.mp4`);
  if (existsSync(path)) return path;
  // 720p at a constant 28 Mbit/s: SEEK_MIB MiB take SEEK_MIB * 8 / 28 s.
  const seconds = Math.round((SEEK_MIB * 8 * 1.048576) / 28);
  console.log(`making ${path} (${seconds} s)…`);
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y",
    "-f", "lavfi", "-i", `testsrc2=size=1280x720:rate=30:duration=${seconds}`,
    "-f", "lavfi", "-i", `sine=frequency=300:duration=${seconds}`,
    "-c:v", "libx264", "-preset", "ultrafast", "-g", String(gop),
    "-b:v", "28M", "-minrate", "28M", "-maxrate", "28M", "-bufsize", "8M", "-x264-params", "nal-hrd=cbr",
    "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart", "-shortest", path + ".part.mp4"]);
  execFileSync("mv", [path + ".part.mp4", path]);
  return path;
}

async function seekBench() {
  for (const gop of SEEK_GOPS) {
    const file = makeSeekFile(gop);
    const title = `seek-${SEEK_MIB}MiB-gop${gop}`;
    const asset = await importFile(file);
    const durationMs = Number(execFileSync("ffprobe", ["-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file], { encoding: "utf8" })) * 1000;
    // One sentence every 3.7 s: the stamps are seek targets off the keyframes.
    const count = Math.floor(durationMs / 3700);
    await saveTranscript(asset.id, count, count * 3700);

    // The server alone: 64 KiB at random offsets, from Node.
    const url = await driver.execute("return window.__VANTREL_IPC__.assetUrl(arguments[0]);", [asset.mediaLocalPath]);
    const size = statSync(asset.mediaLocalPath).size;
    const ranges = [];
    for (let i = 0; i < 30; i++) {
      const offset = Math.floor(Math.random() * (size - 65536));
      const t = performance.now();
      const response = await fetch(url, { headers: { Range: `bytes=${offset}-${offset + 65535}` } });
      await response.arrayBuffer();
      ranges.push(performance.now() - t);
    }

    await toBoard();
    await driver.pressEnter(byLabel(`打开 ${title}`));
    await driver.waitFor("const v = document.querySelector('.editor .player video'); return !!v && v.readyState >= 2;", 60000);
    await driver.execute(`const video = document.querySelector('.editor .player video');
      window.__seeks = [];
      let start = 0;
      document.addEventListener("click", (event) => {
        if (event.target.closest(".stamp")) start = performance.now();
      }, { capture: true });
      video.addEventListener("seeked", () => {
        const seeked = performance.now() - start;
        const shown = () => window.__seeks.push([seeked, performance.now() - start]);
        if (video.requestVideoFrameCallback) video.requestVideoFrameCallback(shown);
        else requestAnimationFrame(() => setTimeout(shown, 0));
      });`);
    // Deterministic spread of targets over the whole file.
    const order = Array.from({ length: 20 }, (_, i) => (i * 7919) % count);
    for (const playing of [false, true]) {
      if (playing) await click(byLabel("播放"));
      await driver.execute("window.__seeks = [];");
      for (const [i, row] of order.entries()) {
        await driver.execute(`document.querySelector('.transcript .segment[data-seq="${row}"]').scrollIntoView({ block: "center" });`);
        await click(`document.querySelector('.transcript .segment[data-seq="${row}"] .stamp')`);
        await driver.waitFor(`return window.__seeks.length > ${i};`, 30000);
        await sleep(150);
      }
      const seeks = await driver.execute("return window.__seeks;");
      const state = playing ? "playing" : "paused";
      console.log(`${title} (${(size / 1048576).toFixed(0)} MiB, keyframe every ${(gop / 30).toFixed(1)} s), ${state}: ` +
        `click to seeked ${figures(seeks.map((s) => s[0]))}; to the new frame ${figures(seeks.map((s) => s[1]))}`);
      if (playing) await click(byLabel("暂停"));
    }
    console.log(`${title}: 64 KiB range request from Node ${figures(ranges)}`);
  }
}

try {
  driver = await startDriver({
    ...process.env,
    XDG_DATA_HOME: join(work, "data"),
    VANTREL_TEST_DIALOGS: dialogs,
    VANTREL_BRIDGE_PORTS: "0",
  });
  await driver.newSession(binary, ["--automation"]);
  await driver.setTimeouts({ script: 600000 });
  await driver.setWindowRect({ width: 1400, height: 900 });
  await driver.waitFor("return document.readyState === 'complete' && !!document.querySelector('.vantrel')", 60000);
  if (parts.has("open") || parts.has("type")) await openBench();
  if (parts.has("type")) await typeBench();
  if (parts.has("seek")) await seekBench();
} finally {
  try {
    await driver?.deleteSession();
  } catch {
    // gone
  }
  driver?.stop();
  driver?.child.stderr.destroy();
  rmSync(work, { recursive: true, force: true });
}
