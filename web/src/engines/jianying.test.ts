import { describe, expect, it } from "vitest";

import { build_jianying_draft, export_jianying_draft, jianying_draft_available, jianying_folder_name, jianying_subtitles } from "./jianying";
import type { AssetDocument, TranscriptSegment, TranscriptVersion } from "./types";

const seg = (startMs: number, endMs: number, text = "字幕", seq = 0): TranscriptSegment => ({ seq, startMs, endMs, text });
const fixed = { draftId: "D", nowMs: 1_700_000_000_123.4 };

describe("timeline", () => {
  it("places subtitles without overlap, each at least 0.1 s", () => {
    const cases: [TranscriptSegment[], { start: number; duration: number }[]][] = [
      [
        [seg(0, 500), seg(200, 300)],
        [
          { start: 0, duration: 500_000 },
          { start: 500_000, duration: 100_000 },
        ],
      ],
      [[seg(1000, 1050)], [{ start: 1_000_000, duration: 100_000 }]],
      [[seg(2000, 3000, "后"), seg(0, 1000, "前")], [{ start: 0, duration: 1_000_000 }, { start: 2_000_000, duration: 1_000_000 }]],
      [[seg(0.4, 1.6)], [{ start: 400, duration: 100_000 }]],
    ];
    for (const [segments, expected] of cases) {
      expect(jianying_subtitles(segments).map(({ start, duration }) => ({ start, duration }))).toEqual(expected);
    }
  });

  it("drops blank, zero-length, negative and unrepresentable segments", () => {
    const dropped = [
      seg(0, 1000, "  "),
      seg(1000, 1000),
      seg(2000, 1000),
      seg(-1, 1000),
      seg(0, Number.NaN),
      seg(0, Number.MAX_SAFE_INTEGER / 1000),
      { seq: 1, startMs: "0", endMs: 10, text: "x" } as unknown as TranscriptSegment,
    ];
    expect(jianying_subtitles(dropped)).toEqual([]);
    // Equal starts keep their order.
    expect(jianying_subtitles([seg(0, 10, "a"), seg(0, 10, "b")]).map((s) => s.text)).toEqual(["a", "b"]);
  });
});

describe("build_jianying_draft", () => {
  it("builds a subtitle-only draft of one second when nothing is usable", () => {
    const files = build_jianying_draft({ ...fixed, title: "", segments: [], videoPath: null, durationMs: null });
    expect(files.folderName).toBe("作品草稿");
    const content = JSON.parse(files.contentJson);
    expect(content.duration).toBe(1_000_000);
    expect(content.materials).toEqual({ videos: [], texts: [], audios: [] });
    expect(content.tracks).toEqual([{ id: "D-t", type: "text", segments: [] }]);
    expect(content.canvas_config).toEqual({ width: 1080, height: 1920, ratio: "original" });
    expect(content.platform).toEqual({ os: "mac", app_id: 3704, app_source: "lv" });
  });

  it("writes both documents exactly, compact and in member order", () => {
    const files = build_jianying_draft({
      ...fixed,
      title: "拉花",
      segments: [seg(0, 1500, "你好")],
      videoPath: "/videos/a.mp4",
      durationMs: 90_000,
      platformOs: "windows",
      landscape: true,
    });
    expect(files.contentJson).toBe(
      '{"id":"D","name":"拉花","duration":90000000,"canvas_config":{"width":1920,"height":1080,"ratio":"original"},"fps":30,' +
        '"new_version":"110.0.0","platform":{"os":"windows","app_id":3704,"app_source":"lv"},"materials":{"videos":[' +
        '{"id":"D-video","type":"video","path":"/videos/a.mp4","material_name":"拉花","duration":90000000,"width":1920,"height":1080}],' +
        '"texts":[{"id":"D-text-0","type":"text","content":"{\\"text\\":\\"你好\\",\\"styles\\":[{\\"range\\":[0,2],\\"size\\":8}]}"}],' +
        '"audios":[]},"tracks":[{"id":"D-v","type":"video","segments":[{"id":"D-vs","material_id":"D-video",' +
        '"source_timerange":{"start":0,"duration":90000000},"target_timerange":{"start":0,"duration":90000000},"speed":1}]},' +
        '{"id":"D-t","type":"text","segments":[{"id":"D-ts-0","material_id":"D-text-0","target_timerange":{"start":0,"duration":1500000}}]}]}',
    );
    expect(files.metaJson).toBe(
      '{"draft_id":"D","draft_name":"拉花","draft_fold_path":"","draft_root_path":"","tm_draft_create":1700000000123400,' +
        '"tm_draft_modified":1700000000123400,"tm_duration":90000000,"draft_materials":[]}',
    );
  });

  it("keeps the subtitle text as stored and lets subtitles extend the duration", () => {
    const files = build_jianying_draft({ ...fixed, segments: [seg(94_000, 95_000, " 尾句😀 ")], durationMs: 90_000, videoName: "原片.mp4", videoPath: "x" });
    const content = JSON.parse(files.contentJson);
    expect(content.duration).toBe(95_000_000);
    expect(JSON.parse(content.materials.texts[0].content)).toEqual({ text: " 尾句😀 ", styles: [{ range: [0, 6], size: 8 }] });
    expect(content.materials.videos[0].material_name).toBe("原片.mp4");
  });

  it("draws an id and a time when the request has none", () => {
    const content = JSON.parse(build_jianying_draft({ segments: [] }).contentJson);
    expect(content.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(Math.abs(JSON.parse(build_jianying_draft({ segments: [] }).metaJson).tm_draft_create / 1000 - Date.now())).toBeLessThan(5000);
  });

  it("names the folder safely", () => {
    const cases: [string | undefined, string][] = [
      ["a..b", "a_b"],
      ["a...b", "a_b"],
      ["", "作品草稿"],
      [undefined, "作品草稿"],
      ["a/b:c", "a_b_c"],
      ["长".repeat(60), "长".repeat(48)],
      ["con", "_con"],
    ];
    for (const [title, name] of cases) expect(jianying_folder_name(title), String(title)).toBe(name);
  });
});

describe("the editor's draft export", () => {
  const asset = (more: Partial<AssetDocument> = {}) =>
    ({ id: "asset-1", title: "标题", contentType: "video", mediaLocalPath: "/cache/a.mp4", durationMs: null, ...more }) as AssetDocument;
  const version: TranscriptVersion = {
    id: "v1",
    assetId: "asset-1",
    parentVersionId: null,
    createdAt: "2026-12-17T10:00:00.000Z",
    versionNo: 1,
    kind: "machine_raw",
    engineName: "asr",
    fullText: "全文",
    segments: [],
  };

  it("sends the draft and words the notice by whether the original was copied", async () => {
    const calls: Record<string, unknown>[] = [];
    const save = (reply: unknown) => async (args: Record<string, unknown>) => (calls.push(args), reply);
    expect(await export_jianying_draft(asset(), version, { landscape: true, durationMs: 2000 }, save({ path: "/d/标题", hasVideo: true }), "Linux x86_64")).toBe(
      "剪映草稿已保存至 /d/标题",
    );
    expect(await export_jianying_draft(asset(), version, { landscape: false }, save({ path: "/d/标题-2", hasVideo: false }), "Win32")).toBe(
      "无本地原片，纯字幕草稿已保存至 /d/标题-2",
    );
    expect(await export_jianying_draft(asset(), version, { landscape: false }, save(null))).toBeNull();
    const [first, second] = calls;
    expect(first).toMatchObject({ folderName: "标题", assetId: "asset-1", reportMedia: true });
    const content = JSON.parse(first.contentJson as string);
    expect(content.platform.os).toBe("mac");
    expect(content.canvas_config.width).toBe(1920);
    expect(content.duration).toBe(2_000_000);
    expect(content.materials.videos[0].path).toBe("/cache/a.mp4");
    // A version without segments gives a zero-length segment, which is dropped.
    expect(content.materials.texts).toEqual([]);
    expect(JSON.parse(second.contentJson as string).platform.os).toBe("windows");
  });

  it("offers the draft for timed text or a local video", () => {
    expect(jianying_draft_available(asset({ mediaLocalPath: null }), version)).toBe(false);
    expect(jianying_draft_available(asset(), version)).toBe(true);
    expect(jianying_draft_available(asset({ contentType: "image_note" }), { ...version, segments: [seg(0, 10, "x")] })).toBe(true);
    expect(jianying_draft_available(asset({ contentType: "image_note" }), { ...version, segments: [seg(0, 0, "x")] })).toBe(false);
  });
});
