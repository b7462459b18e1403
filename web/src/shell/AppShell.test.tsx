import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { AppShell, TOAST_MS } from "./AppShell";
import { DEFAULT_SERVICES, type ShellServices } from "./services";
import { flush_page_state_for_testing } from "./page_state";
import { ASSET_BUSY, FakeBackend } from "../lib/testing/fake_backend";
import { call_op } from "../lib/ipc";
import type { AssetDocument, TaggedReply } from "../lib/contract";
import { forget_snapshot } from "../lib/ipc";
import { share_unchanged } from "../lib/share_unchanged";

// The real function, counted.
vi.mock("../lib/share_unchanged", async (original) => {
  const actual = await original<typeof import("../lib/share_unchanged")>();
  return { share_unchanged: vi.fn(actual.share_unchanged) };
});

let fake: FakeBackend;

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeBackend().install();
});

afterEach(() => {
  cleanup();
  fake.uninstall();
  vi.useRealTimers();
});

async function tick(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function start(services?: Partial<ShellServices>) {
  render(<AppShell services={{ ...DEFAULT_SERVICES, ...services }} />);
  await tick();
}

const candidates = [{ index: 0, url: "https://v.example/1.mp4" }];
const toastText = () => document.querySelector(".toast span")?.textContent ?? "";
const click = async (element: Element) => {
  fireEvent.click(element);
  await tick();
};
const select = async (asset: AssetDocument) => click(screen.getByLabelText(`选择 ${asset.title}`));

describe("AppShell poll", () => {
  it("toasts and queues only what a later snapshot brings from the browser", async () => {
    fake.addAsset({ title: "旧作", mediaCandidates: candidates });
    await start();
    expect(toastText()).toBe("");
    expect(fake.calls("ensureOriginal")).toEqual([]);

    const fresh = [1, 2, 3].map((n) => fake.addAsset({ title: `新作${n}`, mediaCandidates: candidates }));
    fake.addAsset({ title: "本地", platform: "local", mediaCandidates: candidates });
    fake.addAsset({ title: "已分离", mediaCandidates: candidates, originalDetached: true });
    fake.addAsset({ title: "无链接" });
    fake.addAsset({ title: "已下载", mediaCandidates: candidates, mediaLocalPath: "/c/x.mp4" });
    await tick(2500);
    expect(toastText()).toBe("已从浏览器入库 6 条素材");
    await tick(100);
    // Newest first, as the snapshot lists them; each download refreshes.
    expect(fake.calls("ensureOriginal").map((a) => a.assetId)).toEqual(fresh.map((a) => a.id).reverse());
    await tick(5000);
    expect(fake.calls("ensureOriginal")).toHaveLength(3);
  });

  it("compares nothing on a poll that finds the workspace unchanged", async () => {
    // The window's tagged reply: a text the page holds is not sent again.
    const ipc = window.__VANTREL_IPC__!;
    const invokeTagged = async (command: string, payload: unknown, tag: string): Promise<TaggedReply> => {
      const value = await ipc.invoke(command, payload);
      const text = JSON.stringify(value);
      return text === tag ? { tag, unchanged: true, value: undefined } : { tag: text, unchanged: false, value };
    };
    window.__VANTREL_IPC__ = { ...ipc, invokeTagged };
    forget_snapshot();
    try {
      fake.addAsset({ title: "甲" });
      await start();
      await tick(2500);
      const counted = vi.mocked(share_unchanged);
      counted.mockClear();
      await tick(2500 * 3);
      expect(counted).not.toHaveBeenCalled();
      expect(screen.getByLabelText("选择 甲")).toBeTruthy();

      fake.addAsset({ title: "乙" });
      await tick(2500);
      expect(screen.getByLabelText("选择 乙")).toBeTruthy();
    } finally {
      window.__VANTREL_IPC__ = ipc;
      forget_snapshot();
    }
  });

  it("drops a snapshot reply that a newer request overtook", async () => {
    fake.addAsset({ title: "第一条" });
    await start();
    const release = fake.holdOnce("snapshot");
    await tick(2500);
    fake.addAsset({ title: "第二条" });
    await click(screen.getByRole("button", { name: "导入素材" }));
    expect(screen.getByLabelText("打开 第二条")).toBeTruthy();
    release();
    await tick();
    expect(screen.getByLabelText("打开 第二条")).toBeTruthy();
  });

  it("shows poll failures in the error strip and retries on request", async () => {
    fake.failWith("snapshot", "Database unavailable");
    await start();
    const strip = screen.getByRole("alert");
    expect(strip.textContent).toContain("操作未完成（Database unavailable），请检查设置后重试");
    fake.clearFailure("snapshot");
    await click(within(strip).getByRole("button", { name: "重试" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows a resumed cloud job's failure in the error strip while the poll goes on", async () => {
    let polls = 0;
    await start({
      syncCaptures: async (onSnapshot, onJobError) => {
        polls += 1;
        onSnapshot(await call_op("snapshot"));
        // The first poll starts a job that fails after the poll has returned.
        if (polls === 1) setTimeout(() => onJobError?.("音频直传失败 403"), 1000);
        return false;
      },
    });
    expect(screen.queryByRole("alert")).toBeNull();
    await tick(1000);
    expect(screen.getByRole("alert").textContent).toContain("音频直传失败 403");
    await tick(5000);
    expect(polls).toBeGreaterThanOrEqual(3);
  });

  it("tells works from the hot folder apart from those of the browser", async () => {
    await start();
    fake.addAsset({ title: "抖音新作" });
    fake.addAsset({ title: "视频号导出", platform: "wechat_channels", sourceScene: "hot_folder", captureLayer: "L3_LOCAL_IMPORT" });
    await tick(2500);
    expect(toastText()).toBe("已从浏览器入库 1 条素材，已从视频号热目录入库 1 条素材");
    fake.addAsset({ title: "又一条", platform: "wechat_channels", sourceScene: "hot_folder", captureLayer: "L3_LOCAL_IMPORT" });
    await tick(2500);
    expect(toastText()).toBe("已从视频号热目录入库 1 条素材");
  });

  it("reports failed automatic downloads, stops after three in a row and lets a failed work rest", async () => {
    await start();
    fake.failWith("ensureOriginal", "Couldn't resolve host name: Could not resolve host: v26-web.douyinvod.com");
    const fresh = [1, 2, 3, 4, 5].map((n) => fake.addAsset({ title: `新作${n}`, mediaCandidates: candidates }));
    await tick(2500);
    await tick(100);
    // Newest first: 新作5, 4 and 3 fail, the other two are not tried.
    expect(fake.calls("ensureOriginal")).toHaveLength(3);
    const offline = "网络不可用：无法连接到服务器，请检查网络连接后重试";
    expect(toastText()).toBe(
      `自动下载原片失败 3 条，已暂停其余 2 条 / 新作5 · ${offline} / 新作4 · ${offline} / 新作3 · ${offline}`,
    );
    expect(screen.queryByText(/正在自动下载/)).toBeNull();

    // Every work changes again: only the two never tried are queued now.
    const touch = (stamp: string) => fresh.forEach((asset) => Object.assign(asset, { updatedAt: stamp }));
    touch("2030-01-01T00:00:00.000Z");
    await tick(2500);
    await tick(100);
    const tried = fake.calls("ensureOriginal").map((a) => a.assetId);
    expect(tried.slice(0, 3)).toEqual([fresh[4].id, fresh[3].id, fresh[2].id]);
    expect(tried.slice(3).sort()).toEqual([fresh[0].id, fresh[1].id].sort());
    // After a minute's rest they are tried again; a success clears the record.
    fake.clearFailure("ensureOriginal");
    await tick(60_000);
    touch("2030-01-02T00:00:00.000Z");
    await tick(2500);
    await tick(100);
    expect(fake.calls("ensureOriginal")).toHaveLength(10);
  });

  it("says where a batch export went", async () => {
    const a = fake.addAsset({ title: "甲" });
    const b = fake.addAsset({ title: "乙" });
    await start();
    await select(a);
    await select(b);
    fake.dialogs = ["/home/me/批量汇总.csv"];
    await click(screen.getByRole("button", { name: "批量导出" }));
    await click(screen.getByRole("button", { name: "批量汇总 CSV（UTF-8 BOM）" }));
    await tick();
    expect(toastText()).toBe("已导出 2 项到 /home/me/批量汇总.csv");
    expect(fake.calls("saveExport")).toHaveLength(1);
  });

  it("lets the download queue wait while a user action runs", async () => {
    await start();
    fake.addAsset({ title: "待下载", mediaCandidates: candidates });
    fake.addAsset({ title: "其他" });
    const release = fake.hold("import");
    fireEvent.click(screen.getByRole("button", { name: "导入本地素材" }));
    await tick(2500);
    expect(screen.queryByText(/正在自动下载/)).toBeNull();
    await tick(3000);
    expect(fake.calls("ensureOriginal")).toEqual([]);
    release();
    await tick(700);
    expect(fake.calls("ensureOriginal")).toHaveLength(1);
  });

  it("sends automatic Feishu syncs in batches of 20 and stops when auto-sync goes off", async () => {
    fake.configureFeishu();
    fake.addAsset();
    const batches: number[] = [];
    let releaseSecond = () => {};
    const sync = vi.fn(async (_snapshot, assets: AssetDocument[]) => {
      batches.push(assets.length);
      if (batches.length === 2) await new Promise<void>((resolve) => (releaseSecond = resolve));
      return { created: assets.length, updated: 0, comments: 0, mode: "cli" };
    });
    await start({ sync_assets_to_feishu: sync });
    for (let i = 0; i < 45; i += 1) fake.addAsset({ title: `作品${i}` });
    await tick(2500);
    expect(batches).toEqual([20, 20]);
    expect(toastText()).toBe("已自动同步到飞书：新增 20 条、更新 0 条");
    fake.feishuConfig!.autoSync = false;
    await tick(2500);
    releaseSecond();
    await tick();
    expect(batches).toEqual([20, 20]);

    fake.feishuConfig!.autoSync = true;
    for (let i = 0; i < 5; i += 1) fake.addAsset({ title: `补充${i}` });
    await tick(2500);
    expect(batches).toEqual([20, 20, 5]);
  });

  it("toasts an automatic sync failure with its prefix", async () => {
    fake.configureFeishu();
    await start({ sync_assets_to_feishu: () => Promise.reject("获取飞书访问令牌失败") });
    fake.addAsset();
    await tick(2500);
    expect(toastText()).toBe("飞书自动同步失败：获取飞书访问令牌失败");
  });
});

describe("AppShell toasts and dialogs", () => {
  it("keeps each toast 5500 ms from its own start", async () => {
    fake.addAsset({ title: "素材" });
    await start();
    fake.dialogs.push("/home/u/a.mp4");
    await click(screen.getByRole("button", { name: "导入素材" }));
    expect(toastText()).toBe("素材已导入");
    await tick(3000);
    fake.dialogs.push("/home/u/b.mp4");
    await click(screen.getByRole("button", { name: "导入素材" }));
    await tick(2600);
    expect(toastText()).toBe("素材已导入");
    await tick(2900);
    expect(toastText()).toBe("");
  });

  it("opens the search with Ctrl+K, but not over another dialog", async () => {
    const asset = fake.addAsset({ title: "火锅" });
    await start();
    await click(screen.getByLabelText(`删除 ${asset.title}`));
    fireEvent.keyDown(window, { key: "k", ctrlKey: true });
    await tick();
    expect(screen.queryByRole("dialog", { name: "全局搜索" })).toBeNull();
    await click(screen.getByRole("button", { name: "取消" }));
    fireEvent.keyDown(window, { key: "K", metaKey: true });
    await tick();
    expect(screen.getByRole("dialog", { name: "全局搜索" })).toBeTruthy();
  });

  it("deletes after confirmation and reports each failure", async () => {
    const a = fake.addAsset({ title: "甲" });
    const b = fake.addAsset({ title: "乙" });
    await start();
    await select(a);
    await select(b);
    await click(within(screen.getByRole("region", { name: "批量操作" })).getByRole("button", { name: "删除" }));
    const modal = screen.getByRole("dialog", { name: "删除素材" });
    expect(modal.textContent).toContain("删除所选 2 项素材？对应的文稿和独占的本地缓存也会删除。");
    fake.failOnce("deleteAsset", ASSET_BUSY);
    await click(within(modal).getByRole("button", { name: "确认删除" }));
    await tick();
    expect(toastText()).toBe(`已删除 1 项 / 乙 · ${ASSET_BUSY}`);
    expect(fake.assets.map((x) => x.id)).toEqual([b.id]);
    // The failed one stays selected, the deleted one left the selection.
    expect(screen.getByText("已选 1 项")).toBeTruthy();
  });

  it("shows a result that arrives while a slow refresh still runs for its full time once the action ends", async () => {
    const a = fake.addAsset({ title: "慢" });
    await start();
    await click(screen.getByLabelText(`删除 ${a.title}`));
    const release = fake.holdOnce("snapshot");
    await click(screen.getByRole("button", { name: "确认删除" }));
    await tick();
    // The refresh after the delete takes longer than a toast is shown.
    await tick(TOAST_MS * 2);
    expect(toastText()).toBe("正在删除");
    release();
    await tick();
    expect(toastText()).toBe("已删除 1 项");
    await tick(TOAST_MS - 100);
    expect(toastText()).toBe("已删除 1 项");
    await tick(200);
    expect(toastText()).toBe("");
  });

  it("asks for one asset by its title", async () => {
    const a = fake.addAsset({ title: "探店" });
    await start();
    await click(screen.getByLabelText(`删除 ${a.title}`));
    expect(screen.getByRole("dialog", { name: "删除素材" }).textContent).toContain("删除「探店」？");
    await click(screen.getByRole("button", { name: "确认删除" }));
    await tick();
    expect(toastText()).toBe("已删除 1 项");
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("AppShell batch queues", () => {
  it("stops a save queue at a cancelled dialog and keeps the unsaved assets selected", async () => {
    const a = fake.addAsset({ title: "甲", mediaLocalPath: "/c/a.mp4" });
    const b = fake.addAsset({ title: "乙", mediaLocalPath: "/c/b.mp4" });
    const c = fake.addAsset({ title: "丙", mediaLocalPath: "/c/c.mp4" });
    await start();
    for (const asset of [a, b, c]) await select(asset);
    fake.dialogs.push("/home/u/丙.mp4", null);
    await click(screen.getByRole("button", { name: "批量存原片" }));
    await tick();
    expect(toastText()).toBe("队列已停止，已处理 1 项");
    expect(screen.getByText("已选 2 项")).toBeTruthy();
    expect(fake.calls("saveOriginal").map((x) => x.assetId)).toEqual([c.id, b.id]);
  });

  it("finishes the item under way when the queue is stopped", async () => {
    const assets = [1, 2, 3].map((n) => fake.addAsset({ title: `作品${n}`, mediaCandidates: candidates }));
    await start();
    for (const asset of assets) await select(asset);
    const release = fake.hold("ensureOriginal");
    await click(screen.getByRole("button", { name: "下载原片" }));
    const region = screen.getByRole("region", { name: "批量队列" });
    expect(within(region).getByRole("status").textContent).toBe("1 / 3 · 正在下载原片");
    await click(within(region).getByRole("button", { name: "停止队列" }));
    const button = within(region).getByRole("button", { name: "正在结束当前项" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    release();
    await tick();
    expect(toastText()).toBe("队列已停止，已处理 1 项");
    expect(fake.calls("ensureOriginal")).toHaveLength(1);
    expect(screen.getByText("已选 2 项")).toBeTruthy();
  });

  it("reports an asset without links in a download queue and goes on", async () => {
    const a = fake.addAsset({ title: "无链接" });
    const b = fake.addAsset({ title: "有链接", mediaCandidates: candidates });
    await start();
    await select(a);
    await select(b);
    await click(screen.getByRole("button", { name: "下载原片" }));
    await tick();
    expect(toastText()).toBe("已处理 1 项 / 无链接 · 原片链接已过期或不可直连，请打开原作品页用扩展补采原片");
  });

  it("sends a Feishu batch in one call; over 100 assets fails as a whole and keeps the selection", async () => {
    fake.configureFeishu({ autoSync: false });
    for (let i = 0; i < 101; i += 1) fake.addAsset({ title: `作品${i}` });
    const sync = (_s: unknown, assets: AssetDocument[]) =>
      call_op("syncFeishu", { items: assets.map((a) => ({ syncKey: `douyin:${a.workId}`, assetFields: {} })) });
    await start({ sync_assets_to_feishu: sync });
    // Plain selectors: role queries over a hundred cards are slow in jsdom.
    const boxes = () => [...document.querySelectorAll<HTMLInputElement>(".card-check input")];
    const bar = () => document.querySelector(".batch-bar") as HTMLElement;
    for (const checkbox of boxes()) fireEvent.click(checkbox);
    await tick();
    await click(within(bar()).getByText("同步飞书"));
    await tick();
    expect(toastText()).toBe("单次同步支持 1 至 100 条素材");
    expect(within(bar()).getByText("已选 101 项")).toBeTruthy();

    fireEvent.click(boxes()[0]);
    await tick();
    await click(within(bar()).getByText("同步飞书"));
    await tick();
    expect(toastText()).toBe("飞书同步完成：新增 100 条、更新 0 条");
    expect(bar()).toBeNull();
  }, 30_000);
});

describe("AppShell views", () => {
  it("switches views from the rail and opens an asset in the editor", async () => {
    const asset = fake.addAsset({ title: "拉片素材" });
    await start();
    const nav = screen.getByRole("navigation", { name: "工作台视图" });
    await click(within(nav).getByRole("button", { name: "对标资产库" }));
    expect(within(nav).getByRole("button", { name: "对标资产库" }).getAttribute("aria-current")).toBe("page");
    expect(document.querySelector(".crumb b")?.textContent).toBe("对标资产库");
    await click(screen.getByText("设置与诊断", { selector: ".rail-foot > button" }));
    expect(screen.getByText("设置与诊断", { selector: ".rail-foot > button" }).className).toBe("active");
    await click(within(nav).getByRole("button", { name: "爆款选品台" }));
    await click(screen.getByLabelText(`打开 ${asset.title}`));
    expect(document.querySelector(".crumb b")?.textContent).toBe("拉片精修台");
    expect(screen.getByRole("heading", { level: 2, name: "拉片素材" }).textContent).toBe("拉片素材");
  });

  it("shows the rail's status entries from the snapshot", async () => {
    fake.pairings.push("a".repeat(32));
    fake.configureFeishu();
    await start();
    const pairing = screen.getByTitle("已配对 1 个扩展");
    expect(pairing.getAttribute("aria-label")).toBe("已配对 1 个扩展");
    expect(pairing.className).toBe("ready");
    expect(screen.getByTitle("飞书自动同步已开").className).toBe("ready");
  });
});

describe("AppShell after a reload", () => {
  afterEach(() => {
    flush_page_state_for_testing();
    sessionStorage.clear();
  });

  it("comes back to the view, the filters and the selection the page had before its web process crashed", async () => {
    const douyin = fake.addAsset({ title: "抖音作品", platform: "douyin" });
    fake.addAsset({ title: "小红书作品", platform: "xiaohongshu" });
    const gone = "an-asset-deleted-meanwhile";
    flush_page_state_for_testing();
    // What the page kept while it ran, before the crash.
    sessionStorage.setItem(
      "vantrel",
      JSON.stringify({
        view: "board",
        selection: [douyin.id, gone],
        board: { platform: "douyin", capture: "all", type: "all", viral: "", sort: "likes" },
      }),
    );
    await start();
    expect(within(screen.getByRole("group", { name: "平台" })).getByRole("button", { pressed: true }).textContent).toBe("抖音");
    expect((screen.getByLabelText("排序") as HTMLSelectElement).value).toBe("likes");
    expect(screen.queryByLabelText("打开 小红书作品")).toBeNull();
    expect((screen.getByLabelText("选择 抖音作品") as HTMLInputElement).checked).toBe(true);
    expect(screen.getByText("已选 1 项")).toBeTruthy();

    // What changes now is kept for the next reload; leaving the board forgets its filters.
    await click(screen.getByRole("button", { name: "对标资产库" }));
    await tick(1000);
    const kept = JSON.parse(sessionStorage.getItem("vantrel")!);
    expect(kept.view).toBe("library");
    expect(kept.selection).toEqual([douyin.id]);
    expect(kept.board).toBeUndefined();
    expect(kept.library).toEqual({ mode: "collections", collectionId: "", creatorKey: "" });
  });
});
