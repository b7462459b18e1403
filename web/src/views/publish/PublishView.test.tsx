import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { PublishView } from "./PublishView";
import { FakeBackend } from "../../lib/testing/fake_backend";
import type { AssetDocument, WorkspaceSnapshot } from "../../lib/contract";
import { localize_error } from "../../lib/text";

let fake: FakeBackend;
let notices: unknown[];
let opened: AssetDocument[];

beforeEach(() => {
  fake = new FakeBackend().install();
  notices = [];
  opened = [];
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  fake.uninstall();
});

function Harness() {
  const [snapshot, setSnapshot] = useState<WorkspaceSnapshot>(() => fake.snapshot());
  return (
    <PublishView
      snapshot={snapshot}
      openAsset={(asset) => opened.push(asset)}
      refresh={async () => setSnapshot(fake.snapshot())}
      notice={(message) => notices.push(localize_error(message))}
    />
  );
}

function renderView() {
  const user = userEvent.setup();
  render(<Harness />);
  return user;
}

const dialog = () => screen.getByRole("dialog", { name: "预填到创作者草稿箱" });
const button = (scope: HTMLElement, name: string) => within(scope).getByRole("button", { name }) as HTMLButtonElement;

describe("PublishView workbench", () => {
  it("offers the 30 most recently updated works and prefills the chosen one's best text", async () => {
    for (let i = 0; i < 35; i += 1) fake.addAsset({ title: `作品${i}`, platform: "douyin", contentType: "video" });
    const rewritten = fake.assets[34];
    fake.analyses.set(rewritten.id, [{ id: "r1", kind: "rewrite", content: "**人设**二创稿正文" }]);
    const polished = fake.assets[33];
    fake.addVersion(polished.id, { kind: "machine_raw", fullText: "原始稿" });
    fake.addVersion(polished.id, { kind: "ai_polished", fullText: "精修稿" });
    renderView();

    const picker = screen.getByRole("list", { name: "选择作品" });
    const items = within(picker).getAllByRole("listitem");
    expect(items).toHaveLength(30);
    expect(items[0].textContent).toBe("作品34抖音 · 视频");
    expect(within(picker).queryByText("作品4")).toBeNull();

    expect(await screen.findByText("人设二创稿正文")).toBeTruthy();
    expect(screen.getByText("人设二创稿").tagName).toBe("B");
    expect(screen.getByText("未下载")).toBeTruthy();

    await userEvent.click(within(picker).getByText("作品33").closest("button") as HTMLElement);
    expect(await screen.findByText("精修稿")).toBeTruthy();
    expect(screen.getByText("AI 精修/合规稿")).toBeTruthy();

    await userEvent.click(within(picker).getByText("作品32").closest("button") as HTMLElement);
    // Without any text the title is the source.
    expect(await screen.findByText("作品正文")).toBeTruthy();
    expect(document.querySelector(".creative-output")?.textContent).toBe("作品32");
    await userEvent.click(screen.getByRole("button", { name: "去拉片二创 / 合规体检" }));
    expect(opened.map((a) => a.title)).toEqual(["作品32"]);
  });

  it("keeps a late reply for an earlier choice from showing under the work chosen since", async () => {
    for (let i = 0; i < 2; i += 1) fake.addAsset({ title: `作品${i}`, platform: "douyin", contentType: "video" });
    fake.addVersion(fake.assets[0].id, { kind: "ai_polished", fullText: "旧作品的精修稿" });
    fake.addVersion(fake.assets[1].id, { kind: "ai_polished", fullText: "新作品的精修稿" });
    renderView();
    const picker = screen.getByRole("list", { name: "选择作品" });
    expect(await screen.findByText("新作品的精修稿")).toBeTruthy();

    const first = fake.hold("detail");
    await userEvent.click(within(picker).getByText("作品0").closest("button") as HTMLElement);
    const second = fake.hold("detail");
    await userEvent.click(within(picker).getByText("作品1").closest("button") as HTMLElement);
    await act(async () => second());
    await act(async () => first());
    expect(await screen.findByText("新作品的精修稿")).toBeTruthy();
    expect(screen.queryByText("旧作品的精修稿")).toBeNull();
  });

  it("offers neither a text nor a prefill from the chosen work before its detail is read, and says when it cannot be read", async () => {
    fake.addAsset({ title: "作品1", descText: "第二个作品的文案", platform: "douyin", contentType: "video" });
    fake.addAsset({ title: "作品0", descText: "作品自带的文案", platform: "douyin", contentType: "video" });
    fake.analyses.set(fake.assets[1].id, [{ id: "r1", kind: "rewrite", content: "人设二创稿正文" }]);
    const release = fake.hold("detail");
    const user = renderView();
    const prefill = screen.getByRole("button", { name: "预填到创作者草稿箱" }) as HTMLButtonElement;
    expect(prefill.disabled).toBe(true);
    await user.click(prefill);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.queryByText("作品自带的文案")).toBeNull();
    expect(screen.queryByText(/该作品暂无文稿/)).toBeNull();
    await act(async () => release());
    expect(await screen.findByText("人设二创稿正文")).toBeTruthy();
    await user.click(prefill);
    expect(within(dialog()).getByDisplayValue(/人设二创稿正文/)).toBeTruthy();
    await user.click(within(dialog()).getByRole("button", { name: "取消" }));

    // A detail that cannot be read is said, and the work's own text is offered under its own label.
    fake.failWith("detail", "disk I/O error");
    await user.click(within(screen.getByRole("list", { name: "选择作品" })).getByText("作品1").closest("button") as HTMLElement);
    expect(await screen.findByText("第二个作品的文案")).toBeTruthy();
    expect(screen.getByText("作品正文")).toBeTruthy();
    expect(notices.length).toBe(1);
    expect(String(notices[0])).toMatch(/disk I\/O error|磁盘/);
    expect(prefill.disabled).toBe(false);
  });

  it("shows the empty state without works", () => {
    renderView();
    expect(screen.getByText("暂无可发布素材")).toBeTruthy();
  });
});

describe("PublishDraftDialog", () => {
  async function openDialog(fields: Partial<AssetDocument> = {}) {
    fake.addAsset({ title: "周末探店", descText: "今天去了一家店 #美食 #探店", platform: "xiaohongshu", contentType: "video", tags: [], ...fields });
    const user = renderView();
    const prefill = screen.getByRole("button", { name: "预填到创作者草稿箱" }) as HTMLButtonElement;
    await waitFor(() => expect(prefill.disabled).toBe(false));
    await user.click(prefill);
    return user;
  }

  it("starts from the work and saves a new draft without opening the page", async () => {
    const user = await openDialog();
    const d = dialog();
    expect((within(d).getByLabelText("草稿平台") as HTMLSelectElement).value).toBe("xiaohongshu");
    expect((within(d).getByLabelText("发布形态") as HTMLSelectElement).value).toBe("video");
    expect((within(d).getByLabelText("草稿标题") as HTMLInputElement).value).toBe("周末探店");
    expect((within(d).getByLabelText("话题标签") as HTMLInputElement).value).toBe("美食 探店");
    expect(within(d).getByText("合规体检命中 0 项，其中红线 0 项。").closest(".audit-banner")?.className).toBe("audit-banner clean");

    await user.clear(within(d).getByLabelText("话题标签"));
    await user.type(within(d).getByLabelText("话题标签"), "#美食, 探店 #打卡");
    await user.click(button(d, "仅存到工作台草稿箱"));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(fake.calls("savePublishDraft")).toEqual([
      {
        platform: "xiaohongshu",
        publishType: "video",
        title: "周末探店",
        body: "今天去了一家店 #美食 #探店",
        tags: ["美食", "探店", "打卡"],
        assetId: fake.assets[0].id,
        aiDeclared: true,
      },
    ]);
    expect(notices).toEqual(["草稿已存入『发布与账号 → 我的草稿箱』，可随时查看/复制/预填"]);
    // The view refreshed: the draft is in the box.
    expect(screen.getByRole("article", { name: "周末探店" })).toBeTruthy();
  });

  it("blocks a 201-character title and lets 200 through", async () => {
    const user = await openDialog();
    const d = dialog();
    const title = within(d).getByLabelText("草稿标题") as HTMLInputElement;
    await user.clear(title);
    await user.click(title);
    await user.paste("字".repeat(201));
    expect(within(d).getByRole("alert").textContent).toBe("标题过长（201/200 字）");
    expect(button(d, "仅存到工作台草稿箱").disabled).toBe(true);
    expect(button(d, "存草稿并打开官方发布页").disabled).toBe(true);
    await user.type(title, "{Backspace}");
    expect(within(d).queryByRole("alert")).toBeNull();
    expect(button(d, "仅存到工作台草稿箱").disabled).toBe(false);
  });

  it("holds a red hit until it is confirmed, and any change of the form clears the confirmation", async () => {
    const user = await openDialog({ descText: "全网最高级的火锅", platform: "douyin" });
    const d = dialog();
    expect(within(d).getByText("合规体检命中 1 项，其中红线 1 项。").closest(".audit-banner")?.className).toBe("audit-banner danger");
    const box = within(d).getByText("请先核对红线").closest(".risk") as HTMLElement;
    expect(box.getAttribute("role")).toBe("alert");
    expect(within(box).getByText(/^最高级 · 广告法第九条/)).toBeTruthy();
    const submit = button(d, "存草稿并打开官方发布页");
    expect(submit.disabled).toBe(true);

    const confirm = within(box).getByLabelText("我已核对主观语境与资质，确认继续预填") as HTMLInputElement;
    await user.click(confirm);
    expect(submit.disabled).toBe(false);
    await user.click(within(d).getByLabelText("提醒我勾选 AI 生成内容声明"));
    expect(confirm.checked).toBe(false);
    expect(submit.disabled).toBe(true);
    await user.click(confirm);
    await user.type(within(d).getByLabelText("草稿标题"), "!");
    expect(confirm.checked).toBe(false);
    await user.click(confirm);
    await user.selectOptions(within(d).getByLabelText("发布形态"), "image");
    expect(confirm.checked).toBe(false);

    await user.click(button(box, "返回做 AI 合规改写"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(opened).toHaveLength(1);
  });

  it("copies inside the click, then opens the page, and says in one notice what is missing", async () => {
    const user = await openDialog();
    const order: string[] = [];
    vi.spyOn(navigator.clipboard, "writeText").mockImplementation(() => {
      order.push(`clipboard after ${fake.calls("prepareCreatorDraft").length} calls`);
      return Promise.reject(new DOMException("Write permission denied.", "NotAllowedError"));
    });
    const d = dialog();
    await user.click(within(d).getByLabelText("同时在文件夹中定位本地原片"));
    await user.click(button(d, "存草稿并打开官方发布页"));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(order).toEqual(["clipboard after 0 calls"]);
    expect(fake.calls("prepareCreatorDraft")).toEqual([
      expect.objectContaining({ platform: "xiaohongshu", tags: ["美食", "探店"], revealMedia: true, aiDeclared: true }),
    ]);
    expect(notices).toEqual([
      "草稿已存入『发布与账号 → 我的草稿箱』，可随时查看/复制/预填。已打开官方发布页。" +
        "请先在设置页配对扩展，再刷新发布页。剪贴板不可用。未能定位原片。",
    ]);
  });

  it("names the copied text when paired, and keeps the dialog open on a refusal", async () => {
    fake.pairings = ["abcdefghijklmnopabcdefghijklmnop"];
    const user = await openDialog();
    const d = dialog();
    fake.failOnce("prepareCreatorDraft", "不支持的创作者平台");
    await user.click(button(d, "存草稿并打开官方发布页"));
    await waitFor(() => expect(notices).toEqual(["不支持的创作者平台"]));
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(button(d, "存草稿并打开官方发布页").disabled).toBe(false);

    await user.click(button(d, "存草稿并打开官方发布页"));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(notices[1]).toBe("草稿已存入『发布与账号 → 我的草稿箱』，可随时查看/复制/预填。已打开官方发布页。文案已复制，可直接粘贴。");
    expect(await navigator.clipboard.readText()).toBe("周末探店\n今天去了一家店 #美食 #探店\n#美食 #探店");
  });

  it("copies only the filled parts: no blank line for a cleared title", async () => {
    fake.pairings = ["abcdefghijklmnopabcdefghijklmnop"];
    const user = await openDialog();
    const d = dialog();
    await user.clear(within(d).getByLabelText("草稿标题"));
    await user.type(within(d).getByLabelText("草稿标题"), "   ");
    await user.click(button(d, "存草稿并打开官方发布页"));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(await navigator.clipboard.readText()).toBe("今天去了一家店 #美食 #探店\n#美食 #探店");
  });
});

describe("PublishView accounts and drafts", () => {
  it("lists the accounts per platform and runs their buttons", async () => {
    fake.creatorAccounts = [
      { id: "acc-1", platform: "douyin", nickname: "阿北", handle: "@north", avatarUrl: "", updatedAt: "" },
      { id: "acc-2", platform: "douyin", nickname: "小南", handle: "", avatarUrl: "", updatedAt: "" },
    ];
    const user = renderView();
    expect(screen.getByRole("heading", { name: "创作者账号矩阵 2" })).toBeTruthy();
    const douyin = screen.getByLabelText("抖音");
    expect(within(douyin).getByText("已绑 2 个").className).toBe("state online");
    const xhs = screen.getByLabelText("小红书");
    expect(within(xhs).getByText("未绑定").className).toBe("state");
    expect(within(xhs).getByText("尚未同步 小红书 创作者公开资料。")).toBeTruthy();

    await user.click(within(douyin).getAllByRole("button", { name: "解绑" })[0]);
    await waitFor(() => expect(within(screen.getByLabelText("抖音")).getByText("已绑 1 个")).toBeTruthy());
    expect(fake.calls("unbindCreatorAccount")).toEqual([{ id: "acc-1" }]);
    await user.click(button(screen.getByLabelText("视频号"), "打开视频号创作者中心"));
    expect(fake.opened).toEqual(["creator-center:wechat_channels"]);
  });

  it("copies, reopens, marks and deletes a saved draft", async () => {
    fake.publishDrafts = [
      {
        id: "d1",
        assetId: null,
        platform: "douyin",
        publishType: "image",
        title: "",
        body: "正文",
        tags: ["美食"],
        aiDeclared: false,
        status: "ready",
        createdAt: "",
        updatedAt: "",
      },
    ];
    const user = renderView();
    const card = screen.getByRole("article", { name: "无标题草稿" });
    expect(within(card).getByText("正文")).toBeTruthy();
    expect(within(card).getByText("图文")).toBeTruthy();
    expect(within(card).getByText("#美食")).toBeTruthy();

    await user.click(button(card, "一键复制全部"));
    expect(await navigator.clipboard.readText()).toBe("正文\n#美食");
    expect(notices).toEqual(["已复制草稿全部内容"]);

    const order: number[] = [];
    const write = vi.spyOn(navigator.clipboard, "writeText").mockImplementation(async () => {
      order.push(fake.calls("prepareCreatorDraft").length);
    });
    await user.click(button(card, "打开官方页预填"));
    await waitFor(() => expect(notices).toHaveLength(2));
    expect(order).toEqual([0]);
    expect(notices[1]).toBe("已打开官方发布页并预填草稿（文案已复制）");
    expect(fake.calls("prepareCreatorDraft")).toEqual([
      { id: "d1", platform: "douyin", publishType: "image", title: "", body: "正文", tags: ["美食"], aiDeclared: false, status: "ready", revealMedia: false },
    ]);

    write.mockRejectedValue(new DOMException("Write permission denied.", "NotAllowedError"));
    await user.click(button(screen.getByRole("article", { name: "无标题草稿" }), "一键复制全部"));
    await waitFor(() => expect(notices).toHaveLength(3));
    expect(notices[2]).toBe("访问被拒绝，请检查权限");
    // A refused write does not stop the page from opening, and is not called a copy.
    await user.click(button(screen.getByRole("article", { name: "无标题草稿" }), "打开官方页预填"));
    await waitFor(() => expect(notices).toHaveLength(4));
    expect(notices[3]).toBe("已打开官方发布页并预填草稿（剪贴板不可用）");
    expect(fake.calls("prepareCreatorDraft")).toHaveLength(2);

    await user.click(button(screen.getByRole("article", { name: "无标题草稿" }), "标记已发"));
    await waitFor(() => expect(within(screen.getByRole("article", { name: "无标题草稿" })).getByText("已发")).toBeTruthy());
    expect(button(screen.getByRole("article", { name: "无标题草稿" }), "改为待发")).toBeTruthy();

    await user.click(button(screen.getByRole("article", { name: "无标题草稿" }), "删除"));
    await waitFor(() => expect(screen.getByText(/^还没有已保存草稿。/)).toBeTruthy());
  });
});
