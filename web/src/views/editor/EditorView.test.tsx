import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { EditorView, PLAYER_SIZE_WAIT_MS } from "./EditorView";
import { text_diff } from "./TranscriptPanel";
import { FakeBackend } from "../../lib/testing/fake_backend";
import type { AssetDocument } from "../../lib/contract";

let fake: FakeBackend;
let notices: unknown[];

// jsdom has no media pipeline: give the element a clock and metadata a test can set.
const media = { readyState: 0, duration: 120, videoWidth: 1920, videoHeight: 1080 };
const times = new WeakMap<HTMLMediaElement, number>();

beforeEach(() => {
  fake = new FakeBackend().install();
  notices = [];
  media.readyState = 0;
  for (const [name, get] of [
    ["readyState", () => media.readyState],
    ["duration", () => media.duration],
    ["videoWidth", () => media.videoWidth],
    ["videoHeight", () => media.videoHeight],
  ] as const) {
    vi.spyOn(HTMLVideoElement.prototype, name, "get").mockImplementation(get);
  }
  vi.spyOn(HTMLMediaElement.prototype, "currentTime", "get").mockImplementation(function (this: HTMLMediaElement) {
    return times.get(this) ?? 0;
  });
  vi.spyOn(HTMLMediaElement.prototype, "currentTime", "set").mockImplementation(function (this: HTMLMediaElement, v: number) {
    times.set(this, v);
  });
  vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  fake.uninstall();
});

function Harness({ id, jump = { ms: 0, n: 0 }, busy = false }: { id: string; jump?: { ms: number; n: number }; busy?: boolean }) {
  const [asset, setAsset] = useState<AssetDocument>(() => structuredClone(fake.asset(id)));
  return (
    <EditorView
      asset={asset}
      snapshot={fake.snapshot()}
      busy={busy}
      importFile={() => {}}
      remove={() => {}}
      jump={jump}
      notice={(message) => notices.push(message)}
      refresh={async () => setAsset(structuredClone(fake.asset(id)))}
    />
  );
}

const candidate = { index: 0, url: "https://cdn.example.com/v.mp4" };

describe("EditorView", () => {
  it("pulls a missing original once by itself and not again after cleaning it", async () => {
    const asset = fake.addAsset({ platform: "douyin", workId: "7001", contentType: "video", mediaCandidates: [candidate], mediaLocalPath: null });
    const release = fake.hold("ensureOriginal");
    render(<Harness id={asset.id} />);
    expect(await screen.findByText("正在加载原片…")).toBeTruthy();
    // A second action while the pull runs is ignored without a message.
    fireEvent.click(screen.getByRole("button", { name: "同步飞书" }));
    await act(async () => release());
    await waitFor(() => expect(document.querySelector("video")).not.toBeNull());
    expect(fake.calls("ensureOriginal")).toHaveLength(1);
    expect(fake.calls("syncFeishu")).toHaveLength(0);
    expect(notices).toEqual([]);

    fireEvent.click(screen.getByRole("button", { name: "清理本地原片（保留文稿）" }));
    expect(screen.getByText("清理后可重新拉取或补采原片。文稿会保留。")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "确认清理" }));
    await waitFor(() => expect(fake.calls("removeOriginal")).toEqual([{ assetId: asset.id, force: true }]));
    await waitFor(() => expect(screen.getByText("原片暂不可播放")).toBeTruthy());
    expect(fake.calls("ensureOriginal")).toHaveLength(1);
  });

  it("falls back to the extracted audio when the original cannot be played", async () => {
    const asset = fake.addAsset({ contentType: "video", mediaLocalPath: "/m/a.mp4", audioLocalPath: "/m/a.m4a" });
    render(<Harness id={asset.id} />);
    const video = document.querySelector("video")!;
    expect(video.getAttribute("src")).toContain(encodeURIComponent("/m/a.mp4"));
    expect(screen.queryByText("原片缓存已清理 · 音频回放")).toBeNull();
    fireEvent.error(video);
    expect(document.querySelector("video")!.getAttribute("src")).toContain(encodeURIComponent("/m/a.m4a"));
    expect(screen.getByText("原片缓存已清理 · 音频回放")).toBeTruthy();
    fireEvent.error(document.querySelector("video")!);
    expect(screen.getByText("原片暂不可播放")).toBeTruthy();
  });

  it("applies a pending seek when the metadata arrive, cycles the rate and shows the current sentence", async () => {
    const asset = fake.addAsset({ contentType: "video", mediaLocalPath: "/m/a.mp4", metrics: { likes: 12000, comments: null, collects: 300, shares: 5, authorFans: null, likeToFansRatio: null, collectToLikeRatio: 0.254 } });
    fake.addVersion(asset.id, { fullText: "开场 重点", segments: [
      { seq: 1, startMs: 0, endMs: 60000, text: "开场" },
      { seq: 2, startMs: 60000, endMs: 70000, text: "重点在这里" },
    ] });
    render(<Harness id={asset.id} jump={{ ms: 65000, n: 1 }} />);
    const video = document.querySelector("video")!;
    expect(video.currentTime).toBe(0);
    fireEvent.loadedMetadata(video);
    expect(video.currentTime).toBe(65);
    await waitFor(() => expect(document.querySelector(".subtitles")?.textContent).toBe("重点在这里"));
    expect(document.querySelector(".segment.current")?.getAttribute("data-seq")).toBe("2");
    expect(document.querySelector(".player")!.className).toBe("player landscape");
    expect(document.querySelector(".metrics")!.textContent).toBe("点赞1.2万收藏300评论—分享5藏赞比25%");

    const rate = screen.getByRole("button", { name: "切换播放倍速" });
    const seen = [rate.textContent];
    for (let i = 0; i < 3; i++) {
      fireEvent.click(rate);
      seen.push(rate.textContent);
    }
    expect(seen).toEqual(["1.0×", "1.5×", "2.0×", "1.0×"]);
    expect(video.playbackRate).toBe(1);
  });

  it("picks the picture of the last timed OCR block and names the saved picture after it", async () => {
    const images = [1, 2, 3, 4, 5].map((n) => `/m/note-${n}.webp`);
    const asset = fake.addAsset({ contentType: "image_note", title: "春季/穿搭?", localImages: images, mediaLocalPath: images[0],
      mediaCandidates: images.map((_, index) => ({ index, url: `https://cdn.example.com/${index}.webp` })) });
    fake.ocr.set(asset.id, [
      { frameIndex: 1, timestampMs: 1000, imagePath: "", text: "第二张" },
      { frameIndex: 2, timestampMs: 3000, imagePath: "", text: "第三张" },
      { frameIndex: 4, timestampMs: 9000, imagePath: "", text: "第五张" },
    ]);
    fake.dialogs = ["/home/u/out.webp"];
    render(<Harness id={asset.id} jump={{ ms: 5000, n: 1 }} />);
    expect(await screen.findByAltText("春季/穿搭? 第 3 张")).toBeTruthy();
    expect(screen.getByText("3 / 5")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "另存为原片" }));
    await waitFor(() => expect(fake.calls("saveOriginal")).toHaveLength(1));
    const call = fake.calls("saveOriginal")[0];
    expect(call.index).toBe(2);
    expect(String(call.filename)).toMatch(/-3\.webp$/);
    expect(String(call.filename)).not.toMatch(/[/?]/);
  });

  it("exports the shown version through the save dialog", async () => {
    const asset = fake.addAsset({ contentType: "video", title: "火锅探店", mediaLocalPath: "/m/a.mp4" });
    fake.addVersion(asset.id, { fullText: "第一句", segments: [{ seq: 1, startMs: 0, endMs: 1000, text: "第一句" }] });
    fake.dialogs = ["/home/u/x.txt"];
    render(<Harness id={asset.id} />);
    const button = screen.getByRole("button", { name: "导出" });
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(button);
    fireEvent.click(screen.getByRole("button", { name: "纯文本" }));
    await waitFor(() => expect(fake.saved).toHaveLength(1));
    expect(fake.saved[0].filename).toMatch(/\.txt$/);
    expect(new TextDecoder().decode(fake.saved[0].bytes)).toContain("第一句");
    await waitFor(() => expect(notices).toEqual(["已导出到 /home/u/x.txt"]));
  });

  it.each([
    ["without text or tags on the raw transcript", { descText: "", tags: [] }, "原始逐字稿", null],
    ["with text on its text", { descText: "正文一段", tags: [] }, "笔记正文", null],
    ["with tags only on its text, tags shown", { descText: "", tags: ["穿搭", "春季"] }, "笔记正文", "#穿搭\u3000#春季"],
  ])("opens a picture note %s", async (_, fields, pressed, tagLine) => {
    const asset = fake.addAsset({ contentType: "image_note", localImages: ["/m/1.jpg"], mediaLocalPath: "/m/1.jpg", ...fields });
    render(<Harness id={asset.id} />);
    expect(screen.getByRole("button", { name: "笔记正文" })).toBeTruthy();
    expect(screen.getByRole("button", { name: pressed }).getAttribute("aria-pressed")).toBe("true");
    if (tagLine) expect(document.querySelector(".note-body .tag-list")?.textContent).toBe(tagLine);
  });

  it("disables the local-file buttons while an action runs or the shell is busy", async () => {
    const asset = fake.addAsset({ contentType: "video", mediaLocalPath: "/m/a.mp4" });
    const release = fake.hold("syncFeishu");
    render(<Harness id={asset.id} />);
    const local = () => ["定位本地文件", "另存为原片"].map((name) => (screen.getByRole("button", { name }) as HTMLButtonElement).disabled);
    expect(local()).toEqual([false, false]);
    fireEvent.click(screen.getByRole("button", { name: "同步飞书" }));
    await waitFor(() => expect(local()).toEqual([true, true]));
    await act(async () => release());
    await waitFor(() => expect(local()).toEqual([false, false]));
  });

  it("offers nothing about the work's transcripts before its detail is read", async () => {
    const asset = fake.addAsset({ contentType: "video", mediaLocalPath: "/m/a.mp4" });
    fake.addVersion(asset.id, { fullText: "已经转写过", segments: [{ seq: 0, startMs: 0, endMs: 2000, text: "已经转写过" }] });
    const release = fake.hold("detail");
    render(<Harness id={asset.id} />);
    await waitFor(() => expect(fake.calls("detail")).toHaveLength(1));
    // Not "no transcript yet" with a button that would transcribe the work again.
    for (const tab of ["原始逐字稿", "AI 精修稿", "差异对比", "评论区", "AI 创作"]) {
      fireEvent.click(screen.getByRole("button", { name: tab }));
      expect(screen.queryByRole("button", { name: "开始转写" })).toBeNull();
      expect(screen.queryByRole("button", { name: "生成精修稿" })).toBeNull();
      expect(screen.queryByText(/还没有|尚未同步/)).toBeNull();
    }
    fireEvent.click(screen.getByRole("button", { name: "原始逐字稿" }));
    await act(async () => release());
    await waitFor(() => expect(document.querySelector(".transcript")?.textContent).toContain("已经转写过"));
    expect(screen.queryByRole("button", { name: "开始转写" })).toBeNull();
  });

  it("gives the player no room and hides what lies under it until the clip's shape is known", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const cases = [
        { name: "landscape metadata", fields: { mediaLocalPath: "/m/a.mp4" }, settle: (video: HTMLVideoElement) => fireEvent.loadedMetadata(video), shape: "player landscape" },
        { name: "audio without a picture", fields: { contentType: "audio", mediaLocalPath: null, audioLocalPath: "/m/a.m4a" }, settle: (video: HTMLVideoElement) => {
          media.videoWidth = 0;
          fireEvent.loadedMetadata(video);
        }, shape: "player" },
        { name: "no file that plays", fields: { mediaLocalPath: "/m/a.mp4" }, settle: (video: HTMLVideoElement) => fireEvent.error(video), shape: "player" },
        { name: "a clip that stays silent", fields: { mediaLocalPath: "/m/a.mp4" }, settle: () => vi.advanceTimersByTime(PLAYER_SIZE_WAIT_MS), shape: "player" },
      ];
      for (const { name, fields, settle, shape } of cases) {
        media.videoWidth = 1920;
        const asset = fake.addAsset({ contentType: "video", ...fields });
        const { unmount } = render(<Harness id={asset.id} />);
        const player = document.querySelector(".player")!;
        expect([name, player.className, player.getAttribute("aria-busy")]).toEqual([name, "player sizing", "true"]);
        act(() => settle(document.querySelector("video")!));
        expect([name, player.className, player.getAttribute("aria-busy")]).toEqual([name, shape, null]);
        unmount();
      }
    } finally {
      vi.useRealTimers();
    }
  });

  it("shows a picture note, or a work without a file, at once, and keeps that shape when the original comes later", async () => {
    const note = fake.addAsset({ contentType: "image_note", localImages: ["/m/1.jpg"] });
    const { unmount } = render(<Harness id={note.id} />);
    expect(document.querySelector(".player")!.className).toBe("player");
    unmount();

    const asset = fake.addAsset({ platform: "douyin", workId: "7002", contentType: "video", mediaCandidates: [candidate], mediaLocalPath: null });
    const release = fake.hold("ensureOriginal");
    render(<Harness id={asset.id} />);
    expect(await screen.findByText("正在加载原片…")).toBeTruthy();
    expect(document.querySelector(".player")!.className).toBe("player");
    await act(async () => release());
    await waitFor(() => expect(document.querySelector("video")).not.toBeNull());
    expect(document.querySelector(".player")!.className).toBe("player");
  });

  it("disables what starts an action while the shell runs one, but not copying or playing", async () => {
    const asset = fake.addAsset({ contentType: "video", mediaLocalPath: "/m/a.mp4", descText: "正文" });
    render(<Harness id={asset.id} busy />);
    const state = (name: string) => (screen.getByRole("button", { name }) as HTMLButtonElement).disabled;
    await screen.findByRole("button", { name: "开始转写" });
    for (const name of ["定位本地文件", "另存为原片", "同步飞书", "开始转写"]) expect(state(name)).toBe(true);
    for (const name of ["复制正文", "播放"]) expect(state(name)).toBe(false);
  });
});

describe("transcript panel", () => {
  it("saves a corrected sentence as a new manual version with every segment, and nothing when unchanged", async () => {
    const asset = fake.addAsset({ contentType: "video", mediaLocalPath: "/m/a.mp4" });
    const segments = Array.from({ length: 10 }, (_, i) => ({ seq: i + 1, startMs: i * 1000, endMs: i * 1000 + 900, text: `第${i + 1}句` }));
    const base = fake.addVersion(asset.id, { fullText: segments.map((s) => s.text).join("\n"), segments });
    render(<Harness id={asset.id} />);

    fireEvent.click(await screen.findByRole("button", { name: "校订第 2 句" }));
    fireEvent.blur(screen.getByRole("textbox", { name: "校订句子" }));
    expect(fake.calls("saveVersion")).toHaveLength(0);

    fireEvent.click(screen.getByRole("button", { name: "校订第 3 句" }));
    const box = screen.getByRole("textbox", { name: "校订句子" });
    expect(screen.getByRole("status").textContent).toBe("编辑中 · 离开句子时保存");
    fireEvent.change(box, { target: { value: "改好的第三句" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await waitFor(() => expect(fake.calls("saveVersion")).toHaveLength(1));
    const saved = fake.calls("saveVersion")[0] as { kind: string; engineName: string; parentVersionId: string; segments: { text: string }[]; fullText: string };
    expect(saved.kind).toBe("manual_edit");
    expect(saved.engineName).toBe("人工校订");
    expect(saved.parentVersionId).toBe(base.id);
    expect(saved.segments.map((s) => s.text)).toEqual(segments.map((s, i) => (i === 2 ? "改好的第三句" : s.text)));
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("已自动保存"));
    expect((screen.getByRole("combobox", { name: "文稿版本" }) as HTMLSelectElement).selectedOptions[0].textContent).toBe("版本 2 · 人工校订");
    expect(screen.getByText("改好的第三句")).toBeTruthy();
  });

  it("starts proofreading with the caret after the text, and Escape leaves without saving", async () => {
    const asset = fake.addAsset({ contentType: "video", mediaLocalPath: "/m/a.mp4" });
    fake.addVersion(asset.id, { fullText: "第一句\n第二句", segments: [
      { seq: 1, startMs: 0, endMs: 1000, text: "第一句" },
      { seq: 2, startMs: 1000, endMs: 2000, text: "第二句" },
    ] });
    render(<Harness id={asset.id} />);
    fireEvent.click(await screen.findByRole("button", { name: "校订第 2 句" }));
    const box = screen.getByRole("textbox", { name: "校订句子" }) as HTMLTextAreaElement;
    expect(document.activeElement).toBe(box);
    expect([box.selectionStart, box.selectionEnd]).toEqual([3, 3]);
    fireEvent.change(box, { target: { value: "改了一半" } });
    fireEvent.keyDown(box, { key: "Escape" });
    fireEvent.blur(box);
    expect(screen.queryByRole("textbox", { name: "校订句子" })).toBeNull();
    expect(screen.getByText("第二句")).toBeTruthy();
    expect(screen.getByRole("status").textContent).toBe("已同步至本机");
    await act(async () => {});
    expect(fake.calls("saveVersion")).toHaveLength(0);
  });

  it("lists the picture text under an empty transcript", async () => {
    const asset = fake.addAsset({ contentType: "video", mediaLocalPath: "/m/a.mp4" });
    fake.ocr.set(asset.id, [{ frameIndex: 0, timestampMs: 1000, imagePath: "", text: "招牌毛肚" }]);
    render(<Harness id={asset.id} />);
    expect(await screen.findByText("画面文字 · 招牌毛肚")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "还没有逐字稿" })).toBeTruthy();
  });

  it("edits a version without segments as one sentence", async () => {
    const asset = fake.addAsset({ contentType: "video", mediaLocalPath: "/m/a.mp4" });
    fake.addVersion(asset.id, { fullText: "整段文字", segments: [] });
    render(<Harness id={asset.id} />);
    fireEvent.click(await screen.findByRole("button", { name: "校订第 1 句" }));
    const box = screen.getByRole("textbox", { name: "校订句子" });
    fireEvent.change(box, { target: { value: "改过的整段" } });
    fireEvent.blur(box);
    await waitFor(() => expect(fake.calls("saveVersion")).toHaveLength(1));
    expect(fake.calls("saveVersion")[0]).toMatchObject({ segments: [], fullText: "改过的整段" });
  });
});

describe("glossary", () => {
  it.each([
    ["replaces the term in every sentence in one new version", ["慢慢的地走", "轻轻的地说"], 1, ["慢慢的走", "轻轻的说"]],
    ["only stores the entry when no sentence holds the term", ["你好", "再见"], 0, null],
  ])("%s", async (_, texts, saves, expected) => {
    const asset = fake.addAsset({ contentType: "video", mediaLocalPath: "/m/a.mp4" });
    fake.addVersion(asset.id, { fullText: texts.join("\n"), segments: texts.map((text, i) => ({ seq: i + 1, startMs: i * 1000, endMs: i * 1000 + 500, text })) });
    render(<Harness id={asset.id} />);
    await screen.findByRole("button", { name: "校订第 1 句" });
    fireEvent.click(screen.getByRole("button", { name: "热词库" }));
    fireEvent.change(screen.getByRole("textbox", { name: "原词" }), { target: { value: " 的地 " } });
    fireEvent.change(screen.getByRole("textbox", { name: "替换为" }), { target: { value: "的" } });
    fireEvent.click(screen.getByRole("button", { name: "加入行业热词并全篇替换" }));
    await waitFor(() => expect(notices).toEqual(["行业热词已保存"]));
    expect(fake.calls("glossary")).toEqual([{ wrong: "的地", right: "的" }]);
    expect(fake.calls("saveVersion")).toHaveLength(saves);
    if (expected) expect((fake.calls("saveVersion")[0].segments as { text: string }[]).map((s) => s.text)).toEqual(expected);
    expect(screen.queryByRole("dialog", { name: "行业热词" })).toBeNull();
  });

  it("keeps the dialog open when both terms are the same", async () => {
    const asset = fake.addAsset({ contentType: "video", mediaLocalPath: "/m/a.mp4" });
    render(<Harness id={asset.id} />);
    fireEvent.click(screen.getByRole("button", { name: "热词库" }));
    fireEvent.change(screen.getByRole("textbox", { name: "原词" }), { target: { value: "同" } });
    fireEvent.change(screen.getByRole("textbox", { name: "替换为" }), { target: { value: "同 " } });
    fireEvent.click(screen.getByRole("button", { name: "加入行业热词并全篇替换" }));
    await waitFor(() => expect(notices.map(String)).toEqual(["Error: 请输入不同的原词和替换词"]));
    expect(fake.calls("glossary")).toHaveLength(0);
    expect(screen.getByRole("dialog", { name: "行业热词" })).toBeTruthy();
  });
});

describe("text_diff", () => {
  it.each([
    ["abcdef", "abXYef", ["ab", "cd", "XY", "ef"]],
    ["abcdef", "abXdef", ["ab", "c", "X", "def"]],
    ["same", "same", ["same", "", "", ""]],
    ["aaa", "aaaa", ["aaa", "", "a", ""]],
    ["", "新", ["", "", "新", ""]],
  ])("%s → %s", (old, next, parts) => {
    const d = text_diff(old, next);
    expect([d.prefix, d.removed, d.added, d.suffix]).toEqual(parts);
  });
});
