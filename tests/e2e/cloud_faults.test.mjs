// Cloud jobs that always come to an end, in the real window against the
// stand-in scripted to fail: queued jobs resumed by the poll one at a time;
// a stored upload whose control-plane job is gone and a key taken by other
// audio both end in a transcript; a receipt with broken times is stored
// whole; the same failure three times in a row ends the job, shown to the
// user, and the next click starts a new job; a slow upload finishes. Object
// storage answers on an origin of its own, with signed, expiring links.
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/cloud_faults.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomUUID } from "node:crypto";
import { appendFileSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { byLabel, byText, click, makeClip, openProgram, put, startPlane, until } from "./cloud_support.mjs";

const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-cloud-faults-"));
const dialogs = join(work, "dialogs.txt");
const DEFAULT_SEGMENTS = [
  { seq: 0, startMs: 0, endMs: 1800, speaker: null, text: "大家好" },
  { seq: 1, startMs: 1800, endMs: 3600, speaker: null, text: "今天聊聊火锅" },
];

let plane;
let program;
let op;

before(async () => {
  plane = await startPlane();
  writeFileSync(dialogs, "");
  program = await openProgram({ plane, dataHome: join(work, "data"), dialogs });
  op = program.op;
});

after(async () => {
  await program?.close();
  plane?.stop();
  rmSync(work, { recursive: true, force: true });
});

async function importClip(name, options) {
  const clip = join(work, `${name}.mp4`);
  makeClip(clip, options);
  appendFileSync(dialogs, `${JSON.stringify(clip)}\n`);
  return op("import");
}

const jobOf = async (key) => (await op("snapshot")).jobs.find((job) => job.key === key);
const versionsOf = (asset) =>
  until(
    async () => {
      const found = (await op("detail", { assetId: asset.id })).versions;
      return found.length > 0 ? found : null;
    },
    "a transcript",
    120000,
  );

// The stand-in's log entries of one job: its control-plane requests (under
// its key or a key derived from it), its uploads and its polls.
const belongsTo = (log, key) => {
  const jobIds = new Set(
    log.filter((e) => String(e.json?.idempotencyKey ?? "").startsWith(key) && e.json.jobId).map((e) => e.json.jobId),
  );
  return (e) =>
    String(e.json?.idempotencyKey ?? "").startsWith(key) ||
    (e.origin === "storage" && e.path.includes(key)) ||
    [...jobIds].some((id) => e.path === `/v1/asr/jobs/${id}`);
};
async function requestsOf(key) {
  const log = await plane.requests();
  return log.filter(belongsTo(log, key));
}
const line = (e) => `${e.method} ${e.path.split("?")[0]} ${e.status}`;

async function openEditor(asset) {
  await click(program.driver, byText(".rail nav button", "爆款选品台"));
  await click(program.driver, byLabel(`打开 ${asset.title}`));
}

// What the stand-in received for cloud work (the poll's rules requests aside).
const activity = async () => (await plane.requests()).filter((e) => !e.path.startsWith("/v1/rules/")).length;

// Clicks the editor's transcribe button and waits for that run to end: it
// has sent a request (every run does, after storing its job as running) and
// its job is completed, or has failed or is queued again with the button
// back. Resolves to the job.
// The run's job once the run has ended; `settled` names the status the run is
// expected to leave when the job passes through another on its way (a third
// failure is stored as queued, then as failed).
async function clickTranscribe(asset, settled = null) {
  const sent = await activity();
  await click(program.driver, byText(".editor button.primary", "开始转写"));
  return until(async () => {
    if ((await activity()) === sent) return null;
    const latest = (await op("snapshot")).jobs.filter((job) => job.assetId === asset.id).at(-1);
    if (!latest || latest.status === "running") return null;
    if (settled && latest.status !== settled) return null;
    if (latest.status === "completed") return latest;
    const back = await program.driver.execute(`return ${byText(".editor button.primary", "开始转写")} !== undefined;`);
    return back ? latest : null;
  }, "the transcription run to end");
}

// The toasts of the run about to start only: the page's record of those seen
// so far is emptied.
const forgetToasts = async () => {
  await program.driver.watchToasts();
  await program.driver.execute("window.__seenToasts.splice(0); return true;");
};

describe("cloud jobs that always come to an end", () => {
  it("the poll resumes queued jobs one at a time", async () => {
    const keys = [];
    for (const name of ["queue-a", "queue-b", "queue-c"]) {
      const asset = await importClip(name, { seconds: 2 });
      const key = randomUUID();
      await op("job", { key, assetId: asset.id, type: "asr_cloud", status: "queued", checkpoint: {} });
      keys.push({ key, asset });
    }
    for (const { asset } of keys) await versionsOf(asset);

    // Each job's requests, from its prepare to its last poll, lie between the
    // previous job's last request and the next one's first.
    const log = await plane.requests();
    const spans = [];
    for (const { key } of keys) {
      const own = belongsTo(log, key);
      const indices = log.flatMap((e, i) => (own(e) ? [i] : []));
      assert.ok(indices.length >= 4, log.filter(own).map(line).join(" | "));
      spans.push([indices[0], indices.at(-1)]);
    }
    spans.sort((a, b) => a[0] - b[0]);
    for (let i = 1; i < spans.length; i += 1) {
      assert.ok(spans[i][0] > spans[i - 1][1], `jobs overlapped: ${JSON.stringify(spans)}`);
    }
    for (const { key } of keys) assert.equal((await jobOf(key)).status, "completed");
  });

  it("a stored upload whose control-plane job is gone is prepared and uploaded again under the same key", async () => {
    const asset = await importClip("gone");
    await openEditor(asset);
    // The first run uploads, then its submit fails: the job waits, uploaded.
    await plane.scenario({ overrides: [{ endpoint: "asr/submit", status: 500, body: { error: "服务繁忙" } }] });
    const first = await clickTranscribe(asset);
    assert.equal(first.status, "queued");
    assert.equal(first.checkpoint.upload.uploaded, true);
    // The service forgets the job (it expired): every submit of it answers 404.
    await plane.expire(first.key);

    await clickTranscribe(asset);
    const versions = await versionsOf(asset);
    assert.equal(versions[0].fullText, "大家好\n今天聊聊火锅");
    assert.deepEqual((await requestsOf(first.key)).map(line), [
      "POST /v1/asr/prepare 200",
      `PUT /oss/audio/${first.key}.m4a 200`,
      "POST /v1/asr/submit 500",
      "POST /v1/asr/submit 404",
      "POST /v1/asr/prepare 200",
      `PUT /oss/audio/${first.key}.m4a 200`,
      "POST /v1/asr/submit 200",
      `GET /v1/asr/jobs/${(await jobOf(first.key)).checkpoint.upload.jobId} 200`,
    ]);
    const job = await jobOf(first.key);
    assert.equal(job.status, "completed");
    assert.notEqual(job.checkpoint.upload.jobId, first.checkpoint.upload.jobId);
  });

  it("a key the service knows with other audio goes on under a key derived from the new audio", async () => {
    const asset = await importClip("changed");
    const key = randomUUID();
    // The key was prepared before for audio that has since been extracted anew.
    const earlier = {
      idempotencyKey: key, audioSha256: "0".repeat(64), fileSizeBytes: 1000, estimatedDurationSec: 3,
      isPublicWork: false, platform: "local", workId: asset.workId, engine: "paraformer_v2", language: "zh",
    };
    const prepared = await (await fetch(`${plane.base}/v1/asr/prepare`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "Idempotency-Key": key },
      body: JSON.stringify(earlier),
    })).json();
    await op("job", {
      key, assetId: asset.id, type: "asr_cloud", status: "queued",
      checkpoint: { upload: { jobId: prepared.jobId, objectKey: prepared.ossObjectKey, uploaded: false } },
    });
    const versions = await versionsOf(asset);
    assert.equal(versions[0].fullText, "大家好\n今天聊聊火锅");

    const job = await jobOf(key);
    assert.equal(job.status, "completed");
    const derived = job.checkpoint.upload.idempotencyKey;
    assert.match(derived, new RegExp(`^${key}-[0-9a-f]{16}$`));
    const own = (await requestsOf(key)).slice(1); // after the test's own prepare
    assert.deepEqual(own.map(line), [
      "POST /v1/asr/prepare 409",
      "POST /v1/asr/prepare 200",
      `PUT /oss/audio/${derived}.m4a 200`,
      "POST /v1/asr/submit 200",
      `GET /v1/asr/jobs/${job.checkpoint.upload.jobId} 200`,
    ]);
    assert.equal(own[1].json.idempotencyKey, derived);
    assert.equal(derived.slice(key.length + 1), own[1].json.audioSha256.slice(0, 16));
    assert.equal(own[3].json.idempotencyKey, derived);
  });

  it("a receipt with fractional, reversed and repeated times is stored whole", async () => {
    await plane.scenario({
      asr: {
        segments: [
          { seq: 1, startMs: 0.4, endMs: 1799.6, speaker: null, text: "大家好" },
          { seq: 1, startMs: 3600, endMs: 1800, speaker: null, text: "今天聊聊火锅" },
          { seq: 2, startMs: 3600.5, endMs: 4200.25, speaker: "主播", text: "开吃" },
        ],
      },
    });
    try {
      const asset = await importClip("receipt");
      const key = randomUUID();
      await op("job", { key, assetId: asset.id, type: "asr_cloud", status: "queued", checkpoint: {} });
      const [version] = await versionsOf(asset);
      assert.deepEqual(
        version.segments.map((s) => [s.seq, s.startMs, s.endMs, s.speaker, s.text]),
        [
          [0, 0, 1800, null, "大家好"],
          [1, 3600, 3600, null, "今天聊聊火锅"],
          [2, 3601, 4200, "主播", "开吃"],
        ],
      );
      assert.equal((await jobOf(key)).status, "completed");
    } finally {
      await plane.scenario({ asr: { segments: DEFAULT_SEGMENTS } });
    }
  });

  it("the same failure three times ends the job with its error shown; the next click starts a new job", async () => {
    const asset = await importClip("expired");
    await openEditor(asset);
    // Object storage refuses every link as expired.
    await plane.scenario({ asr: { uploadLinkTtlSec: -60 } });
    const runs = [];
    try {
      for (let i = 0; i < 3; i += 1) {
        if (i === 2) await forgetToasts();
        const job = await clickTranscribe(asset, i === 2 ? "failed" : null);
        runs.push([job.key, job.status, job.checkpoint.upload?.uploaded]);
      }
      const shown = await program.driver.toast("音频直传失败 403");
      assert.match(shown, /音频直传失败 403/);
    } finally {
      await plane.scenario({ asr: { uploadLinkTtlSec: 900 } });
    }
    const key = runs[0][0];
    assert.deepEqual(runs, [
      [key, "queued", false],
      [key, "queued", false],
      [key, "failed", false],
    ]);
    const refused = (await requestsOf(key)).filter((e) => e.origin === "storage");
    assert.deepEqual(refused.map((e) => [e.status, e.refusal]), Array(3).fill([403, "upload link expired"]));

    const next = await clickTranscribe(asset);
    assert.notEqual(next.key, key);
    assert.equal(next.status, "completed");
    assert.equal((await jobOf(key)).status, "failed");
  });

  it("a slow upload finishes", async () => {
    // About two and a half seconds for the clip's audio.
    const asset = await importClip("slow", { seconds: 4 });
    const key = randomUUID();
    await plane.scenario({ asr: { uploadBytesPerSec: 8000 } });
    try {
      await op("job", { key, assetId: asset.id, type: "asr_cloud", status: "queued", checkpoint: {} });
      await versionsOf(asset);
    } finally {
      await plane.scenario({ asr: { uploadBytesPerSec: 0 } });
    }
    const uploads = (await requestsOf(key)).filter((e) => e.origin === "storage");
    assert.equal(uploads.length, 1);
    assert.equal(uploads[0].status, 200);
    assert.ok(uploads[0].readMs >= (uploads[0].bodyLength / 8000) * 1000 - 500, JSON.stringify(uploads[0]));
    assert.equal((await jobOf(key)).status, "completed");
  });

  it("object storage refuses a link that is expired, wrongly signed or used with other headers", async () => {
    const audio = Buffer.from("not really audio");
    const key = randomUUID();
    const body = {
      idempotencyKey: key, audioSha256: createHash("sha256").update(audio).digest("hex"), fileSizeBytes: audio.length,
      estimatedDurationSec: 1, isPublicWork: false, platform: "local", workId: "w", engine: "paraformer_v2", language: "zh",
    };
    const prepare = async (extra = {}) =>
      fetch(`${plane.base}/v1/asr/prepare`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "Idempotency-Key": body.idempotencyKey },
        body: JSON.stringify({ ...body, ...extra }),
      });
    const link = await (await prepare()).json();
    assert.ok(link.ossPutUrl.startsWith(`${plane.storageBase}/oss/`), link.ossPutUrl);
    assert.equal(link.ossRequiredHeaders["Content-Type"], "audio/mpeg");
    const tampered = link.ossPutUrl.replace(/signature=([0-9a-f])/, (_, c) => `signature=${c === "0" ? "1" : "0"}`);
    const cases = [
      ["wrongly signed", tampered, link.ossRequiredHeaders, 403],
      ["on the control plane's origin", link.ossPutUrl.replace(plane.storageBase, plane.base), link.ossRequiredHeaders, 404],
      ["without the signed type", link.ossPutUrl, { "Content-Length": String(audio.length) }, 403],
      ["with an unsigned header", link.ossPutUrl, { ...link.ossRequiredHeaders, "Idempotency-Key": key }, 403],
      ["as signed", link.ossPutUrl, link.ossRequiredHeaders, 200],
    ];
    for (const [what, url, headers, status] of cases) assert.equal(await put(url, headers, audio), status, what);
    // The same key with other content.
    assert.equal((await prepare({ estimatedDurationSec: 2 })).status, 409);
  });
});
