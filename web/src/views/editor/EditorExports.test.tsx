import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { EditorView } from "./EditorView";
import { FakeBackend } from "../../lib/testing/fake_backend";
import { localize_error } from "../../lib/text";
import type { AssetDocument } from "../../lib/contract";

let fake: FakeBackend;
let notices: string[];

beforeEach(() => {
  fake = new FakeBackend().install();
  notices = [];
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  fake.uninstall();
});

function show(asset: AssetDocument, jump = { ms: 0, n: 0 }) {
  const user = userEvent.setup();
  render(
    <EditorView
      asset={asset}
      snapshot={fake.snapshot()}
      busy={false}
      importFile={() => {}}
      remove={() => {}}
      jump={jump}
      notice={(message) => notices.push(localize_error(message))}
      refresh={async () => {}}
    />,
  );
  return user;
}

const button = (scope: HTMLElement, name: string) => within(scope).getByRole("button", { name }) as HTMLButtonElement;

describe("editor exports", () => {
  it("writes a JianYing draft of the shown version through the folder dialog", async () => {
    const asset = fake.addAsset({ contentType: "video", title: "火锅..探店", mediaLocalPath: null, durationMs: 4000 });
    fake.addVersion(asset.id, { fullText: "你好", segments: [{ seq: 1, startMs: 0, endMs: 1500, text: "你好" }] });
    fake.dialogs = ["/home/u/drafts"];
    const user = show(asset);
    await waitFor(() => expect(screen.getByRole("button", { name: "导出" }).hasAttribute("disabled")).toBe(false));
    await user.click(screen.getByRole("button", { name: "导出" }));
    const dialog = screen.getByRole("dialog", { name: "导出文稿" });
    await user.click(button(dialog, "剪映草稿文件夹（视频 + 字幕轨）"));
    await waitFor(() => expect(notices).toEqual(["无本地原片，纯字幕草稿已保存至 /home/u/drafts/火锅_探店"]));
    const call = fake.calls("saveJianyingDraft")[0] as { folderName: string; contentJson: string; assetId: string; reportMedia: boolean };
    expect([call.folderName, call.assetId, call.reportMedia]).toEqual(["火锅_探店", asset.id, true]);
    const content = JSON.parse(call.contentJson) as { materials: { texts: unknown[] }; duration: number };
    expect(content.materials.texts).toHaveLength(1);
    expect(content.duration).toBe(4_000_000);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("offers subtitles only for a timed version and has quick exports in the footer", async () => {
    const asset = fake.addAsset({ contentType: "video", title: "无时间码", mediaLocalPath: null });
    fake.addVersion(asset.id, { fullText: "整段文字", segments: [] });
    fake.dialogs = ["/home/u/a.docx"];
    const user = show(asset);
    const footer = document.querySelector(".script-footer") as HTMLElement;
    await waitFor(() => expect(button(footer, "Word").disabled).toBe(false));
    const srt = button(footer, "SRT 字幕");
    expect([srt.disabled, srt.title]).toEqual([true, "此版本没有字幕时间码"]);
    expect(within(footer).getAllByRole("button").map((b) => b.textContent)).toEqual(["SRT 字幕", "多列 Excel", "Word", "Markdown"]);

    await user.click(screen.getByRole("button", { name: "导出" }));
    const dialog = screen.getByRole("dialog", { name: "导出文稿" });
    expect(button(dialog, "剪映草稿文件夹（视频 + 字幕轨）").disabled).toBe(true);
    expect(button(dialog, "SRT 字幕").disabled).toBe(true);
    await user.click(button(dialog, "关闭"));

    await user.click(button(footer, "Word"));
    await waitFor(() => expect(fake.saved).toHaveLength(1));
    expect(fake.saved[0].filename).toMatch(/\.docx$/);
  });

  it("disables SRT for a version where only some sentences are timed, as the export refuses it", async () => {
    const asset = fake.addAsset({ contentType: "video", title: "部分时间码", mediaLocalPath: null });
    fake.addVersion(asset.id, {
      fullText: "有时间 没时间",
      segments: [
        { seq: 1, startMs: 0, endMs: 1500, text: "有时间" },
        { seq: 2, startMs: 1500, endMs: 1500, text: "没时间" },
      ],
    });
    const user = show(asset);
    const footer = document.querySelector(".script-footer") as HTMLElement;
    await waitFor(() => expect(button(footer, "Word").disabled).toBe(false));
    expect([button(footer, "SRT 字幕").disabled, button(footer, "SRT 字幕").title]).toEqual([true, "此版本没有字幕时间码"]);
    await user.click(screen.getByRole("button", { name: "导出" }));
    expect(button(screen.getByRole("dialog", { name: "导出文稿" }), "SRT 字幕").disabled).toBe(true);
  });

  it("scrolls the sentence of a search hit into view", async () => {
    const scrolled: (string | null)[] = [];
    Element.prototype.scrollIntoView = vi.fn(function (this: Element) {
      scrolled.push(this.getAttribute("data-seq"));
    });
    const asset = fake.addAsset({ contentType: "video", mediaLocalPath: null });
    fake.addVersion(asset.id, {
      fullText: "一 二 三",
      segments: [
        { seq: 1, startMs: 0, endMs: 60_000, text: "一" },
        { seq: 2, startMs: 60_000, endMs: 70_000, text: "二" },
        { seq: 3, startMs: 70_000, endMs: 80_000, text: "三" },
      ],
    });
    show(asset, { ms: 65_000, n: 1 });
    await waitFor(() => expect(scrolled).toEqual(["2"]));
    delete (Element.prototype as Partial<Element>).scrollIntoView;
  });
});
