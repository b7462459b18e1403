import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { LibraryView } from "./LibraryView";
import { FakeBackend } from "../../lib/testing/fake_backend";
import { fake_list_style } from "../../lib/testing/fake_layout";
import type { LibraryProps } from "../../shell/view_props";

let fake: FakeBackend;
beforeEach(() => {
  fake = new FakeBackend().install();
});
afterEach(() => {
  cleanup();
  fake.uninstall();
});

function library(overrides: Partial<LibraryProps> = {}) {
  const props: LibraryProps = {
    snapshot: fake.snapshot(),
    removeOne: vi.fn(),
    busy: false,
    open: vi.fn(),
    search: vi.fn(),
    importFile: vi.fn(),
    notice: vi.fn(),
    ...overrides,
  };
  render(<LibraryView {...props} />);
  return props;
}

const rows = () => [...document.querySelectorAll(".library-row b")].map((b) => b.textContent);

describe("LibraryView", () => {
  it("lists all works or one collection's", () => {
    fake.addAsset({ title: "抖音一", collectionId: "c1", collectionName: "火锅" });
    fake.addAsset({ title: "本地一", platform: "local", collectionId: "本地素材", mediaLocalPath: "/c/a.mp4" });
    const props = library();
    expect(screen.getByText("全部素材 2").closest("button")!.className).toBe("chosen");
    expect(rows()).toEqual(["本地一", "抖音一"]);
    fireEvent.click(screen.getByText("火锅"));
    expect(screen.getByRole("heading", { name: "火锅" })).toBeTruthy();
    expect(rows()).toEqual(["抖音一"]);
    fireEvent.click(screen.getByText("搜索资产"));
    expect(props.search).toHaveBeenCalled();
    fireEvent.click(screen.getByLabelText("删除 抖音一"));
    expect(props.removeOne).toHaveBeenCalledWith(expect.objectContaining({ title: "抖音一" }));
    expect(props.open).not.toHaveBeenCalled();
  });

  it("shows creators without local imports, with their numbers and the profile button", async () => {
    fake.addAsset({ title: "作品甲", authorId: "MS4wLjAB", authorName: "博主甲", metrics: { ...fake.snapshot().assets[0]?.metrics, likes: null, comments: null, collects: null, shares: null, authorFans: null, likeToFansRatio: null, collectToLikeRatio: null } });
    fake.addAsset({ title: "视频号作品", platform: "wechat_channels", authorId: "wx_1", authorName: "视频号博主" });
    fake.addAsset({ title: "本地", platform: "local", authorName: "我", mediaLocalPath: "/c/l.mp4" });
    fake.addAsset({ title: "无作者" });
    library();
    fireEvent.click(screen.getByText("对标博主", { selector: "button" }));
    expect(screen.getByRole("heading", { name: "全部对标博主作品" })).toBeTruthy();
    expect(rows()).toEqual(["无作者", "视频号作品", "作品甲"]);
    expect(screen.getByText("全部博主 2")).toBeTruthy();
    fireEvent.click(screen.getByText("博主甲 · 抖音"));
    const section = within(screen.getByRole("region", { name: "博主甲" }));
    expect(section.getByText(/^7天新增/).textContent).toBe("7天新增 0 · 均赞 — · 爆款率 0%");
    await act(async () => {
      fireEvent.click(section.getByText("去主页补采新作品"));
    });
    expect(fake.calls("openCreatorProfile")).toEqual([{ platform: "douyin", authorId: "MS4wLjAB" }]);
    fireEvent.click(screen.getByText("视频号博主 · 视频号"));
    expect(screen.queryByText("去主页补采新作品")).toBeNull();
  });

  it("offers an import when a collection is empty", () => {
    const props = library();
    expect(screen.getByText("项目集中还没有素材")).toBeTruthy();
    fireEvent.click(screen.getByText("导入素材"));
    expect(props.importFile).toHaveBeenCalled();
    fireEvent.click(screen.getByText("对标博主", { selector: "button" }));
    expect(screen.getByText("还没有可追踪的对标博主")).toBeTruthy();
  });
});

describe("LibraryView on a long list", () => {
  it("draws the rows near the visible part and stands in for the rest with the list's padding", async () => {
    // A plain list: no grid tracks, no row gap; rows of 66 px; the list starts 150 px down.
    const style = fake_list_style("asset-list", { gridTemplateColumns: "none", rowGap: "normal" });
    let scrolled = 0;
    const rect = vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const top = this.classList.contains("asset-list") ? 150 - scrolled : 0;
      const height = this.classList.contains("library-row") ? 66 : 0;
      return { top, bottom: top + height, height, left: 0, right: 600, width: 600, x: 0, y: top, toJSON() {} } as DOMRect;
    });
    try {
      vi.stubGlobal("innerHeight", 800);
      for (let i = 0; i < 2000; i += 1) fake.addAsset({ title: `作品${i}`, updatedAt: `2026-01-01T00:00:${String(i % 60).padStart(2, "0")}.${String(i).padStart(4, "0")}Z` });
      // Rows the window takes back before the first frame were drawn for
      // nothing: a list is one column from its first render on.
      const changes = new MutationObserver(() => {});
      changes.observe(document.body, { childList: true, subtree: true });
      library();
      const takenBack = changes
        .takeRecords()
        .flatMap((record) => [...record.removedNodes])
        .filter((node) => node instanceof HTMLElement && node.classList.contains("library-row")).length;
      changes.disconnect();
      const list = document.querySelector(".asset-list") as HTMLElement;
      const drawn = document.querySelectorAll(".library-row").length;
      expect(takenBack).toBeLessThan(5);
      // The view (800 px) and 200 px beyond it.
      expect(drawn).toBeGreaterThanOrEqual(Math.ceil((800 + 200 - 150) / 66));
      expect(drawn).toBeLessThan(40);
      expect(parseFloat(list.style.paddingBottom)).toBe((2000 - drawn) * 66);

      scrolled = 1000 * 66;
      await act(async () => {
        window.dispatchEvent(new Event("scroll"));
        await new Promise((resolve) => requestAnimationFrame(resolve));
      });
      const rows = document.querySelectorAll(".library-row");
      const first = Math.round(parseFloat(list.style.paddingTop) / 66);
      expect(first).toBeGreaterThan(950);
      expect(first).toBeLessThanOrEqual(1000 - Math.floor(200 / 66));
      expect(rows.length).toBeLessThan(48);
      expect(first + rows.length + parseFloat(list.style.paddingBottom) / 66).toBe(2000);
      // The count is of every listed work, not the drawn ones.
      expect(screen.getByText("2000 项")).toBeTruthy();
    } finally {
      rect.mockRestore();
      style.mockRestore();
      vi.unstubAllGlobals();
    }
  });
});
