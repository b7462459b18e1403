// Window benchmarks, run by hand under Xvfb against the test build (it has
// the automation and the start-up mark the measurements need):
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" node bench/window_bench.mjs \
//     build/test/vantrel build/test/bench/bench_minimal_webkit_window build/test/web-dist
//
// 1. Start-up to the page's load, and the memory (PSS) of the program with
//    its web processes 2 s later, against a bare WebKitGTK window showing the
//    same page.
// 2. read_media of a 50 MiB managed file through the page's command channel,
//    against reading the same file directly.
// 3. Local-asset throughput and seek latency for a 200 MiB MP4: a full GET,
//    64 KiB range requests at random offsets, and <video> seeks in the page.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { startDriver } from "../tests/e2e/webdriver.mjs";
import { processTree as descendants, pssOf } from "../tests/browser/memory.mjs";

const pssKiB = (pids) => pssOf(pids) / 1024;

const [binary, minimal, webDist] = process.argv.slice(2);
if (!binary || !minimal || !webDist) {
  console.error("usage: node bench/window_bench.mjs <vantrel> <minimal window> <web-dist>");
  process.exit(2);
}
const RUNS = Number(process.env.RUNS ?? 5);
const work = mkdtempSync(join(tmpdir(), "vantrel-bench-"));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))];



async function startOnce(command, args, env) {
  const start = performance.now();
  const child = spawn(command, args, { env, stdio: ["ignore", "ignore", "pipe"] });
  const loaded = await new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`no load mark from ${command}`)), 30000);
    child.stderr.on("data", (chunk) => {
      text += chunk;
      if (text.includes("load-finished")) {
        clearTimeout(timer);
        resolve(performance.now() - start);
      }
    });
  });
  await sleep(2000);
  const pss = pssKiB(descendants(child.pid));
  child.kill("SIGTERM");
  await new Promise((r) => child.once("exit", r));
  return { loaded, pss };
}

async function startupBench() {
  const programs = [
    ["minimal WebKitGTK window", minimal, [webDist]],
    ["vantrel", binary, []],
  ];
  const loads = Object.fromEntries(programs.map(([name]) => [name, []]));
  const pss = Object.fromEntries(programs.map(([name]) => [name, []]));
  // Alternate the two programs so that a change in the machine's load hits both alike.
  for (let i = 0; i < RUNS; i++) {
    for (const [name, command, args] of programs) {
      const data = mkdtempSync(join(work, "data-"));
      const env = { ...process.env, XDG_DATA_HOME: data, VANTREL_TEST_LOAD_MARK: "1", VANTREL_BRIDGE_PORTS: "0" };
      const run = await startOnce(command, args, env);
      loads[name].push(run.loaded);
      pss[name].push(run.pss);
    }
  }
  for (const [name] of programs) {
    console.log(`${name}: start-up to load ${median(loads[name]).toFixed(0)} ms (median of ${RUNS}), ` +
      `PSS with web processes ${(median(pss[name]) / 1024).toFixed(1)} MiB`);
  }
  const ratio = (values) => median(values.vantrel) / median(values["minimal WebKitGTK window"]);
  console.log(`ratio: start-up ${ratio(loads).toFixed(2)}x, memory ${ratio(pss).toFixed(2)}x`);
}

async function windowBench() {
  const dialogs = join(work, "dialogs.txt");
  writeFileSync(dialogs, "");
  const env = {
    ...process.env,
    XDG_DATA_HOME: join(work, "window-data"),
    VANTREL_TEST_DIALOGS: dialogs,
    VANTREL_BRIDGE_PORTS: "0",
  };
  const driver = await startDriver(env);
  try {
    await driver.newSession(binary, ["--automation"]);
    await driver.setTimeouts({ script: 120000 });
    await driver.waitFor("return document.readyState === 'complete' && !!window.__VANTREL_IPC__");
    let dialogLines = "";
    const importFile = async (path) => {
      dialogLines += JSON.stringify(path) + "\n";
      writeFileSync(dialogs, dialogLines);
      const reply = await driver.invoke("vantrel", { op: "import", args: {} });
      if (!reply.ok) throw new Error(reply.error);
      return reply.value.mediaLocalPath;
    };

    // 2. read_media of 50 MiB.
    const fifty = join(work, "fifty.mp4");
    writeFileSync(fifty, Buffer.alloc(50 * 1024 * 1024, 7));
    const managed50 = await importFile(fifty);
    const ipcTimes = [];
    for (let i = 0; i < RUNS; i++) {
      const ms = await driver.executeAsync(`const [path, done] = arguments;
        const start = performance.now();
        window.__VANTREL_IPC__.invoke("read_media", { path }).then(
          (bytes) => done(bytes.byteLength === 52428800 ? performance.now() - start : -1),
          (error) => done(String(error)));`, [managed50]);
      if (typeof ms !== "number" || ms < 0) throw new Error(`read_media failed: ${ms}`);
      ipcTimes.push(ms);
    }
    const directTimes = [];
    for (let i = 0; i < RUNS; i++) {
      const start = performance.now();
      readFileSync(managed50);
      directTimes.push(performance.now() - start);
    }
    console.log(`read_media 50 MiB through the page: ${median(ipcTimes).toFixed(1)} ms (median); ` +
      `direct read: ${median(directTimes).toFixed(1)} ms; ratio ${(median(ipcTimes) / median(directTimes)).toFixed(1)}x`);

    // 3. A 200 MiB MP4 from the local-asset server.
    const big = join(work, "big.mp4");
    execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
      "-i", "testsrc2=size=1280x720:rate=30:duration=60", "-c:v", "libx264", "-preset", "ultrafast",
      "-b:v", "28M", "-minrate", "28M", "-maxrate", "28M", "-bufsize", "8M", "-x264-params", "nal-hrd=cbr",
      "-pix_fmt", "yuv420p", "-movflags", "+faststart", big]);
    const bigSize = readFileSync(big).length;
    const managedBig = await importFile(big);
    await driver.invoke("vantrel", { op: "snapshot", args: {} });
    const url = await driver.execute("return window.__VANTREL_IPC__.assetUrl(arguments[0]);", [managedBig]);

    const throughput = [];
    for (let i = 0; i < 3; i++) {
      const start = performance.now();
      const response = await fetch(url);
      const body = await response.arrayBuffer();
      if (body.byteLength !== bigSize) throw new Error("short body");
      throughput.push(bigSize / 1048576 / ((performance.now() - start) / 1000));
    }
    const start = performance.now();
    readFileSync(managedBig);
    const directRate = bigSize / 1048576 / ((performance.now() - start) / 1000);
    console.log(`local-asset GET of ${(bigSize / 1048576).toFixed(0)} MiB: ${median(throughput).toFixed(0)} MiB/s ` +
      `(direct read ${directRate.toFixed(0)} MiB/s)`);

    const rangeTimes = [];
    for (let i = 0; i < 50; i++) {
      const offset = Math.floor(Math.random() * (bigSize - 65536));
      const t = performance.now();
      const response = await fetch(url, { headers: { Range: `bytes=${offset}-${offset + 65535}` } });
      await response.arrayBuffer();
      if (response.status !== 206) throw new Error(`range status ${response.status}`);
      rangeTimes.push(performance.now() - t);
    }
    console.log(`64 KiB range request at a random offset: p50 ${percentile(rangeTimes, 0.5).toFixed(2)} ms, ` +
      `p95 ${percentile(rangeTimes, 0.95).toFixed(2)} ms`);

    const seeks = await driver.executeAsync(`const [src, done] = arguments;
      const video = document.createElement("video");
      video.muted = true;
      document.body.appendChild(video);
      const times = [];
      const targets = [31.5, 5.2, 55.1, 18.7, 42.3, 2.9, 49.8, 12.4, 36.6, 27.0];
      const next = () => {
        if (times.length === targets.length) return done(times);
        const t = performance.now();
        video.addEventListener("seeked", () => { times.push(performance.now() - t); next(); }, { once: true });
        video.currentTime = targets[times.length];
      };
      video.addEventListener("error", () => done("error " + (video.error && video.error.code)), { once: true });
      video.addEventListener("loadedmetadata", next, { once: true });
      video.src = src;`, [url]);
    if (!Array.isArray(seeks)) throw new Error(`video: ${seeks}`);
    console.log(`<video> seek in the 200 MiB MP4: p50 ${percentile(seeks, 0.5).toFixed(0)} ms, ` +
      `max ${Math.max(...seeks).toFixed(0)} ms (10 seeks)`);
  } finally {
    await driver.deleteSession().catch(() => {});
    driver.stop();
  }
}

try {
  await startupBench();
  await windowBench();
} finally {
  rmSync(work, { recursive: true, force: true });
}
