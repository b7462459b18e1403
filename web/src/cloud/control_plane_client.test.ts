import { describe, expect, it } from "vitest";
import {
  ControlPlaneClient,
  ControlPlaneError,
  upload_timeout_ms,
  type AsrPrepareBody,
  type HttpRequest,
  type HttpResponse,
  type UploadCheckpoint,
} from "./control_plane_client";

const enc = new TextEncoder();
const dec = new TextDecoder();

function reply(status: number, body?: unknown, headers: [string, string][] = []): HttpResponse {
  return { status, headers, body: enc.encode(body === undefined ? "" : JSON.stringify(body)) };
}

/** A scripted transport: each request takes the next answer; every request is logged. */
function scripted(...answers: (HttpResponse | ((r: HttpRequest) => HttpResponse))[]) {
  const log: HttpRequest[] = [];
  const http = async (request: HttpRequest) => {
    log.push(request);
    const next = answers.shift();
    if (!next) throw new Error(`unexpected request ${request.method} ${request.url}`);
    return typeof next === "function" ? next(request) : next;
  };
  return { http, log };
}

function counting_wait() {
  const waits: number[] = [];
  return { waits, wait: async (ms: number) => void waits.push(ms) };
}

const BASE = "https://cp.example/some/path/";
const audio = enc.encode("0123456789");
const prepare: AsrPrepareBody = {
  idempotencyKey: "k1",
  audioSha256: "a".repeat(64),
  fileSizeBytes: audio.length,
  estimatedDurationSec: 1,
  isPublicWork: true,
  platform: "douyin",
  workId: "w",
  engine: "paraformer_v2",
  language: "zh",
};
const prepared = (extra: Record<string, unknown> = {}) =>
  reply(200, {
    jobId: "j/1",
    ossObjectKey: "audio/k1",
    ossPutUrl: "https://oss.example/audio/k1?sig=1",
    ossRequiredHeaders: { "Content-Length": "10", "x-oss-meta": "m" },
    ...extra,
  });
const committed = { ledgerState: "committed", segments: [{ seq: 0, startMs: 0, endMs: 1, speaker: null, text: "好" }] };

describe("ControlPlaneClient base address", () => {
  it.each([
    ["https://cp.example", true],
    ["http://localhost:8080", true],
    ["http://127.0.0.1:9", true],
    ["http://[::1]:9", true],
    ["http://cp.example", false],
    ["https://user@cp.example", false],
    ["https://u:p@cp.example", false],
    ["not a url", false],
  ])("%s accepted: %s", (base, ok) => {
    const make = () => new ControlPlaneClient(base, scripted().http, counting_wait().wait);
    if (ok) expect(make).not.toThrow();
    else expect(make).toThrow("控制面需要 HTTPS 或本机地址");
  });

  it("sends every request to /v1/ on the base host, whatever path the base has", async () => {
    const { http, log } = scripted(reply(200, {}, [["ETag", '"e1"']]));
    await new ControlPlaneClient(BASE, http, counting_wait().wait).rules();
    expect(log[0].url).toBe("https://cp.example/v1/rules/latest");
  });
});

describe("requests and errors", () => {
  it("rules: If-None-Match with a known ETag, nothing on 304, envelope and ETag otherwise", async () => {
    const { http, log } = scripted(reply(304), reply(200, { keyId: "k" }, [["etag", '"e2"']]));
    const client = new ControlPlaneClient(BASE, http, counting_wait().wait);
    expect(await client.rules('"e1"')).toBeNull();
    expect(log[0].headers).toEqual([["If-None-Match", '"e1"']]);
    expect(await client.rules()).toEqual({ envelope: { keyId: "k" }, etag: '"e2"' });
    expect(log[1].headers).toEqual([]);
  });

  it.each([
    [302, undefined, "控制面请求失败 302"],
    [500, { error: "服务繁忙" }, "服务繁忙"],
    [400, "not json", "控制面请求失败 400"],
    // 304 is "unchanged" only for the rules; elsewhere it is a failure.
    [304, undefined, "控制面请求失败 304"],
  ])("status %s fails with ControlPlaneError", async (status, body, message) => {
    const { http } = scripted(reply(status as number, body));
    const error = await new ControlPlaneClient(BASE, http, counting_wait().wait)
      .ocr({ idempotencyKey: "k", isPublicWork: false, images: [] })
      .catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ControlPlaneError);
    expect((error as ControlPlaneError).status).toBe(status);
    expect((error as Error).message).toBe(message);
  });

  it("202 three times then 200: four identical POSTs and three waits of 2000 ms", async () => {
    const { http, log } = scripted(reply(202, {}), reply(202, {}), reply(202, {}), reply(200, { text: "好" }));
    const { wait, waits } = counting_wait();
    const body = { idempotencyKey: "p1", mode: "polish", transcriptText: "x" };
    expect(await new ControlPlaneClient(BASE, http, wait).polish(body)).toEqual({ text: "好" });
    expect(waits).toEqual([2000, 2000, 2000]);
    expect(log).toHaveLength(4);
    for (const request of log) {
      expect(request.method).toBe("POST");
      expect(request.url).toBe("https://cp.example/v1/ai/polish");
      expect(request.headers).toEqual([
        ["Content-Type", "application/json"],
        ["Idempotency-Key", "p1"],
      ]);
      expect(dec.decode(request.body)).toBe(JSON.stringify(body));
      expect(request.timeoutMs).toBe(270_000);
    }
  });

  it("gives up after 301 sends that all answered 202", async () => {
    const { http, log } = scripted(...Array.from({ length: 301 }, () => reply(202, {})));
    const { wait, waits } = counting_wait();
    await expect(
      new ControlPlaneClient(BASE, http, wait).ocr({ idempotencyKey: "o", isPublicWork: true, images: [] }),
    ).rejects.toThrow("云任务仍在处理，可继续查询");
    expect(log).toHaveLength(301);
    expect(waits).toHaveLength(301);
  });
});

describe("asr", () => {
  function run(answers: HttpResponse[], checkpoint: UploadCheckpoint | null = null, now = () => 0) {
    const { http, log } = scripted(...answers);
    const { wait, waits } = counting_wait();
    const stored: (UploadCheckpoint | null)[] = [];
    const client = new ControlPlaneClient(BASE, http, wait, now);
    const result = client.asr(prepare, audio, checkpoint, async (c) => void stored.push(c));
    return { result, log, waits, stored };
  }

  it("prepares, stores the checkpoint before the PUT, uploads with exactly the required headers, submits and polls", async () => {
    const { result, log, waits, stored } = run([
      prepared(),
      reply(200),
      reply(200, { ledgerState: "held" }),
      reply(200, { ledgerState: "held" }),
      reply(200, committed),
    ]);
    expect(await result).toEqual(committed);
    expect(log.map((r) => `${r.method} ${r.url}`)).toEqual([
      "POST https://cp.example/v1/asr/prepare",
      "PUT https://oss.example/audio/k1?sig=1",
      "POST https://cp.example/v1/asr/submit",
      "GET https://cp.example/v1/asr/jobs/j%2F1",
      "GET https://cp.example/v1/asr/jobs/j%2F1",
    ]);
    expect(log[1].headers).toEqual([
      ["Content-Length", "10"],
      ["x-oss-meta", "m"],
    ]);
    expect(log[1].body).toBe(audio);
    expect(log[1].timeoutMs).toBe(upload_timeout_ms(10));
    expect(JSON.parse(dec.decode(log[2].body))).toEqual({ jobId: "j/1", ossObjectKey: "audio/k1", idempotencyKey: "k1" });
    expect(stored).toEqual([
      { jobId: "j/1", objectKey: "audio/k1", uploaded: false },
      { jobId: "j/1", objectKey: "audio/k1", uploaded: true },
    ]);
    expect(waits).toEqual([2000, 2000]);
  });

  it("a receipt from prepare ends the call without upload", async () => {
    const { result, log, stored } = run([reply(200, { receipt: committed })]);
    expect(await result).toEqual(committed);
    expect(log).toHaveLength(1);
    expect(stored).toEqual([]);
  });

  it.each([
    ["lower-case content-length passes", { ossRequiredHeaders: { "content-length": "10" } }, null],
    ["length one byte off", { ossRequiredHeaders: { "Content-Length": "11" } }, "预签名上传契约无效"],
    ["an authorization header", { ossRequiredHeaders: { "Content-Length": "10", authorization: "x" } }, "预签名上传契约无效"],
    ["no object key", { ossObjectKey: undefined }, "预签名上传契约无效"],
    ["an http upload link", { ossPutUrl: "http://oss.example/a" }, "上传地址无效"],
    ["credentials in the link", { ossPutUrl: "https://u:p@oss.example/a" }, "上传地址无效"],
  ])("upload contract: %s", async (_, extra, message) => {
    const answers = [prepared(extra as Record<string, unknown>)];
    if (message === null) answers.push(reply(200), reply(200, committed));
    const { result, stored } = run(answers);
    if (message === null) {
      await expect(result).resolves.toEqual(committed);
    } else {
      await expect(result).rejects.toThrow(message);
      expect(stored).toEqual([]);
    }
  });

  it("409 from storage counts as stored; 403 fails and leaves the checkpoint not uploaded", async () => {
    const ok = run([prepared(), reply(409), reply(200, committed)]);
    await expect(ok.result).resolves.toEqual(committed);
    const refused = run([prepared(), reply(403)]);
    const error = await refused.result.catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ControlPlaneError);
    expect((error as ControlPlaneError).status).toBe(403);
    expect((error as Error).message).toBe("音频直传失败 403");
    expect(refused.stored).toEqual([{ jobId: "j/1", objectKey: "audio/k1", uploaded: false }]);
  });

  it("a checkpoint with the audio uploaded goes straight to submit", async () => {
    const { result, log } = run([reply(200, committed)], { jobId: "j9", objectKey: "o9", uploaded: true });
    await result;
    expect(log.map((r) => r.url)).toEqual(["https://cp.example/v1/asr/submit"]);
    expect(JSON.parse(dec.decode(log[0].body))).toEqual({ jobId: "j9", ossObjectKey: "o9", idempotencyKey: "k1" });
  });

  it.each([
    [0, 240_000],
    [10, 241_000],
    [32_768, 241_000],
    [32_769, 242_000],
    // The largest audio: 1600 s at 32 KiB a second on top of the fixed part.
    [52_428_800, 1_840_000],
  ])("the upload of %s bytes may take %s ms", (bytes, ms) => {
    expect(upload_timeout_ms(bytes)).toBe(ms);
  });

  it("a stored upload whose job is gone (submit 404) is dropped and prepared again under the same key", async () => {
    const { result, log, stored } = run(
      [reply(404, { error: "unknown job" }), prepared(), reply(200), reply(200, committed)],
      { jobId: "gone", objectKey: "audio/old", uploaded: true },
    );
    expect(await result).toEqual(committed);
    expect(log.map((r) => `${r.method} ${new URL(r.url).pathname}`)).toEqual([
      "POST /v1/asr/submit",
      "POST /v1/asr/prepare",
      "PUT /audio/k1",
      "POST /v1/asr/submit",
    ]);
    expect(JSON.parse(dec.decode(log[1].body)).idempotencyKey).toBe("k1");
    expect(JSON.parse(dec.decode(log[3].body))).toEqual({ jobId: "j/1", ossObjectKey: "audio/k1", idempotencyKey: "k1" });
    expect(stored).toEqual([
      null,
      { jobId: "j/1", objectKey: "audio/k1", uploaded: false },
      { jobId: "j/1", objectKey: "audio/k1", uploaded: true },
    ]);
  });

  it.each([
    ["a fresh upload's submit", null, [prepared(), reply(200), reply(404)], 404],
    ["a resumed submit answering 500", { jobId: "j", objectKey: "o", uploaded: true }, [reply(500)], 500],
    ["a poll answering 404", { jobId: "j", objectKey: "o", uploaded: true }, [reply(200, { ledgerState: "held" }), reply(404)], 404],
  ])("%s fails without preparing again", async (_, checkpoint, answers, status) => {
    const { result, log } = run(answers as HttpResponse[], checkpoint as UploadCheckpoint | null);
    expect(((await result.catch((e: unknown) => e)) as ControlPlaneError).status).toBe(status);
    expect(log.filter((r) => r.url.endsWith("/asr/prepare")).length).toBe(checkpoint ? 0 : 1);
  });

  it("a key taken by other audio (prepare 409) is prepared once more under a key derived from the digest", async () => {
    const derived = `k1-${"a".repeat(16)}`;
    const { result, log, stored } = run([reply(409, { error: "reused" }), prepared(), reply(200), reply(200, committed)]);
    expect(await result).toEqual(committed);
    const prepares = log.filter((r) => r.url.endsWith("/asr/prepare"));
    expect(prepares.map((r) => JSON.parse(dec.decode(r.body)))).toEqual([prepare, { ...prepare, idempotencyKey: derived }]);
    expect(prepares[1].headers).toContainEqual(["Idempotency-Key", derived]);
    expect(JSON.parse(dec.decode(log[3].body)).idempotencyKey).toBe(derived);
    expect(stored.at(-1)).toEqual({ jobId: "j/1", objectKey: "audio/k1", uploaded: true, idempotencyKey: derived });

    // Resumed after the upload, the submit goes out under the key the audio was prepared under.
    const resumed = run([reply(200, committed)], stored.at(-1)!);
    await resumed.result;
    expect(JSON.parse(dec.decode(resumed.log[0].body)).idempotencyKey).toBe(derived);

    // Refused under the derived key too: the failure goes to the caller.
    const twice = run([reply(409), reply(409)]);
    expect(((await twice.result.catch((e: unknown) => e)) as ControlPlaneError).status).toBe(409);
    expect(twice.log).toHaveLength(2);
  });

  it("a loopback upload link is allowed only with a loopback control plane", async () => {
    const { http } = scripted(prepared({ ossPutUrl: "http://127.0.0.1:9/oss/a" }), reply(200), reply(200, committed));
    const client = new ControlPlaneClient("http://127.0.0.1:8", http, counting_wait().wait);
    await expect(client.asr(prepare, audio, null, async () => {})).resolves.toEqual(committed);
    const local = run([prepared({ ossPutUrl: "http://127.0.0.1:9/oss/a" })]);
    await expect(local.result).rejects.toThrow("上传地址无效");
  });

  it("still held after two hours fails so the job can resume", async () => {
    let clock = 0;
    const { http } = scripted(reply(200, { ledgerState: "held" }), reply(200, { ledgerState: "held" }));
    const client = new ControlPlaneClient(BASE, http, async () => void (clock += 7_200_000), () => clock);
    await expect(client.asr(prepare, audio, { jobId: "j", objectKey: "o", uploaded: true }, async () => {})).rejects.toThrow(
      "等待转写超时，可恢复此任务",
    );
  });
});
