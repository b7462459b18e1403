import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { BoardView } from "./BoardView";
import { FakeBackend } from "../../lib/testing/fake_backend";
import { fake_list_style } from "../../lib/testing/fake_layout";
import type { BoardProps } from "../../shell/view_props";

let fake: FakeBackend;
beforeEach(() => {
  fake = new FakeBackend().install();
});
afterEach(() => {
  cleanup();
  fake.uninstall();
});

function board(overrides: Partial<BoardProps> = {}) {
  const props: BoardProps = {
    snapshot: fake.snapshot(),
    removeOne: vi.fn(),
    remove: vi.fn(),
    downloadingId: "",
    selectIds: new Set(),
    select: vi.fn(),
    busy: false,
    batch: vi.fn(),
    open: vi.fn(),
    importFile: vi.fn(),
    settings: vi.fn(),
    notice: vi.fn(),
    ...overrides,
  };
  render(<BoardView {...props} />);
  return props;
}

const card = (title: string) => screen.getByLabelText(`打开 ${title}`).closest("article") as HTMLElement;

describe("BoardView", () => {
  it("shows the quick start and no filters for an empty library", () => {
    const props = board();
    expect(screen.queryByRole("group", { name: "平台" })).toBeNull();
    fireEvent.click(screen.getByText("去配对"));
    expect(props.settings).toHaveBeenCalled();
    fireEvent.click(screen.getByText("导入本地素材"));
    expect(props.importFile).toHaveBeenCalled();
  });

  it("draws each card's badges from what the asset has", () => {
    const c = [{ index: 0, url: "https://p/0.jpg" }, { index: 0, url: "https://p/0b.jpg" }, { index: 1, url: "https://p/1.jpg" }];
    fake.addAsset({ title: "两图", contentType: "image_note", platform: "xiaohongshu", localImages: ["/c/a.jpg", "/c/b.jpg"], mediaLocalPath: "/c/a.jpg" });
    fake.addAsset({ title: "候选两图", contentType: "image_note", mediaCandidates: c });
    fake.addAsset({ title: "无图", contentType: "image_note" });
    const downloading = fake.addAsset({ title: "下载中", mediaCandidates: c, durationMs: 65_000 });
    fake.addAsset({ title: "音频", contentType: "audio", mediaLocalPath: "/c/x.mp3" });
    board({ downloadingId: downloading.id });
    const text = (title: string, cls: string) => card(title).querySelector(cls)?.textContent ?? null;
    expect(text("两图", ".media-type")).toBe("2 张");
    expect(text("两图", ".metadata-badge")).toBeNull();
    expect(card("两图").querySelector(".cover")!.className).toBe("cover note");
    expect(text("候选两图", ".media-type")).toBe("2 张");
    expect(text("候选两图", ".metadata-badge")).toBe("待下载原片");
    expect(text("无图", ".media-type")).toBe("1 张");
    expect(text("无图", ".metadata-badge")).toBe("需补采");
    expect(text("下载中", ".metadata-badge")).toBe("下载原片中…");
    expect(text("下载中", ".media-type")).toBe("01:05");
    expect(text("音频", ".media-type")).toBe("音频");
    expect(screen.getByText("素材").querySelector(".counter")?.textContent).toBe("5");
  });

  it("keeps the pill counts when a filter is chosen and shows the hot-folder hint for 视频号", () => {
    fake.addAsset({ title: "抖音作品" });
    fake.addAsset({ title: "本地", platform: "local", mediaLocalPath: "/c/l.mp4" });
    board();
    const states = within(screen.getByRole("group", { name: "采集状态" }));
    const labels = () => states.getAllByRole("button").map((b) => b.textContent);
    expect(labels()).toEqual(["全部 (2)", "缺原片 (1)", "缺评论 (1)"]);
    const platforms = within(screen.getByRole("group", { name: "平台" }));
    fireEvent.click(platforms.getByText("本地"));
    expect(labels()).toEqual(["全部 (2)", "缺原片 (1)", "缺评论 (1)"]);
    expect(platforms.getByText("本地").getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(platforms.getByText("视频号"));
    expect(screen.getByText("V1.5 支持热目录/本地导入视频号素材", { selector: "h2" })).toBeTruthy();
    fireEvent.click(screen.getByText("缺评论 (1)"));
    fireEvent.click(platforms.getByText("全部"));
    fireEvent.change(screen.getByLabelText("内容形态"), { target: { value: "audio" } });
    expect(screen.getByText("没有符合条件的素材")).toBeTruthy();
  });

  it("hands card actions to the shell and opens the original page for a re-capture", async () => {
    const asset = fake.addAsset({ title: "补采", workId: "7000", url: "https://www.douyin.com/video/7000" });
    const props = board();
    fireEvent.click(screen.getByLabelText("打开 补采"));
    fireEvent.click(screen.getByText("补采", { selector: ".card-title > span" }));
    expect(props.open).toHaveBeenCalledTimes(2);
    expect(props.open).toHaveBeenCalledWith(expect.objectContaining({ id: asset.id }), 0);
    fireEvent.click(screen.getByLabelText("删除 补采"));
    expect(props.removeOne).toHaveBeenCalledWith(expect.objectContaining({ id: asset.id }));
    fireEvent.click(screen.getByLabelText("选择 补采"));
    const update = vi.mocked(props.select).mock.calls[0][0] as (ids: ReadonlySet<string>) => ReadonlySet<string>;
    expect(update(new Set())).toEqual(new Set([asset.id]));
    expect(update(new Set([asset.id]))).toEqual(new Set());
    await act(async () => {
      fireEvent.click(screen.getByText("去补采原片"));
    });
    expect(fake.calls("openOriginalPage")).toEqual([{ assetId: asset.id }]);
    expect(props.notice).toHaveBeenCalledWith("已在浏览器打开原作品页，请点右上角扩展「一键采当前作品」完成补采");
  });

  it("offers a comment re-capture only on douyin and xiaohongshu with a work id", () => {
    fake.addAsset({ title: "缺评论", mediaLocalPath: "/c/a.mp4" });
    fake.addAsset({ title: "视频号", platform: "wechat_channels" });
    fake.addAsset({ title: "无作品号", workId: "" });
    board();
    expect(within(card("缺评论")).getByText("去补采评论")).toBeTruthy();
    expect(card("视频号").querySelector(".card-recapture")).toBeNull();
    expect(card("无作品号").querySelector(".card-recapture")).toBeNull();
  });

  it("disables check boxes and deletes while busy, but still opens", () => {
    fake.addAsset({ title: "忙碌" });
    const props = board({ busy: true });
    expect((screen.getByLabelText("选择 忙碌") as HTMLInputElement).disabled).toBe(true);
    expect((screen.getByLabelText("删除 忙碌") as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByText("去补采原片") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByLabelText("打开 忙碌"));
    expect(props.open).toHaveBeenCalled();
  });

  it("counts hidden selected assets in the batch bar and starts batches and exports", () => {
    const hidden = fake.addAsset({ title: "隐藏", platform: "local", mediaLocalPath: "/c/h.mp4" });
    fake.addAsset({ title: "可见" });
    const props = board({ selectIds: new Set([hidden.id]) });
    fireEvent.click(within(screen.getByRole("group", { name: "平台" })).getByText("抖音"));
    const bar = within(screen.getByRole("region", { name: "批量操作" }));
    expect(bar.getByText("已选 1 项")).toBeTruthy();
    fireEvent.click(bar.getByText("批量转写"));
    expect(props.batch).toHaveBeenCalledWith("asr");
    fireEvent.click(bar.getByText("批量导出"));
    fireEvent.click(within(screen.getByRole("dialog", { name: "批量导出" })).getByText("批量汇总 CSV（UTF-8 BOM）"));
    expect(props.batch).toHaveBeenLastCalledWith("csv");
    expect(screen.queryByRole("dialog", { name: "批量导出" })).toBeNull();
    fireEvent.click(bar.getByLabelText("清空选择"));
    expect(props.select).toHaveBeenCalledWith(new Set());
  });

  it("keeps both of two check-box clicks made before the board redraws", () => {
    fake.addAsset({ title: "甲" });
    fake.addAsset({ title: "乙" });
    function Harness() {
      const [ids, setIds] = useState<ReadonlySet<string>>(() => new Set());
      return (
        <BoardView
          snapshot={fake.snapshot()}
          removeOne={vi.fn()}
          remove={vi.fn()}
          downloadingId=""
          selectIds={ids}
          select={setIds}
          busy={false}
          batch={vi.fn()}
          open={vi.fn()}
          importFile={vi.fn()}
          settings={vi.fn()}
          notice={vi.fn()}
        />
      );
    }
    render(<Harness />);
    act(() => {
      (screen.getByLabelText("选择 甲") as HTMLInputElement).click();
      (screen.getByLabelText("选择 乙") as HTMLInputElement).click();
    });
    expect(screen.getByText("已选 2 项")).toBeTruthy();
    expect((screen.getByLabelText("选择 甲") as HTMLInputElement).checked).toBe(true);
  });
});

describe("BoardView on a long board", () => {
  it("draws a selection without reading the page's layout", () => {
    const style = fake_list_style("cover-grid", { gridTemplateColumns: "160px 160px 160px 160px", rowGap: "24px" });
    const rect = vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const height = this.classList.contains("asset-card") ? 376 : 0;
      return { top: 0, bottom: height, height, left: 0, right: 160, width: 160, x: 0, y: 0, toJSON() {} } as DOMRect;
    });
    try {
      vi.stubGlobal("innerHeight", 800);
      for (let i = 0; i < 2000; i += 1) fake.addAsset({ title: `作品${i}`, mediaLocalPath: `/c/${i}.mp4` });
      const props = board();
      const first = fake.snapshot().assets[0];
      expect(rect).toHaveBeenCalled();
      rect.mockClear();
      style.mockClear();
      act(() => {
        render(<BoardView {...props} selectIds={new Set([first.id])} />, { container: document.body.firstElementChild as HTMLElement });
      });
      expect(card(first.title).className).toBe("asset-card selected");
      expect(screen.getByText("已选 1 项")).toBeTruthy();
      // Neither a card's size nor the grid's style was read to show it.
      expect(rect).not.toHaveBeenCalled();
      expect(style).not.toHaveBeenCalled();
    } finally {
      rect.mockRestore();
      style.mockRestore();
      vi.unstubAllGlobals();
    }
  });

  it("draws the rows near the visible part and stands in for the rest with the grid's padding", async () => {
    const style = fake_list_style("cover-grid", { gridTemplateColumns: "160px 160px 160px 160px", rowGap: "24px" });
    // Every card is 376 px high; the grid starts 200 px below the top of the page.
    let scrolled = 0;
    const rect = vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const top = this.classList.contains("cover-grid") ? 200 - scrolled : 0;
      const height = this.classList.contains("asset-card") ? 376 : 0;
      return { top, bottom: top + height, height, left: 0, right: 160, width: 160, x: 0, y: top, toJSON() {} } as DOMRect;
    });
    try {
      vi.stubGlobal("innerHeight", 800);
      for (let i = 0; i < 2000; i += 1) fake.addAsset({ title: `作品${i}`, mediaLocalPath: `/c/${i}.mp4` });
      board({ selectIds: new Set([fake.snapshot().assets[1999].id]) });
      const grid = document.querySelector(".cover-grid") as HTMLElement;
      const titles = () => [...document.querySelectorAll(".card-title")].map((b) => b.textContent);
      // Rows of 400 px (card and gap) over the view (800 px) and 200 px beyond
      // it: the grid's first 600 px and 200 px more, rows 0-2.
      expect(titles()[0]).toBe("作品1999");
      expect(document.querySelectorAll(".asset-card")).toHaveLength(12);
      expect(parseFloat(grid.style.paddingTop) || 0).toBe(0);
      expect(parseFloat(grid.style.paddingBottom)).toBe(497 * 400);

      scrolled = 100 * 400 + 200;
      await act(async () => {
        window.dispatchEvent(new Event("scroll"));
        await new Promise((resolve) => requestAnimationFrame(resolve));
      });
      // The band 39 800-41 000 px of the grid: rows 99 (its card ends at
      // 39 976) to 102 (it starts at 40 800).
      const shown = titles();
      expect(shown).toHaveLength(4 * 4);
      expect(shown[0]).toBe(`作品${1999 - 99 * 4}`);
      expect(parseFloat(grid.style.paddingTop)).toBe(99 * 400);
      expect(parseFloat(grid.style.paddingTop) + parseFloat(grid.style.paddingBottom)).toBe((500 - 4) * 400);
      // The selection and the batch bar still cover cards that are not drawn.
      expect(screen.getByText("已选 1 项")).toBeTruthy();
    } finally {
      rect.mockRestore();
      style.mockRestore();
      vi.unstubAllGlobals();
    }
  });
});
