import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { call_op } from "../lib/ipc";
import { FakeBackend } from "../lib/testing/fake_backend";
import type { AssetDocument } from "../lib/contract";
import { ControlPlaneClient, type HttpRequest, type HttpResponse } from "./control_plane_client";
import rules from "../engines/fixtures/built_in_rules.json";
import douyin_list from "../engines/fixtures/douyin_l1_list.json";
import douyin_comments from "../engines/fixtures/douyin_comments.json";
import xhs_note_state from "../engines/fixtures/xiaohongshu_note_state.json";
import {
  CloudJobRunner,
  estimated_duration_sec,
  ocr_segments,
  polished_segments,
  receipt_segments,
  type CallOp,
} from "./runner";

// The fake window's bytes of a managed file (the transport is tested with lib/ipc).
const read_media = async (path: string) => (await window.__VANTREL_IPC__!.invoke("read_media", { path })) as ArrayBuffer;

const enc = new TextEncoder();
const dec = new TextDecoder();

function reply(status: number, body?: unknown): HttpResponse {
  return { status, headers: [], body: enc.encode(body === undefined ? "" : JSON.stringify(body)) };
}

/** A control plane answering by endpoint, scripted per test; every request logged. */
class ScriptedPlane {
  log: HttpRequest[] = [];
  routes = new Map<string, ((r: HttpRequest) => HttpResponse)[]>();
  on(endpoint: string, ...answers: (HttpResponse | ((r: HttpRequest) => HttpResponse))[]) {
    this.routes.set(endpoint, answers.map((a) => (typeof a === "function" ? a : () => a)));
    return this;
  }
  http = async (r: HttpRequest): Promise<HttpResponse> => {
    this.log.push(r);
    const endpoint = r.method === "PUT" ? "PUT" : new URL(r.url).pathname.replace(/^\/v1\//, "").replace(/^asr\/jobs\/.*/, "asr/jobs");
    const answers = this.routes.get(endpoint);
    if (!answers || answers.length === 0) throw new Error(`no answer for ${endpoint}`);
    return (answers.length > 1 ? answers.shift()! : answers[0])(r);
  };
  sent(endpoint: string) {
    return this.log.filter((r) => r.url.includes(`/v1/${endpoint}`)).map((r) => JSON.parse(dec.decode(r.body)));
  }
}

const segments = [
  { seq: 0, startMs: 0, endMs: 1000, speaker: null, text: "大家好" },
  { seq: 1, startMs: 1000, endMs: 2000, speaker: null, text: "  " },
  { seq: 2, startMs: 2000, endMs: 3000, speaker: null, text: "火锅" },
];
const prepared = (size: number) =>
  reply(200, {
    jobId: "job-1",
    ossObjectKey: "audio/1",
    ossPutUrl: "https://oss.example/audio/1",
    ossRequiredHeaders: { "Content-Length": String(size) },
  });

let fake: FakeBackend;
let plane: ScriptedPlane;
let waits: number[];

function runner(extra: Partial<ConstructorParameters<typeof CloudJobRunner>[0]> = {}) {
  const client = new ControlPlaneClient("https://cp.example", plane.http, async (ms) => void waits.push(ms));
  return new CloudJobRunner({
    call_op: ((op: string, args: unknown) => (call_op as unknown as CallOp)(op as never, args as never)) as CallOp,
    client,
    read_media,
    compress_image_for_ocr: async (bytes) => `data:image/jpeg;base64,${btoa(dec.decode(bytes))}`,
    ...extra,
  });
}

function video(fields: Partial<AssetDocument> = {}): AssetDocument {
  return fake.addAsset({
    contentType: "video",
    mediaLocalPath: "/cache/a.mp4",
    durationMs: 6000,
    isPublicWork: true,
    ...fields,
  });
}

beforeEach(() => {
  fake = new FakeBackend().install();
  plane = new ScriptedPlane();
  waits = [];
});
afterEach(() => fake.uninstall());

describe("pure helpers", () => {
  it.each([
    [null, 10_001, 3],
    [20_000_000, 1, 14_400],
    [0, 1, 1],
    [1500, 999_999, 2],
  ])("estimated duration of %s ms and %s bytes is %s s", (duration, bytes, seconds) => {
    expect(estimated_duration_sec(duration, bytes)).toBe(seconds);
  });

  it("OCR segments end five seconds later within the duration; frames without time are 0-0", () => {
    const records = [
      { frameIndex: 1, text: "乙", imagePath: "b", timestampMs: 4000 },
      { frameIndex: 0, text: "甲", imagePath: "a", timestampMs: 3000 },
      { frameIndex: 2, text: " ", imagePath: "c", timestampMs: 5000 },
      { frameIndex: 3, text: "丙", imagePath: "d", timestampMs: null },
    ];
    expect(ocr_segments(records, 6000)).toEqual([
      { seq: 0, startMs: 3000, endMs: 6000, text: "甲" },
      { seq: 1, startMs: 4000, endMs: 6000, text: "乙" },
      { seq: 2, startMs: 0, endMs: 0, text: "丙" },
    ]);
  });

  it("polished lines keep the source's times only when they match one for one", () => {
    const source = { id: "v", segments: [segments[0], segments[2]] } as never;
    expect(polished_segments("好\r\n\n锅\n", source).map((s) => [s.text, s.startMs])).toEqual([
      ["好", 0],
      ["锅", 2000],
    ]);
    expect(polished_segments("一\n二\n三", source)).toEqual([]);
  });
});

describe("transcribe", () => {
  it("uploads the audio, saves a machine transcript under the job's key and completes the job", async () => {
    const asset = video();
    const audio_size = enc.encode(`media:`).length; // the fake's audio bytes are "media:<path>"
    plane.on("asr/prepare", (r) => {
      const body = JSON.parse(dec.decode(r.body));
      return prepared(body.fileSizeBytes);
    });
    plane.on("PUT", reply(200)).on("asr/submit", reply(200, { ledgerState: "held" })).on("asr/jobs", reply(200, { ledgerState: "committed", segments }));
    const progress: string[] = [];
    await runner().transcribe(asset, (t) => progress.push(t));

    const [prepare] = plane.sent("asr/prepare");
    expect(prepare).toMatchObject({ isPublicWork: true, platform: asset.platform, workId: asset.workId, engine: "paraformer_v2", language: "zh", estimatedDurationSec: 6 });
    expect(prepare.fileSizeBytes).toBeGreaterThan(audio_size);
    expect(prepare.audioSha256).toMatch(/^[0-9a-f]{64}$/);
    expect(progress).toEqual(["提取音频", "读取本机音轨", "校验音频摘要", "云端转写"]);
    const [saved] = fake.calls("saveVersion");
    expect(saved).toMatchObject({ kind: "machine_raw", engineName: "paraformer_v2", fullText: "大家好\n火锅", ocr: [] });
    expect((saved.segments as unknown[]).length).toBe(2);
    expect(fake.jobs).toHaveLength(1);
    expect(fake.jobs[0]).toMatchObject({ type: "asr_cloud", status: "completed", key: prepare.idempotencyKey });
    expect((fake.jobs[0].checkpoint as { upload: unknown }).upload).toEqual({ jobId: "job-1", objectKey: "audio/1", uploaded: true });
  });

  it("no audio stream falls back to key frames in batches of eight, and auto-delete keeps the original", async () => {
    const asset = video({ durationMs: 60_000 });
    fake.settings.autoDelete = true;
    fake.failWith("media", "NO_AUDIO_STREAM");
    const frames = Array.from({ length: 17 }, (_, i) => `/cache/f${i}.jpg`);
    // media(frames) must work while media(audio) fails: answer frames by hand.
    const call: CallOp = (async (op: string, args: Record<string, unknown>) => {
      if (op === "media" && args.kind === "frames") return { paths: frames, timestampsMs: frames.map((_, i) => i * 1000) };
      return (call_op as unknown as CallOp)(op as never, args as never);
    }) as CallOp;
    const r = runner({ call_op: call });
    plane.on("ocr/extract", (req) => {
      const body = JSON.parse(dec.decode(req.body));
      return reply(200, { blocks: body.images.map((i: { frameIndex: number }) => ({ frameIndex: i.frameIndex, text: `字${i.frameIndex}` })) });
    });
    await r.transcribe(asset);
    const keys = plane.sent("ocr/extract").map((b) => b.idempotencyKey);
    const key = fake.jobs[0].key;
    expect(keys).toEqual([`${key}-ocr-0`, `${key}-ocr-8`, `${key}-ocr-16`]);
    expect(plane.sent("ocr/extract").map((b) => b.images.length)).toEqual([8, 8, 1]);
    const [saved] = fake.calls("saveVersion");
    expect(saved.engineName).toBe("qwen-vl-ocr");
    expect((saved.ocr as unknown[]).length).toBe(17);
    expect(fake.calls("removeOriginal")).toEqual([]);
    expect((fake.jobs[0].checkpoint as { ocrReason: string }).ocrReason).toBe("no_audio");
  });

  it("empty speech in a video falls back to key frames, and auto-delete removes the uploaded original", async () => {
    const asset = video();
    fake.settings.autoDelete = true;
    fake.frames = { paths: ["/cache/f0.jpg", "/cache/f1.jpg"], timestampsMs: [3000, 4000] };
    plane
      .on("asr/prepare", (r) => prepared(JSON.parse(dec.decode(r.body)).fileSizeBytes))
      .on("PUT", reply(200))
      .on("asr/submit", reply(200, { ledgerState: "released", releaseReason: "empty_speech" }))
      .on("ocr/extract", reply(200, { blocks: [{ frameIndex: 1, text: "乙" }, { frameIndex: 0, text: "甲" }] }));
    const progress: string[] = [];
    await runner().transcribe(asset, (t) => progress.push(t));
    expect(progress.at(-1)).toBe("无口播文稿，提取画面文字");
    const [saved] = fake.calls("saveVersion");
    expect(saved).toMatchObject({ engineName: "qwen-vl-ocr", fullText: "甲\n乙" });
    expect((saved.segments as { startMs: number; endMs: number }[]).map((s) => [s.startMs, s.endMs])).toEqual([
      [3000, 6000],
      [4000, 6000],
    ]);
    expect(fake.calls("removeOriginal")).toEqual([{ assetId: asset.id }]);
    expect(fake.jobs[0]).toMatchObject({ status: "completed", checkpoint: { ocrReason: "empty_speech" } });
  });

  it.each([
    ["released for another reason", { ledgerState: "released", releaseReason: "quota" }, "云端转写失败，额度已退还，请重试"],
    ["committed without text", { ledgerState: "committed", segments: [{ seq: 0, startMs: 0, endMs: 1, text: " " }] }, "云端转写回执无有效文稿，请重试"],
  ])("a receipt %s fails the job for good", async (_, receipt, message) => {
    const asset = video();
    plane.on("asr/prepare", (r) => prepared(JSON.parse(dec.decode(r.body)).fileSizeBytes)).on("PUT", reply(200)).on("asr/submit", reply(200, receipt));
    await expect(runner().transcribe(asset)).rejects.toThrow(message);
    expect(fake.jobs[0].status).toBe("failed");
  });

  it("an audio asset with empty speech fails for good", async () => {
    const asset = fake.addAsset({ contentType: "audio", mediaLocalPath: "/cache/a.mp3" });
    plane.on("asr/prepare", (r) => prepared(JSON.parse(dec.decode(r.body)).fileSizeBytes)).on("PUT", reply(200)).on("asr/submit", reply(200, { ledgerState: "released", releaseReason: "empty_speech" }));
    await expect(runner().transcribe(asset)).rejects.toThrow("未取得口播文稿，转写额度已退还");
    expect(fake.jobs[0].status).toBe("failed");
  });

  it.each([
    [413, "failed"],
    [422, "failed"],
    [500, "queued"],
  ])("control-plane status %s leaves the job %s", async (status, job_status) => {
    const asset = fake.addAsset({ contentType: "image_note", localImages: ["/cache/p.jpg"], mediaLocalPath: "/cache/p.jpg" });
    plane.on("ocr/extract", reply(status, { error: "x" }));
    await expect(runner().transcribe(asset)).rejects.toThrow("x");
    expect(fake.jobs[0]).toMatchObject({ type: "ocr_cloud", status: job_status });
  });

  it("a block naming a frame outside its batch fails and stays queued", async () => {
    const asset = fake.addAsset({ contentType: "image_note", localImages: ["/cache/p.jpg"], mediaLocalPath: "/cache/p.jpg" });
    plane.on("ocr/extract", reply(200, { blocks: [{ frameIndex: 3, text: "字" }] }));
    await expect(runner().transcribe(asset)).rejects.toThrow("OCR 帧号与请求不匹配");
    expect(fake.jobs[0].status).toBe("queued");
  });

  it("resuming an uploaded checkpoint submits without preparing or uploading again", async () => {
    const asset = video();
    fake.jobs.push({
      id: "j",
      assetId: asset.id,
      type: "asr_cloud",
      key: "k-1",
      status: "queued",
      checkpoint: { upload: { jobId: "job-9", objectKey: "o9", uploaded: true } },
    });
    plane.on("asr/submit", reply(200, { ledgerState: "committed", segments }));
    await runner().transcribe(asset);
    expect(plane.log.map((r) => new URL(r.url).pathname)).toEqual(["/v1/asr/submit"]);
    expect(plane.sent("asr/submit")[0]).toEqual({ jobId: "job-9", ossObjectKey: "o9", idempotencyKey: "k-1" });
    expect(fake.jobs[0].status).toBe("completed");
  });

  it("a second task of the same asset waits for the first and does nothing of its own", async () => {
    const asset = video();
    const source = fake.addVersion(asset.id, { segments: [segments[0]], fullText: "大家好" });
    plane.on("asr/prepare", (r) => prepared(JSON.parse(dec.decode(r.body)).fileSizeBytes)).on("PUT", reply(200)).on("asr/submit", reply(200, { ledgerState: "committed", segments }));
    const r = runner();
    const first = r.transcribe(asset);
    const second = r.polishAsset(asset, source, []);
    await Promise.all([first, second]);
    expect(plane.sent("ai/polish")).toEqual([]);
  });
});

describe("jobs that always come to an end", () => {
  const prepare_answer = (r: HttpRequest) => prepared(JSON.parse(dec.decode(r.body)).fileSizeBytes);

  it("receipt segments are stored whole: integer times, the end not before the start, numbered in order", () => {
    expect(
      receipt_segments([
        { seq: 4, startMs: 1500.5, endMs: 2999.4, speaker: "甲", text: "一" },
        { seq: 4, startMs: 3600, endMs: 1800, speaker: null, text: "二" },
        { seq: 1, startMs: 0, endMs: 0, text: "   " },
        { seq: 9, startMs: -20, endMs: "later", speaker: "", text: "三" },
        { seq: 2, text: "四" },
        null,
        "五",
      ]),
    ).toEqual([
      { seq: 0, startMs: 1501, endMs: 2999, speaker: "甲", text: "一" },
      { seq: 1, startMs: 3600, endMs: 3600, text: "二" },
      { seq: 2, startMs: 0, endMs: 0, text: "三" },
      { seq: 3, startMs: 0, endMs: 0, text: "四" },
    ]);
    expect(receipt_segments(undefined)).toEqual([]);
  });

  it("a receipt with fractional, reversed and repeated times is saved and completes the job", async () => {
    const asset = video();
    plane
      .on("asr/prepare", prepare_answer)
      .on("PUT", reply(200))
      .on(
        "asr/submit",
        reply(200, {
          ledgerState: "committed",
          segments: [
            { seq: 0, startMs: 0.4, endMs: 1800.6, speaker: null, text: "大家好" },
            { seq: 0, startMs: 3600, endMs: 1800, speaker: null, text: "今天聊聊火锅" },
          ],
        }),
      );
    await runner().transcribe(asset);
    const [version] = fake.versions.get(asset.id)!;
    expect(version.segments.map((s) => [s.seq, s.startMs, s.endMs])).toEqual([
      [0, 0, 1801],
      [1, 3600, 3600],
    ]);
    expect(fake.jobs[0].status).toBe("completed");
  });

  it("the same failure three times in a row fails the job, and the next request starts a new key", async () => {
    const asset = video();
    const busy = reply(500, { error: "服务繁忙" });
    plane
      .on("asr/prepare", busy, busy, reply(503, { error: "网关超时" }), busy, busy, busy, prepare_answer)
      .on("PUT", reply(200))
      .on("asr/submit", reply(200, { ledgerState: "committed", segments }));
    const r = runner();
    const outcomes: [string, string, number | undefined][] = [];
    for (let i = 0; i < 6; i += 1) {
      const error = await r.transcribe(asset).catch((e: unknown) => e);
      outcomes.push([(error as Error).message, fake.jobs[0].status, fake.jobFailures.get(fake.jobs[0].key)?.attempts]);
    }
    expect(outcomes).toEqual([
      ["服务繁忙", "queued", 1],
      ["服务繁忙", "queued", 2],
      ["网关超时", "queued", 1],
      ["服务繁忙", "queued", 1],
      ["服务繁忙", "queued", 2],
      ["服务繁忙", "failed", 3],
    ]);
    expect(new Set(plane.sent("asr/prepare").map((b) => b.idempotencyKey))).toEqual(new Set([fake.jobs[0].key]));

    await r.transcribe(asset);
    expect(fake.jobs.map((j) => j.status)).toEqual(["failed", "completed"]);
    expect(plane.sent("asr/prepare").at(-1).idempotencyKey).toBe(fake.jobs[1].key);
    expect(fake.jobs[1].key).not.toBe(fake.jobs[0].key);
  });

  it("a resumed upload whose control-plane job is gone is prepared and uploaded again under the job's key", async () => {
    const asset = video();
    fake.jobs.push({
      id: "j",
      assetId: asset.id,
      type: "asr_cloud",
      key: "k-gone",
      status: "queued",
      checkpoint: { upload: { jobId: "gone", objectKey: "audio/old", uploaded: true } },
    });
    plane
      .on("asr/submit", reply(404, { error: "unknown job" }), reply(200, { ledgerState: "committed", segments }))
      .on("asr/prepare", prepare_answer)
      .on("PUT", reply(200));
    await runner().transcribe(asset);
    expect(plane.sent("asr/prepare").map((b) => b.idempotencyKey)).toEqual(["k-gone"]);
    expect(fake.jobs[0]).toMatchObject({
      status: "completed",
      checkpoint: { upload: { jobId: "job-1", objectKey: "audio/1", uploaded: true } },
    });
  });

  it("the poll resumes one job at a time: the next starts once the previous has ended", async () => {
    const first = video();
    const second = video();
    fake.jobs.push({ id: "j1", assetId: first.id, type: "asr_cloud", key: "k-1", status: "queued", checkpoint: {} });
    fake.jobs.push({ id: "j2", assetId: second.id, type: "asr_cloud", key: "k-2", status: "queued", checkpoint: {} });
    plane.on("rules/latest", reply(304));
    plane
      .on("asr/prepare", () => {
        throw new Error("offline");
      }, prepare_answer)
      .on("PUT", reply(200))
      .on("asr/submit", reply(200, { ledgerState: "committed", segments }));
    const release = fake.hold("media");
    const errors: unknown[] = [];
    const r = runner();
    expect(await r.syncCaptures(undefined, (e) => errors.push(e))).toBe(true);
    await vi.waitFor(() => expect(fake.calls("media")).toHaveLength(1));
    // The first is still extracting its audio: a poll starts nothing else.
    expect(await r.syncCaptures()).toBe(false);
    expect(r.busy(second.id)).toBe(false);
    release();
    await vi.waitFor(() => expect(errors.map(String)).toEqual(["Error: offline"]));
    // It has ended (failed, queued again): the next poll takes up the second.
    await vi.waitFor(async () => expect(await r.syncCaptures()).toBe(true));
    await vi.waitFor(() => expect(fake.jobs[1].status).toBe("completed"));
    expect(fake.jobs[0].status).toBe("queued");
  });
});

describe("polish and create", () => {
  it("polishes with the job's glossary and keeps times when the lines match", async () => {
    const asset = video();
    const source = fake.addVersion(asset.id, { segments: [segments[0], segments[2]], fullText: "大家好\n火锅" });
    plane.on("ai/polish", reply(202, {}), reply(200, { text: "大家好！\n火锅。" }));
    await runner().polishAsset(asset, source, ["火锅"]);
    expect(plane.sent("ai/polish")[0]).toMatchObject({ mode: "polish", transcriptText: "大家好\n火锅", glossaryTerms: ["火锅"] });
    expect(waits).toEqual([2000]);
    const [saved] = fake.calls("saveVersion");
    expect(saved).toMatchObject({ kind: "ai_polished", engineName: "cloud-polish", parentVersionId: source.id });
    expect((saved.segments as { startMs: number }[]).map((s) => s.startMs)).toEqual([0, 2000]);
  });

  it("an empty polish fails for good; createText refuses a blank reply", async () => {
    const asset = video();
    const source = fake.addVersion(asset.id, { segments: [], fullText: "x" });
    plane.on("ai/polish", reply(200, { text: " " }));
    await expect(runner().polishAsset(asset, source, [])).rejects.toThrow("AI 精修返回为空，请重试");
    expect(fake.jobs[0].status).toBe("failed");
    await expect(runner().createText({ mode: "breakdown", transcriptText: "x" })).rejects.toThrow("AI 返回为空");
  });
});

describe("syncCaptures", () => {
  const douyin_list_of = (ids: string[]) => ({
    protocolVersion: 1,
    platform: "douyin",
    scene: "creator",
    captureLayer: "L1_PASSIVE_INTERCEPT",
    pageUrl: "https://www.douyin.com/user/abc",
    capturedAt: "2026-01-01T00:00:00Z",
    rawPayload: { aweme_list: ids.map((id) => ({ aweme_id: id, desc: `作品${id}`, author: { nickname: "Alice" } })) },
  });

  it("applies captures into creator collections, refreshes the rules and counts the poll as changed", async () => {
    fake.rules = rules as never;
    const envelope = structuredClone(douyin_list) as { rawPayload: { aweme_list: { author: Record<string, unknown> }[] } };
    for (const item of envelope.rawPayload.aweme_list) item.author = { nickname: "Alice" };
    fake.captures.push({ id: "c1", envelope: envelope as never });
    plane.on("rules/latest", { status: 200, headers: [["ETag", '"e1"']], body: enc.encode("{}") });
    let seen = 0;
    expect(await runner().syncCaptures(() => void (seen += 1))).toBe(true);
    expect(seen).toBe(1);
    const [applied] = fake.calls("applyCapture");
    const assets = applied.assets as AssetDocument[];
    expect(assets.length).toBeGreaterThan(0);
    for (const a of assets) expect([a.collectionId, a.collectionName]).toEqual(["douyin-creator-Alice", "抖音 · Alice"]);
    expect(fake.calls("acceptRules")).toHaveLength(1);
  });

  it("a note page's state applies its work with its comments; a comment list applies comments only", async () => {
    fake.rules = rules as never;
    fake.captures.push({ id: "note-page", envelope: structuredClone(xhs_note_state) as never });
    fake.captures.push({ id: "comment-list", envelope: structuredClone(douyin_comments) as never });
    plane.on("rules/latest", reply(304));
    await runner().syncCaptures();
    const applied = fake.calls("applyCapture").map((c) => ({
      id: c.id,
      works: (c.assets as AssetDocument[]).map((a) => a.workId),
      comments: (c.comments as { id: string; workId: string }[]).map((comment) => `${comment.workId}/${comment.id}`),
      total: c.total,
    }));
    expect(applied).toEqual([
      {
        id: "note-page",
        works: ["6650a1b2c3d4e5f600000009"],
        comments: ["6650a1b2c3d4e5f600000009/c-state-1", "6650a1b2c3d4e5f600000009/c-state-2"],
        total: 1,
      },
      {
        id: "comment-list",
        works: [],
        comments: ["7309999999999999999/7310000000000000001", "7309999999999999999/7310000000000000002", "7309999999999999999/7310000000000000"],
        total: 0,
      },
    ]);
  });

  it("refused captures apply with empty rate 0, broken ones with 1, and the loop goes on", async () => {
    // A card selector the selector engine rejects breaks the normaliser with its own error.
    const broken_rules = structuredClone(rules) as { platforms: { douyin: { l2DomFallback: { cardSelectors: string[] } } } };
    broken_rules.platforms.douyin.l2DomFallback.cardSelectors = ["div[[["];
    fake.rules = broken_rules as never;
    fake.captures.push({ id: "bad-source", envelope: { ...douyin_list_of(["1"]), pageUrl: "https://evil.example/" } });
    fake.captures.push({
      id: "broken",
      envelope: { ...douyin_list_of([]), captureLayer: "L2_DOM_FALLBACK", rawPayload: { html: "<div>x</div>" } },
    });
    fake.captures.push({ id: "fine", envelope: douyin_list_of(["7"]) });
    plane.on("rules/latest", reply(500));
    await runner().syncCaptures();
    const applied = fake.calls("applyCapture").map((c) => [c.id, c.emptyRate, c.total, (c.assets as unknown[]).length]);
    expect(applied).toEqual([
      ["bad-source", 0, 0, 0],
      ["broken", 1, 0, 0],
      ["fine", 0, 1, 1],
    ]);
  });

  it.each([
    [4, 1],
    [2, 3],
  ])("a first capture half empty out of %s works: %s of three captures applied", async (total, applied) => {
    fake.rules = rules as never;
    // Every second work has no title: half of them count as empty.
    const first = douyin_list_of(Array.from({ length: total }, (_, i) => `90${i}`));
    const items = (first.rawPayload as { aweme_list: { desc: string }[] }).aweme_list;
    items.forEach((item, i) => void (i % 2 === 1 && (item.desc = "")));
    fake.captures.push({ id: "first", envelope: first });
    fake.captures.push({ id: "second", envelope: douyin_list_of(["81"]) });
    fake.captures.push({ id: "third", envelope: douyin_list_of(["82"]) });
    plane.on("rules/latest", reply(304));
    expect(await runner().syncCaptures()).toBe(true);
    const calls = fake.calls("applyCapture");
    expect(calls[0]).toMatchObject({ id: "first", total, emptyRate: 0.5 });
    expect(calls.map((c) => c.id)).toHaveLength(applied);
    expect(fake.captures).toHaveLength(3 - applied);
  });

  it("a rules refusal other than an older manifest keeps the old ETag and is tried again 60 s later", async () => {
    fake.failWith("acceptRules", "Ed25519 signature verification failed");
    plane.on("rules/latest", { status: 200, headers: [["ETag", '"bad"']], body: enc.encode("{}") });
    let clock = 0;
    const r = runner({ now: () => clock });
    expect(await r.syncCaptures()).toBe(false);
    clock += 59_999;
    await r.syncCaptures();
    expect(plane.log).toHaveLength(1);
    clock += 1;
    await r.syncCaptures();
    expect(plane.log).toHaveLength(2);
    expect(plane.log[1].headers).toEqual([]);
  });

  it("an older manifest counts as accepted and remembers the ETag", async () => {
    fake.failWith("acceptRules", "Older manifest");
    plane.on("rules/latest", { status: 200, headers: [["ETag", '"e9"']], body: enc.encode("{}") }, reply(304));
    let clock = 0;
    const r = runner({ now: () => clock });
    expect(await r.syncCaptures()).toBe(true);
    clock += 480_000;
    await r.syncCaptures();
    expect(plane.log[1].headers).toContainEqual(["If-None-Match", '"e9"']);
  });

  it("returns while the resumed job is still under way", async () => {
    const asset = video();
    fake.jobs.push({ id: "j", assetId: asset.id, type: "asr_cloud", key: "k-w", status: "queued", checkpoint: {} });
    plane.on("rules/latest", reply(304));
    plane
      .on("asr/prepare", (r) => prepared(JSON.parse(dec.decode(r.body)).fileSizeBytes))
      .on("PUT", reply(200))
      .on("asr/submit", reply(200, { ledgerState: "committed", segments }));
    const release = fake.hold("media");
    const r = runner();
    expect(await r.syncCaptures()).toBe(true);
    // Held at the audio extraction, the job stays running after the poll returned.
    await vi.waitFor(() => expect(fake.calls("media")).toHaveLength(1));
    expect(fake.jobs[0].status).toBe("running");
    expect(r.busy(asset.id)).toBe(true);
    // The next poll goes on meanwhile and starts nothing twice.
    expect(await r.syncCaptures()).toBe(false);
    release();
    await vi.waitFor(() => expect(fake.jobs[0].status).toBe("completed"));
    expect(plane.sent("asr/prepare")).toHaveLength(1);
  });

  it("starts one queued job without waiting for it and not again in the same run", async () => {
    const asset = video();
    fake.jobs.push({ id: "j", assetId: asset.id, type: "asr_cloud", key: "k-r", status: "queued", checkpoint: {} });
    plane.on("rules/latest", reply(304));
    plane.on("asr/prepare", () => {
      throw new Error("offline");
    });
    const errors: unknown[] = [];
    const r = runner();
    expect(await r.syncCaptures(undefined, (e) => errors.push(e))).toBe(true);
    await vi.waitFor(() => expect(errors.map(String)).toEqual(["Error: offline"]));
    await vi.waitFor(() => expect(fake.jobs[0].status).toBe("queued"));
    const before = plane.log.length;
    await r.syncCaptures();
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(plane.log.filter((q) => q.url.includes("asr/prepare")).length).toBe(1);
    expect(plane.log.length).toBeGreaterThanOrEqual(before);
  });
});
