import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { format_clock, format_count } from "./format";
import { NETWORK_UNREACHABLE, NO_FILE_MANAGER, clean_display_text, is_coordinate_junk, localize_error } from "./text";
import { has_local_media, local_image_urls, local_media_urls, needs_original } from "./media";
import { version_lineage } from "./versions";
import { FakeBackend, make_asset } from "./testing/fake_backend";
import { load_detail, prefetch_detail } from "./detail";
import { base64_of, save_export_file } from "./export_file";
import { call_op } from "./ipc";
import { cache_cover } from "./covers";
import { build_diagnostics, diagnostics_report } from "./diagnostics";
import { sync_assets_to_feishu } from "./feishu_sync";
import { unzipSync, strFromU8 } from "fflate";
import type { TranscriptVersion } from "./contract";

describe("is_coordinate_junk", () => {
  it.each([
    ["two lines of four numbers", "12, 30, 88, 41\n13,31,89,42", true],
    ["one such line", "12, 30, 88, 41", false],
    ["three numbers and a sentence", "12, 30, 88\n今天吃火锅", false],
    ["two coordinate lines, two sentences", "1,2,3,4\n'5, 6.5, -7, 8\n第一句\n第二句", true],
    ["one coordinate line of three lines", "1,2,3,4\n第一句\n第二句", false],
    ["eight numbers with CRLF and blank lines", "1,2,3,4,5,6,7,8\r\n\r\n9, 8, 7, 6", true],
    ["nine numbers are too many", "1,2,3,4,5,6,7,8,9\n1,2,3,4,5,6,7,8,9", false],
    ["a leading minus is not a coordinate line", "-1,2,3,4\n-1,2,3,4", false],
    ["empty", "", false],
  ])("%s", (_name, text, expected) => {
    expect(is_coordinate_junk(text)).toBe(expected);
  });
});

describe("needs_original and local media", () => {
  const note = (localImages: string[], indexes: number[]) =>
    make_asset({
      contentType: "image_note",
      localImages,
      mediaLocalPath: localImages[0] ?? null,
      mediaCandidates: indexes.map((index) => ({ index, url: `https://p/${index}.jpg` })),
    });
  it.each([
    ["video without media", make_asset(), true],
    ["video with its file", make_asset({ mediaLocalPath: "/c/a.mp4" }), false],
    ["note with 1 of indexes 0,1,1", note(["/c/0.jpg"], [0, 1, 1]), true],
    ["note with 2 of indexes 0,1,1", note(["/c/0.jpg", "/c/1.jpg"], [0, 1, 1]), false],
    ["note without candidates but a picture", note(["/c/0.jpg"], []), false],
  ])("%s", (_name, asset, expected) => {
    expect(needs_original(asset)).toBe(expected);
  });

  it("builds local-asset URLs, each path once, only inside the window", () => {
    const asset = make_asset({ mediaLocalPath: "/c/a.mp4", audioLocalPath: "/c/a.mp4", localImages: [] });
    expect(local_media_urls(asset)).toEqual([""]);
    const fake = new FakeBackend().install();
    try {
      expect(local_media_urls(asset)).toEqual([window.__VANTREL_IPC__!.assetUrl("/c/a.mp4")]);
      expect(local_media_urls({ mediaLocalPath: "/c/v.mp4", audioLocalPath: "/c/v.mp3" })).toHaveLength(2);
      expect(local_image_urls({ mediaLocalPath: "/c/v.mp4", localImages: ["/c/1.jpg", "/c/2.jpg"] })).toEqual(
        ["/c/1.jpg", "/c/2.jpg"].map((p) => window.__VANTREL_IPC__!.assetUrl(p)),
      );
      expect(local_image_urls({ mediaLocalPath: null, localImages: [] })).toEqual([]);
    } finally {
      fake.uninstall();
    }
    expect(has_local_media({ mediaLocalPath: null, localImages: ["/x.jpg"] })).toBe(true);
  });
});

describe("format_clock and format_count", () => {
  it.each([
    [65_000, "01:05"],
    [3_723_000, "1:02:03"],
    [-5, "00:00"],
    [Number.NaN, "00:00"],
    [59_999, "00:59"],
  ])("format_clock(%s) = %s", (ms, text) => {
    expect(format_clock(ms)).toBe(text);
  });

  it.each([
    [null, "—"],
    [12_345, "1.2万"],
    [999, "999"],
    [0, "0"],
  ])("format_count(%s) = %s", (n, text) => {
    expect(format_count(n)).toBe(text);
  });
});

describe("clean_display_text", () => {
  it.each([
    ["bold, emoji, four breaks and a heading", "**好吃**😀\n\n\n\n## 小标题", "好吃\n\n小标题"],
    ["kept signs", "© 2026 Vantrel™ ®", "© 2026 Vantrel™ ®"],
    ["keycap and joiner sequences", "1\u20E3 家庭👨\u200D👩\u200D👧", "1 家庭"],
    ["code fences and inline code", "```md\n`代码`\n```", "代码"],
    ["quotes and rules", "> 引用\n---\n正文", "引用\n\n正文"],
    ["double underscores at a word edge", "这是（__重点__）和 a__b__c", "这是（重点）和 a__b__c"],
    ["trailing blanks before a break", "一行  \t\n二行", "一行\n二行"],
    ["empty", "", ""],
  ])("%s", (_name, text, expected) => {
    expect(clean_display_text(text)).toBe(expected);
  });
});

describe("localize_error", () => {
  it.each([
    ["prefixed English", "Error: connection refused", "连接失败或超时，请检查网络后重试"],
    ["Chinese passes", "该素材仍在处理中，请等待当前任务结束", "该素材仍在处理中，请等待当前任务结束"],
    ["prefix removed before Chinese", "TypeError: 网络异常", "网络异常"],
    ["joined messages keep their separators", "素材A · Error: 失败", "素材A · 失败"],
    ["400 as a word", "HTTP 400", "请求参数无效或超出限制（400），请检查输入内容后重试"],
    ["4000 is not 400", "limit 4000 exceeded", "操作未完成（limit 4000 exceeded），请检查设置后重试"],
    ["scope", "url not allowed on the configured scope", "云端请求地址不在安装包允许范围，请确认安装的是正式云端版客户端"],
    ["503", "Service Unavailable", "云端服务暂时不可用（503），请稍后重试"],
    ["permission", "Permission denied", "访问被拒绝，请检查权限"],
    ["token redacted", "bad value token=abc123 given", "操作未完成（bad value [redacted] given），请检查设置后重试"],
    ["bearer redacted", "sent Bearer abc.def", "操作未完成（sent [redacted]），请检查设置后重试"],
    ["long runs cut", "id AAAAAAAAAAAAAAAAAAAAAAAAAAAA missing", "操作未完成（id […] missing），请检查设置后重试"],
    ["nothing left", "Error:", ""],
    // Offline, in curl's and the system's words: the network is unreachable.
    ["host not resolved", "Couldn't resolve host name: Could not resolve host: v26-web.douyinvod.com", NETWORK_UNREACHABLE],
    ["nothing answers", "connection failed: Failed to connect to api.example.com port 443: Couldn't connect to server", NETWORK_UNREACHABLE],
    ["connect timed out", "Connection timed out after 15001 milliseconds", NETWORK_UNREACHABLE],
    ["name lookup failed", "Temporary failure in name resolution", NETWORK_UNREACHABLE],
    ["a slow reply stays a time-out", "request timeout: Operation timed out after 30000 milliseconds with 0 bytes received", "连接失败或超时，请检查网络后重试"],
    ["no program for folders", "No application is registered as handling this file", NO_FILE_MANAGER],
  ])("%s", (_name, text, expected) => {
    expect(localize_error(text)).toBe(expected);
  });

  it("reads Error objects and keeps at most 48 characters of an excerpt", () => {
    expect(localize_error(new Error("Empty model reply"))).toBe("云端模型返回空内容，请稍后重试");
    const long = localize_error("x ".repeat(60));
    expect(long.slice("操作未完成（".length, -"），请检查设置后重试".length).length).toBeLessThanOrEqual(48);
  });
});

describe("version_lineage", () => {
  const v = (id: string, kind: string, parentVersionId: string | null) =>
    ({ id, kind, parentVersionId }) as Pick<TranscriptVersion, "id" | "kind" | "parentVersionId">;
  const raw = v("r", "machine_raw", null);
  const ai = v("a", "ai_polished", "r");
  const editOfAi = v("e1", "manual_edit", "a");
  const editOfRaw = v("e2", "manual_edit", "r");
  const loopA = v("l1", "manual_edit", "l2");
  const loopB = v("l2", "manual_edit", "l1");
  const orphan = v("o", "manual_edit", "gone");
  const all = [raw, ai, editOfAi, editOfRaw, loopA, loopB, orphan];
  it.each([
    [editOfAi, "ai"],
    [editOfRaw, "raw"],
    [ai, "ai"],
    [raw, "raw"],
    [loopA, "raw"],
    [orphan, "raw"],
  ])("%o", (version, expected) => {
    expect(version_lineage(all, version)).toBe(expected);
  });
});

describe("back-end helpers over the fake", () => {
  let fake: FakeBackend;
  beforeEach(() => {
    fake = new FakeBackend().install();
  });
  afterEach(() => fake.uninstall());

  it("call_op rejects with the back end's text as a plain string", async () => {
    await expect(call_op("detail", {} as never)).rejects.toBe("Missing assetId");
    await expect(call_op("Snapshot" as never, {} as never)).rejects.toBe("Unknown desktop command");
    fake.unavailable.add("checkUpdate");
    await expect(call_op("checkUpdate")).rejects.toBe("Operation not available yet: checkUpdate");
  });

  it("load_detail drops blank and coordinate-only texts but keeps an empty OCR block", async () => {
    const asset = fake.addAsset();
    fake.addVersion(asset.id, { fullText: "   " });
    fake.addVersion(asset.id, { fullText: "1,2,3,4\n5,6,7,8" });
    const kept = fake.addVersion(asset.id, { fullText: "正文" });
    fake.ocr.set(asset.id, [
      { frameIndex: 0, timestampMs: 0, imagePath: "", text: "" },
      { frameIndex: 1, timestampMs: 1000, imagePath: "", text: "1,2,3,4\n5,6,7,8" },
    ]);
    const detail = await load_detail(asset.id);
    expect(detail.versions.map((x) => x.id)).toEqual([kept.id]);
    expect(detail.ocr.map((b) => b.frameIndex)).toEqual([0]);
  });

  it("a detail read started ahead serves only the next load of that work in the same task", async () => {
    const asset = fake.addAsset();
    const other = fake.addAsset();
    fake.addVersion(asset.id, { fullText: "第一版" });
    const texts = (detail: { versions: TranscriptVersion[] }) => detail.versions.map((v) => v.fullText);

    prefetch_detail(asset.id);
    expect(texts(await load_detail(asset.id))).toEqual(["第一版"]);
    expect(fake.calls("detail")).toHaveLength(1);

    // Not taken in its task: dropped, so a later load reads the newer text.
    prefetch_detail(asset.id);
    await new Promise((resolve) => setTimeout(resolve, 0));
    fake.addVersion(asset.id, { fullText: "第二版" });
    expect(texts(await load_detail(asset.id))).toEqual(["第一版", "第二版"]);
    expect(fake.calls("detail")).toHaveLength(3);

    // Another work's read is not used, and a failed one fails the load that takes it.
    prefetch_detail(other.id);
    expect((await load_detail(asset.id)).versions).toHaveLength(2);
    fake.failOnce("detail", "Database unavailable");
    prefetch_detail(asset.id);
    await expect(load_detail(asset.id)).rejects.toBe("Database unavailable");
    expect(fake.calls("detail").map((x) => x.assetId)).toEqual([asset.id, asset.id, asset.id, other.id, asset.id, asset.id]);
  });

  it("save_export_file sends 24,577 bytes as two chunks whose joined Base64 is the whole", async () => {
    const bytes = new Uint8Array(24_577).map((_, i) => (i * 7) % 256);
    fake.dialogs.push("/home/u/导出.zip");
    expect(await save_export_file("导出.zip", bytes)).toBe("/home/u/导出.zip");
    const sent = fake.calls("saveExport")[0] as { filename: string; base64: string };
    expect(sent.filename).toBe("导出.zip");
    expect(sent.base64).toBe(btoa(String.fromCharCode(...bytes)));
    expect(base64_of(bytes.subarray(0, 24_576)).endsWith("=")).toBe(false);
    expect(fake.saved[0].bytes).toEqual(bytes);
    expect(await save_export_file("x.zip", new Uint8Array([1]))).toBeNull();
  });

  it("cache_cover fetches covers one at a time, and a failure does not stop the next", async () => {
    const [a, b, c] = [fake.addAsset(), fake.addAsset({ coverUrl: "https://p/b.jpg" }), fake.addAsset({ coverUrl: "https://p/c.jpg" })];
    const release = fake.hold("cacheCover");
    const results = Promise.allSettled([cache_cover(a.id), cache_cover(b.id), cache_cover(c.id)]);
    await new Promise((r) => setTimeout(r, 10));
    expect(fake.calls("cacheCover")).toHaveLength(1);
    release();
    const [first, second, third] = await results;
    expect(first.status).toBe("rejected");
    expect(second).toMatchObject({ status: "fulfilled", value: `/data/Vantrel/media/cover-${b.id}.jpg` });
    expect(third.status).toBe("fulfilled");
    expect(fake.calls("cacheCover").map((x) => x.assetId)).toEqual([a.id, b.id, c.id]);
  });

  it("diagnostics of an empty workspace count nothing and report the bridge offline", () => {
    const snapshot = { ...fake.snapshot(), port: 0, jobs: [] };
    const report = diagnostics_report(snapshot, new Date("2026-03-01T08:00:00.123Z"));
    expect(Object.keys(report)).toEqual([
      "format", "createdAt", "assets", "collections", "pairedBrowsers", "bridgeOnline", "autoDelete", "jobs",
    ]);
    expect(report).toMatchObject({ format: 1, createdAt: "2026-03-01T08:00:00.123Z", bridgeOnline: false });
    expect(report.jobs).toEqual({ queued: 0, running: 0, completed: 0, failed: 0, cancelled: 0 });
  });

  it("packs the diagnostics report as the one entry of a stored archive", () => {
    const asset = fake.addAsset({ title: "不应出现的标题", mediaLocalPath: "/secret/path.mp4" });
    fake.jobs.push({ id: "j", assetId: asset.id, type: "asr_cloud", key: "k", status: "failed", checkpoint: {} });
    const files = unzipSync(build_diagnostics(fake.snapshot(), new Date("2026-03-01T00:00:00Z")));
    expect(Object.keys(files)).toEqual(["diagnostics.json"]);
    const text = strFromU8(files["diagnostics.json"]);
    expect(text).toContain('\n  "format": 1,');
    expect(JSON.parse(text)).toMatchObject({ assets: 1, bridgeOnline: true, jobs: { failed: 1 } });
    expect(text).not.toContain("不应出现");
    expect(text).not.toContain("/secret");
  });

  it("syncs assets in the given order in one call, and sends nothing when a detail fails", async () => {
    fake.configureFeishu();
    const a = fake.addAsset({ title: "甲", workId: "w1", collectionId: "c1", collectionName: "火锅店" });
    const b = fake.addAsset({ title: "乙", workId: "w2" });
    const reply = await sync_assets_to_feishu(fake.snapshot(), [b, a]);
    expect(reply).toMatchObject({ created: 2, updated: 0 });
    expect(fake.calls("detail").map((x) => x.assetId)).toEqual([b.id, a.id]);
    const items = fake.calls("syncFeishu")[0].items as { syncKey: string; assetFields: Record<string, unknown> }[];
    expect(items.map((i) => i.syncKey)).toEqual(["douyin:w2", "douyin:w1"]);
    expect(items[1].assetFields["项目集"]).toBe("火锅店");
    fake.failOnce("detail", "Database unavailable");
    await expect(sync_assets_to_feishu(fake.snapshot(), [a])).rejects.toBe("Database unavailable");
    expect(fake.calls("syncFeishu")).toHaveLength(1);
  });
});
