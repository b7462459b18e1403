// Cloud work in the real window against the loopback stand-in of the control
// plane (tests/fakes/control_plane.mjs). A clip with speech-like sound,
// transcribed from the editor's button, is uploaded directly to object
// storage (an origin of its own) with exactly the signed headers, its type
// among them, submitted, held once and committed; a clip without an audio
// stream, whose queued job the page's poll resumes, falls back to text
// recognition of its key frames, sent as the JPEGs that WebKit's canvas made;
// an upload contract that asks for an authorization header is refused before
// anything is uploaded. The stand-in checks every request as the real service
// would.
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/cloud.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { appendFileSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { randomUUID } from "node:crypto";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { byLabel, byText, click, makeClip, openProgram, startPlane, until } from "./cloud_support.mjs";

const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-cloud-"));
const dialogs = join(work, "dialogs.txt");

let plane;
let planeBase;
let driver;
let program;
let op;

const planeRequests = () => plane.requests();

before(async () => {
  plane = await startPlane();
  planeBase = plane.base;
  writeFileSync(dialogs, "");
  program = await openProgram({ plane, dataHome: join(work, "data"), dialogs });
  driver = program.driver;
  op = program.op;
});

after(async () => {
  await program?.close();
  plane?.stop();
  rmSync(work, { recursive: true, force: true });
});

// Imports `clip` through the scripted file dialog and queues a transcription
// job for it, which the page's poll then resumes; resolves to the job's key
// and the first transcript version.
async function transcribeQueued(clip) {
  appendFileSync(dialogs, `${JSON.stringify(clip)}\n`);
  const asset = await op("import");
  const key = randomUUID();
  await op("job", { key, assetId: asset.id, type: "asr_cloud", status: "queued", checkpoint: {} });
  const versions = await until(async () => {
    const found = (await op("detail", { assetId: asset.id })).versions;
    return found.length > 0 ? found : null;
  }, "a transcript");
  return { asset, key, versions };
}

describe("cloud transcription", () => {
  it("the page talks to the control plane the window names", async () => {
    assert.equal(await driver.execute("return window.__VANTREL_IPC__.controlPlaneBase;"), planeBase);
  });

  it("the editor's transcribe button: prepare, signed upload, submit, held, committed", async () => {
    const clip = join(work, "speech.mp4");
    makeClip(clip);
    appendFileSync(dialogs, `${JSON.stringify(clip)}\n`);
    const asset = await op("import");
    await click(driver, byText(".rail nav button", "爆款选品台"));
    await click(driver, byLabel(`打开 ${asset.title}`));
    await click(driver, byText(".editor button.primary", "开始转写"));
    const versions = await until(async () => {
      const found = (await op("detail", { assetId: asset.id })).versions;
      return found.length > 0 ? found : null;
    }, "a transcript");
    assert.equal(versions.length, 1);
    assert.equal(versions[0].kind, "machine_raw");
    assert.equal(versions[0].engineName, "paraformer_v2");
    assert.equal(versions[0].fullText, "大家好\n今天聊聊火锅");
    // The editor shows it.
    await driver.waitFor("return document.querySelector('.editor .transcript')?.textContent.includes('今天聊聊火锅');", 30000);

    const log = await planeRequests();
    const refused = log.filter((entry) => entry.status >= 400);
    assert.deepEqual(refused, [], JSON.stringify(refused));
    // Nothing the page sends carries credentials.
    for (const entry of log) {
      for (const name of ["authorization", "cookie", "proxy-authorization"]) assert.equal(entry.headers[name], undefined);
    }
    // The poll also asks for fresh capture rules; the transcription starts with prepare.
    const paths = log.map((entry) => `${entry.method} ${entry.path.split("?")[0]}`).filter((p) => !p.endsWith("/rules/latest"));
    const prepare = log.find((entry) => entry.path === "/v1/asr/prepare");
    const [{ jobId }] = log.filter((entry) => entry.path === "/v1/asr/submit").map((entry) => entry.json);
    assert.deepEqual(paths, [
      "POST /v1/asr/prepare",
      `PUT /oss/audio/${prepare.json.idempotencyKey}.m4a`,
      "POST /v1/asr/submit",
      `GET /v1/asr/jobs/${jobId}`,
    ]);
    assert.equal(prepare.headers["idempotency-key"], prepare.json.idempotencyKey);
    assert.equal(prepare.json.isPublicWork, false);
    const put = log.find((entry) => entry.method === "PUT");
    assert.equal(put.origin, "storage");
    assert.equal(put.headers.host, new URL(plane.storageBase).host);
    assert.deepEqual(Object.keys(put.headers).sort(), ["content-length", "content-type", "host"]);
    assert.equal(put.headers["content-type"], "audio/mpeg");
    assert.equal(put.bodySha256, prepare.json.audioSha256);

    const { jobs } = await op("snapshot");
    const job = jobs.find((entry) => entry.key === prepare.json.idempotencyKey);
    assert.equal(job.status, "completed");
    assert.deepEqual(job.checkpoint.upload, { jobId, objectKey: `audio/${job.key}.m4a`, uploaded: true });
  });

  it("a clip without an audio stream is read from its key frames as WebKit's JPEGs", async () => {
    const clip = join(work, "silent.mp4");
    makeClip(clip, { seconds: 4, silent: true });
    const { key, versions } = await transcribeQueued(clip);
    assert.equal(versions.length, 1);
    assert.equal(versions[0].kind, "machine_raw");
    assert.equal(versions[0].engineName, "qwen-vl-ocr");

    const log = (await planeRequests()).filter((entry) => String(entry.json?.idempotencyKey ?? "").startsWith(key));
    assert.ok(log.length > 0, "no request of the job");
    // Nothing to upload: no audio, so straight to text recognition.
    assert.deepEqual([...new Set(log.map((entry) => entry.path))], ["/v1/ocr/extract"]);
    assert.deepEqual(log.filter((entry) => entry.status >= 400), []);
    const images = log.filter((entry) => entry.status === 200).flatMap((entry) => entry.json.images);
    assert.ok(images.length >= 1);
    const lines = [];
    images.forEach((image, i) => {
      assert.equal(image.frameIndex, i);
      const prefix = "data:image/jpeg;base64,";
      assert.ok(image.dataUrl.startsWith(prefix));
      const jpeg = Buffer.from(image.dataUrl.slice(prefix.length), "base64");
      // A whole JPEG from the canvas: start and end of image markers.
      assert.deepEqual([...jpeg.subarray(0, 2), ...jpeg.subarray(-2)], [0xff, 0xd8, 0xff, 0xd9]);
      lines.push(`画面文字${i}`);
    });
    assert.equal(versions[0].fullText, lines.join("\n"));
    assert.equal(versions[0].segments.length, images.length);

    const { jobs } = await op("snapshot");
    const job = jobs.find((entry) => entry.key === key);
    assert.equal(job.status, "completed");
    assert.equal(job.checkpoint.ocrReason, "no_audio");
  });

  it("an upload contract asking for an authorization header: nothing is uploaded and the job waits", async () => {
    await plane.scenario({ asr: { requiredHeaders: { Authorization: "Bearer stolen" } } });
    const clip = join(work, "contract.mp4");
    makeClip(clip, { seconds: 2 });
    appendFileSync(dialogs, `${JSON.stringify(clip)}\n`);
    const asset = await op("import");
    const key = randomUUID();
    await op("job", { key, assetId: asset.id, type: "asr_cloud", status: "queued", checkpoint: {} });
    const job = await until(async () => {
      const found = (await op("snapshot")).jobs.find((entry) => entry.key === key);
      return found.status === "queued" && (await planeRequests()).some((entry) => entry.json?.idempotencyKey === key)
        ? found
        : null;
    }, "the job back in the queue");
    // Refused before the checkpoint: nothing stored, nothing uploaded.
    assert.deepEqual(job.checkpoint, {});
    const log = await planeRequests();
    assert.deepEqual(log.filter((entry) => entry.method === "PUT" && entry.path.includes(key)), []);
    assert.deepEqual((await op("detail", { assetId: asset.id })).versions, []);
    await plane.scenario({ asr: { requiredHeaders: { Authorization: null } } });
  });
});
