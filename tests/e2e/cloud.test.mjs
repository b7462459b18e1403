// Cloud work in the real window against the loopback stand-in of the control
// plane (tests/fakes/control_plane.mjs): a queued transcription job of an
// imported clip with sound is resumed by the page's own poll, its audio is
// uploaded directly with exactly the signed headers, and a machine transcript
// appears; the stand-in checks every request as the real service would.
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/cloud.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { appendFileSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { randomUUID } from "node:crypto";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startDriver } from "./webdriver.mjs";

const binary = process.env.VANTREL_BINARY;
if (!binary) throw new Error("VANTREL_BINARY must name the test build's program");

const here = dirname(fileURLToPath(import.meta.url));
const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-cloud-"));
const dialogs = join(work, "dialogs.txt");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let plane;
let planeBase;
let driver;

async function startPlane() {
  plane = spawn(process.execPath, [join(here, "..", "fakes", "control_plane.mjs"), "--idle-ms", "300000"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const port = await new Promise((resolve, reject) => {
    plane.stdout.once("data", (chunk) => resolve(Number(String(chunk).trim().split(" ")[1])));
    plane.once("exit", (code) => reject(new Error(`control plane exited with ${code}`)));
  });
  planeBase = `http://127.0.0.1:${port}`;
}

async function planeRequests() {
  return (await fetch(`${planeBase}/__requests`)).json();
}

const op = async (name, args = {}) => {
  const reply = await driver.invoke("vantrel", { op: name, args });
  assert.equal(reply.ok, true, `${name}: ${reply.error}`);
  return reply.value;
};

before(async () => {
  await startPlane();
  writeFileSync(dialogs, "");
  driver = await startDriver({
    ...process.env,
    XDG_DATA_HOME: join(work, "data"),
    VANTREL_TEST_DIALOGS: dialogs,
    VANTREL_BRIDGE_PORTS: "0",
    VANTREL_TEST_CONTROL_PLANE_ORIGIN: planeBase,
    VANTREL_TEST_OBJECT_STORAGE_ORIGIN: planeBase,
  });
  await driver.newSession(binary, ["--automation"]);
  await driver.setTimeouts({ script: 30000 });
  await driver.waitFor("return document.readyState === 'complete' && !!window.__VANTREL_IPC__");
});

after(async () => {
  try {
    await driver?.deleteSession();
  } catch {
    // The window may already be gone.
  }
  driver?.stop();
  plane?.kill();
  rmSync(work, { recursive: true, force: true });
});

describe("cloud transcription", () => {
  it("the page talks to the control plane the window names", async () => {
    assert.equal(await driver.execute("return window.__VANTREL_IPC__.controlPlaneBase;"), planeBase);
  });

  it("a queued job is resumed by the poll: prepare, signed upload, submit, held, committed", async () => {
    const clip = join(work, "speech.mp4");
    execFileSync("ffmpeg", [
      "-hide_banner", "-loglevel", "error", "-y",
      "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=3",
      "-f", "lavfi", "-i", "sine=frequency=300:duration=3",
      "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip,
    ]);
    appendFileSync(dialogs, `${JSON.stringify(clip)}\n`);
    const asset = await op("import");
    const key = randomUUID();
    await op("job", { key, assetId: asset.id, type: "asr_cloud", status: "queued", checkpoint: {} });

    let versions = [];
    for (let i = 0; i < 120 && versions.length === 0; i += 1) {
      await sleep(500);
      versions = (await op("detail", { assetId: asset.id })).versions;
    }
    assert.equal(versions.length, 1, "no transcript after 60 s");
    assert.equal(versions[0].kind, "machine_raw");
    assert.equal(versions[0].engineName, "paraformer_v2");
    assert.equal(versions[0].fullText, "大家好\n今天聊聊火锅");

    const log = await planeRequests();
    const refused = log.filter((entry) => entry.status >= 400);
    assert.deepEqual(refused, [], JSON.stringify(refused));
    // The poll also asks for fresh capture rules; the transcription starts with prepare.
    const paths = log.map((entry) => `${entry.method} ${entry.path.split("?")[0]}`).filter((p) => !p.endsWith("/rules/latest"));
    assert.equal(paths[0], "POST /v1/asr/prepare");
    assert.ok(paths.some((path) => path.startsWith("PUT /oss/")), paths.join(", "));
    assert.ok(paths.includes("POST /v1/asr/submit"));
    const prepare = log.find((entry) => entry.path === "/v1/asr/prepare");
    assert.equal(prepare.json.idempotencyKey, key);
    assert.equal(prepare.headers["idempotency-key"], key);
    assert.equal(prepare.json.isPublicWork, false);
    const put = log.find((entry) => entry.method === "PUT");
    assert.deepEqual(Object.keys(put.headers).sort(), ["content-length", "host"]);
    assert.equal(put.bodySha256, prepare.json.audioSha256);

    const { jobs } = await op("snapshot");
    assert.equal(jobs.find((job) => job.key === key).status, "completed");
  });
});
