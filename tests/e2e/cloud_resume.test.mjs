// A transcription cut short after its upload: the program is killed while the
// control plane holds the submit, started again on the same library, and the
// job resumes from its stored checkpoint: submitted again under the same key,
// with neither a second prepare nor a second upload.
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/cloud_resume.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { killProgram, makeClip, openProgram, startPlane, until } from "./cloud_support.mjs";

const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-cloud-resume-"));
const dialogs = join(work, "dialogs.txt");
const dataHome = join(work, "data");
let plane;
let program;

const jobRequests = async (key) =>
  (await plane.requests()).filter(
    (entry) => entry.json?.idempotencyKey === key || (entry.method === "PUT" && entry.path.includes(key)),
  );

before(async () => {
  plane = await startPlane();
  writeFileSync(dialogs, "");
  program = await openProgram({ plane, dataHome, dialogs });
});

after(async () => {
  await program?.close();
  plane?.stop();
  rmSync(work, { recursive: true, force: true });
});

describe("an interrupted transcription", () => {
  it("resumes after a restart from its checkpoint without a second upload", async () => {
    const clip = join(work, "speech.mp4");
    makeClip(clip);
    writeFileSync(dialogs, `${JSON.stringify(clip)}\n`);
    const asset = await program.op("import");
    // The first submit is held far longer than the test waits.
    await plane.scenario({ overrides: [{ endpoint: "asr/submit", delayMs: 120000, count: 1 }] });
    const key = randomUUID();
    await program.op("job", { key, assetId: asset.id, type: "asr_cloud", status: "queued", checkpoint: {} });

    await until(async () => (await jobRequests(key)).some((entry) => entry.path === "/v1/asr/submit"), "the submit");
    const uploaded = (await program.op("snapshot")).jobs.find((job) => job.key === key);
    assert.equal(uploaded.status, "running");
    assert.equal(uploaded.checkpoint.upload.uploaded, true);

    await killProgram(program.driver);
    program = await openProgram({ plane, dataHome, dialogs });

    const versions = await until(async () => {
      const found = (await program.op("detail", { assetId: asset.id })).versions;
      return found.length > 0 ? found : null;
    }, "the transcript after the restart");
    assert.equal(versions[0].engineName, "paraformer_v2");
    assert.equal(versions[0].fullText, "大家好\n今天聊聊火锅");

    const log = await jobRequests(key);
    const count = (what) => log.filter((entry) => `${entry.method} ${entry.path.split("?")[0]}`.startsWith(what)).length;
    assert.equal(count("POST /v1/asr/prepare"), 1);
    assert.equal(count("PUT /oss/"), 1);
    assert.equal(count("POST /v1/asr/submit"), 2);
    const submits = log.filter((entry) => entry.path === "/v1/asr/submit");
    assert.deepEqual(submits[1].json, submits[0].json);
    assert.equal((await program.op("snapshot")).jobs.find((job) => job.key === key).status, "completed");
  });
});
