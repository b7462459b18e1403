// Cloud work benchmarks, run by hand under Xvfb against the test build (it
// has the automation and the loopback control plane settings):
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" node bench/cloud_bench.mjs build/test/vantrel
//
// 1. One transcription of a 10-minute clip in the program (queued job taken
//    up by the page's poll: audio extraction, read_media, SHA-256, prepare,
//    direct upload, submit, saveVersion) against the same steps done directly
//    (ffmpeg extraction with the program's arguments, reading the file,
//    hashing, one HTTP PUT of the bytes). The stand-in answers at once: the
//    transcription has no scripted waits, so its time is all the program's.
// 2. read_media of a 50 MiB managed file in the page: the command reply
//    (bytes through the custom scheme) against the link and local-asset
//    fetch the page now uses, and a direct read.
// 3. compress_image_for_ocr (the front end's own module, bundled with the
//    front end's rolldown and run in the page) of a 4000 x 3000 JPEG.
// 4. Six queued transcriptions of 2-minute clips taken up by the poll, the
//    service holding each receipt for three polls (about six seconds): the
//    time from queueing to the last transcript, and how many of them were
//    under way at once (from the stand-in's request log).
//
// Further arguments pick parts: transcription, read_media, compress, queue.
import { execFileSync } from "node:child_process";
import { createHash, randomUUID } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { performance } from "node:perf_hooks";
import { fileURLToPath } from "node:url";
import { openProgram, put, startPlane } from "../tests/e2e/cloud_support.mjs";

const [binary, ...picked] = process.argv.slice(2);
const parts = picked.length > 0 ? new Set(picked) : new Set(["transcription", "read_media", "compress", "queue"]);
if (!binary) {
  console.error("usage: node bench/cloud_bench.mjs <vantrel test build>");
  process.exit(2);
}
process.env.VANTREL_BINARY = binary;
const RUNS = Number(process.env.RUNS ?? 5);
const here = dirname(fileURLToPath(import.meta.url));
const work = mkdtempSync(join(tmpdir(), "vantrel-cloud-bench-"));
const dialogs = join(work, "dialogs.txt");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const range = (values) => `median ${median(values).toFixed(0)} ms (min ${Math.min(...values).toFixed(0)}, max ${Math.max(...values).toFixed(0)}, ${values.length} runs)`;

function ffmpeg(args) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostdin", "-y", ...args]);
}

let dialogLines = "";
async function importFile(op, path) {
  dialogLines += `${JSON.stringify(path)}\n`;
  writeFileSync(dialogs, dialogLines);
  return op("import");
}

// The program: from the job turning "running" to its transcript saved.
async function programTranscription(op, asset) {
  const key = randomUUID();
  await op("job", { key, assetId: asset.id, type: "asr_cloud", status: "queued", checkpoint: {} });
  const status = async () => (await op("snapshot")).jobs.find((job) => job.key === key)?.status;
  const deadline = Date.now() + 60000;
  while ((await status()) === "queued") {
    if (Date.now() > deadline) throw new Error("the poll never took up the job");
    await sleep(20);
  }
  const start = performance.now();
  for (;;) {
    const now = await status();
    if (now === "completed") return performance.now() - start;
    if (now === "failed" || Date.now() > deadline + 120000) throw new Error(`transcription ended ${now}`);
    await sleep(20);
  }
}

// The same steps done directly.
async function directTranscription(plane, clip) {
  const out = join(work, `direct-${randomUUID()}.mp3`);
  const start = performance.now();
  ffmpeg(["-i", clip, "-map", "0:a:0", "-vn", "-ac", "1", "-ar", "16000", "-c:a", "libmp3lame", "-b:a", "32k", "-f", "mp3", out]);
  const bytes = readFileSync(out);
  const sha = createHash("sha256").update(bytes).digest("hex");
  const prepareStart = performance.now();
  const key = randomUUID();
  const prepared = await (await fetch(`${plane.base}/v1/asr/prepare`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "Idempotency-Key": key },
    body: JSON.stringify({ idempotencyKey: key, audioSha256: sha, fileSizeBytes: bytes.length, estimatedDurationSec: 600,
      isPublicWork: false, platform: "local", workId: "bench", engine: "paraformer_v2", language: "zh" }),
  })).json();
  const prepareMs = performance.now() - prepareStart;
  const status = await put(prepared.ossPutUrl, prepared.ossRequiredHeaders, bytes);
  if (status !== 200) throw new Error(`direct PUT answered ${status}`);
  rmSync(out);
  return performance.now() - start - prepareMs;  // the prepare is not one of the steps compared
}

async function transcriptionBench(plane, program) {
  const clip = join(work, "ten-minutes.mp4");
  ffmpeg(["-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=600", "-f", "lavfi", "-i",
    "sine=frequency=300:beep_factor=4:duration=600", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
    "-c:a", "aac", "-b:a", "128k", "-shortest", clip]);
  const programTimes = [];
  const directTimes = [];
  // Alternate the two so that a change in the machine's load hits both alike.
  // Each run imports the clip anew: the program keeps an asset's extracted
  // audio, and a second transcription of the same asset would skip ffmpeg.
  for (let i = 0; i <= RUNS; i++) {
    const asset = await importFile(program.op, clip);
    const p = await programTranscription(program.op, asset);
    await program.op("deleteAsset", { assetId: asset.id });
    const d = await directTranscription(plane, clip);
    if (i === 0) continue;  // warm-up
    programTimes.push(p);
    directTimes.push(d);
  }
  const ratios = programTimes.map((p, i) => p / directTimes[i]);
  console.log(`transcription of a 10-minute clip: program ${range(programTimes)}; direct steps ${range(directTimes)}; ` +
    `ratio median ${median(ratios).toFixed(2)}x`);
}

async function readMediaBench(program) {
  const fifty = join(work, "fifty.mp4");
  writeFileSync(fifty, Buffer.alloc(50 * 1024 * 1024, 7));
  const asset = await importFile(program.op, fifty);
  const path = asset.mediaLocalPath;
  const timeInPage = (script) => program.driver.executeAsync(`const [path, done] = arguments;
    const start = performance.now();
    (${script})(path).then(
      (bytes) => done(bytes.byteLength === 52428800 ? performance.now() - start : "short " + bytes.byteLength),
      (error) => done(String(error)));`, [path]);
  const viaCommand = `(path) => window.__VANTREL_IPC__.invoke("read_media", { path })`;
  const viaLink = `async (path) => {
      const link = await window.__VANTREL_IPC__.invoke("read_media_link", { path });
      const response = await fetch(window.__VANTREL_IPC__.assetUrl(link.path), { cache: "no-store" });
      return response.arrayBuffer();
    }`;
  const times = { command: [], link: [], direct: [] };
  for (let i = 0; i <= RUNS; i++) {
    const c = await timeInPage(viaCommand);
    const l = await timeInPage(viaLink);
    if (typeof c !== "number" || typeof l !== "number") throw new Error(`read_media failed: ${c} / ${l}`);
    const start = performance.now();
    readFileSync(path);
    const d = performance.now() - start;
    if (i === 0) continue;
    times.command.push(c);
    times.link.push(l);
    times.direct.push(d);
  }
  const m = Object.fromEntries(Object.entries(times).map(([k, v]) => [k, median(v)]));
  console.log(`read_media of 50 MiB in the page: command reply ${m.command.toFixed(0)} ms (${(m.command / m.direct).toFixed(1)}x), ` +
    `link + local-asset fetch ${m.link.toFixed(0)} ms (${(m.link / m.direct).toFixed(1)}x); direct read ${m.direct.toFixed(1)} ms`);
}

async function compressBench(program) {
  const picture = join(work, "photo.jpg");
  // A detailed, noisy picture compresses about as badly as a photo.
  ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=4000x3000:rate=1", "-vf", "noise=alls=12:allf=t", "-frames:v", "1",
    "-q:v", "3", picture]);
  const asset = await importFile(program.op, picture);
  const rolldown = join(here, "..", "web", "node_modules", ".bin", "rolldown");
  const bundle = execFileSync(rolldown, [join(here, "..", "web", "src", "cloud", "compress.ts"), "--format", "iife",
    "--name", "__benchCompress"]).toString();
  const path = asset.mediaLocalPath ?? asset.localImages?.[0];
  // The bundle goes into the script itself: the page's policy allows no eval.
  const times = await program.driver.executeAsync(`${bundle}
    const [path, runs, done] = arguments;
    (async () => {
      const link = await window.__VANTREL_IPC__.invoke("read_media_link", { path });
      const bytes = await (await fetch(window.__VANTREL_IPC__.assetUrl(link.path))).arrayBuffer();
      const times = [];
      let size = 0;
      for (let i = 0; i <= runs; i++) {
        const start = performance.now();
        const url = await __benchCompress.compress_image_for_ocr(bytes);
        if (i > 0) times.push(performance.now() - start);
        size = atob(url.slice(url.indexOf(",") + 1)).length;
      }
      return { times, size };
    })().then(done, (error) => done(String(error)));`, [path, RUNS]);
  if (!times?.times) throw new Error(`compress failed: ${JSON.stringify(times)}`);
  console.log(`compress_image_for_ocr of a 4000 x 3000 JPEG (${(readFileSync(picture).length / 1048576).toFixed(1)} MiB) ` +
    `in WebKit: ${range(times.times)}; result ${(times.size / 1024).toFixed(0)} KiB`);
}

async function queueBench(plane, program) {
  const clip = join(work, "two-minutes.mp4");
  ffmpeg(["-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=120", "-f", "lavfi", "-i",
    "sine=frequency=300:beep_factor=4:duration=120", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
    "-c:a", "aac", "-b:a", "128k", "-shortest", clip]);
  await plane.scenario({ asr: { heldPolls: 3 } });
  const keys = [];
  for (let i = 0; i < 6; i++) {
    const asset = await importFile(program.op, clip);
    const key = randomUUID();
    keys.push(key);
    await program.op("job", { key, assetId: asset.id, type: "asr_cloud", status: "queued", checkpoint: {} });
  }
  const start = performance.now();
  for (;;) {
    const jobs = (await program.op("snapshot")).jobs.filter((job) => keys.includes(job.key));
    if (jobs.every((job) => job.status === "completed")) break;
    if (jobs.some((job) => job.status === "failed")) throw new Error("a queued transcription failed");
    await sleep(100);
  }
  const total = performance.now() - start;
  await plane.scenario({ asr: { heldPolls: 0 } });
  // Each job's span in the log: from its prepare to its last poll.
  const log = await plane.requests();
  const spans = keys.map((key) => {
    const jobIds = new Set(log.filter((e) => e.json?.idempotencyKey === key && e.json.jobId).map((e) => e.json.jobId));
    const own = log.flatMap((e, i) =>
      e.json?.idempotencyKey === key || (e.origin === "storage" && e.path.includes(key)) ||
      [...jobIds].some((id) => e.path === `/v1/asr/jobs/${id}`) ? [i] : []);
    return [Math.min(...own), Math.max(...own)];
  });
  const overlap = Math.max(...spans.map(([a, b]) => spans.filter(([c, d]) => c <= b && d >= a).length));
  console.log(`six queued transcriptions of 2-minute clips: ${(total / 1000).toFixed(1)} s to the last transcript; ` +
    `at most ${overlap} under way at once`);
}

const plane = await startPlane();
await plane.scenario({ asr: { heldPolls: 0 }, ocr: { pending: 0 } });
writeFileSync(dialogs, "");
const program = await openProgram({ plane, dataHome: join(work, "data"), dialogs });
await program.driver.setTimeouts({ script: 300000 });
try {
  if (parts.has("transcription")) await transcriptionBench(plane, program);
  if (parts.has("read_media")) await readMediaBench(program);
  if (parts.has("compress")) await compressBench(program);
  if (parts.has("queue")) await queueBench(plane, program);
} finally {
  await program.close();
  plane.stop();
  rmSync(work, { recursive: true, force: true });
}
