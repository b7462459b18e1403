import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { LibraryView } from "./LibraryView";
import { FakeBackend } from "../../lib/testing/fake_backend";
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
