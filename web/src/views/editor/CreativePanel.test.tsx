import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { EditorView } from "./EditorView";
import { FakeBackend } from "../../lib/testing/fake_backend";
import { localize_error } from "../../lib/text";
import type { AssetDocument, WorkspaceSnapshot } from "../../lib/contract";

// The control plane cannot exist here: its text requests answer from a queue.
const createText = vi.fn<(body: Record<string, unknown>) => Promise<string>>();
vi.mock("../../cloud", () => ({ cloud_runner: () => ({ createText }) }));

let fake: FakeBackend;
let notices: string[];

beforeEach(() => {
  fake = new FakeBackend().install();
  notices = [];
  createText.mockReset();
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  fake.uninstall();
});

function Harness({ id }: { id: string }) {
  const [asset, setAsset] = useState<AssetDocument>(() => structuredClone(fake.asset(id)));
  const [snapshot, setSnapshot] = useState<WorkspaceSnapshot>(() => fake.snapshot());
  return (
    <EditorView
      asset={asset}
      snapshot={snapshot}
      busy={false}
      importFile={() => {}}
      remove={() => {}}
      jump={{ ms: 0, n: 0 }}
      notice={(message) => notices.push(localize_error(message))}
      refresh={async () => {
        setAsset(structuredClone(fake.asset(id)));
        setSnapshot(fake.snapshot());
      }}
    />
  );
}

async function open(tab: "AI 创作" | "合规体检", fields: Partial<AssetDocument> = {}, prepare?: (asset: AssetDocument) => void) {
  const asset = fake.addAsset({ contentType: "video", platform: "douyin", workId: "", descText: "", tags: [], ...fields });
  prepare?.(asset);
  const user = userEvent.setup();
  render(<Harness id={asset.id} />);
  await waitFor(() => expect(fake.calls("detail").length).toBeGreaterThan(0));
  await user.click(screen.getByRole("button", { name: tab }));
  return { user, asset };
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const versionsOf = (asset: AssetDocument) => fake.versions.get(asset.id) ?? [];

describe("audit", () => {
  it("lists the hits of a work, rewrites it compliantly and keeps the original as the parent", async () => {
    const { user, asset } = await open("合规体检", { title: "全网最高级的火锅" });
    const panel = document.querySelector(".creative-panel") as HTMLElement;
    expect(within(panel).getByText("发现 1 项高危红线，共 1 项需核对").className).toBe("audit-banner danger");
    expect(within(panel).getByText("规则依据：三平台官方规范与《广告法》")).toBeTruthy();
    const card = within(panel).getByText("标题 · 最高级").closest(".risk") as HTMLElement;
    expect(card.className).toBe("risk red");
    expect(within(card).getByText(/^广告法第九条/).className).toBe("pill");
    expect(within(panel).getByRole("heading", { name: "发布前自查" }).closest(".checklist-card")!.querySelectorAll("li").length).toBeGreaterThan(0);
    // The tabs of the creative panel have no transcript actions or quick exports.
    expect(screen.queryByRole("button", { name: "热词库" })).toBeNull();
    expect(screen.queryByRole("button", { name: "SRT 字幕" })).toBeNull();

    createText.mockResolvedValueOnce("全网口碑很好的火锅");
    await user.click(button("一键 AI 合规改写"));
    await waitFor(() => expect(notices).toEqual(["已保存独立合规稿，可在 AI 精修稿中查看。"]));
    expect(createText.mock.calls).toEqual([[{ mode: "compliance_polish", transcriptText: "全网最高级的火锅", targetPlatform: "douyin" }]]);
    const [before, after] = versionsOf(asset);
    expect([before.kind, before.engineName, before.fullText]).toEqual(["manual_edit", "合规改写前原稿", "全网最高级的火锅"]);
    expect([after.kind, after.engineName, after.fullText, after.parentVersionId]).toEqual(["ai_polished", "AI 合规改写", "全网口碑很好的火锅", before.id]);
  });

  it("saves no extra parent when the latest rewrite is already an AI version, and offers the rewrite as the draft", async () => {
    const { user, asset } = await open("合规体检", { title: "标题", platform: "local" }, (a) => {
      fake.addVersion(a.id, { kind: "machine_raw", fullText: "原稿" });
      fake.addVersion(a.id, { kind: "ai_polished", engineName: "人设二创", fullText: "人设稿最佳" });
      fake.analyses.set(a.id, [{ id: "r", kind: "rewrite", content: "人设稿最佳" }]);
    });
    expect(await screen.findByText("最新二创稿 · 最佳")).toBeTruthy();
    expect((screen.getByRole("combobox", { name: "目标平台" }) as HTMLSelectElement).value).toBe("douyin");
    createText.mockResolvedValueOnce("人设稿很好");
    await user.click(button("一键 AI 合规改写"));
    await waitFor(() => expect(versionsOf(asset)).toHaveLength(3));
    expect(versionsOf(asset)[2]).toMatchObject({ engineName: "AI 合规改写", parentVersionId: versionsOf(asset)[1].id });

    // The newest edited version is the compliant one now: the draft starts from it.
    await waitFor(() => expect(screen.queryByText("最新二创稿 · 最佳")).toBeTruthy());
    await user.click(button("预填到创作者草稿箱"));
    const dialog = screen.getByRole("dialog", { name: "预填到创作者草稿箱" });
    expect((within(dialog).getByLabelText("草稿正文") as HTMLTextAreaElement).value).toBe("人设稿很好");
    expect((within(dialog).getByLabelText("草稿平台") as HTMLSelectElement).value).toBe("douyin");
  });

  it("groups the hits by the text they stand in, the rewrite's own result first", async () => {
    await open("合规体检", { title: "标题" }, (a) => {
      const raw = fake.addVersion(a.id, { kind: "machine_raw", fullText: "全网最高级的火锅" });
      fake.addVersion(a.id, { kind: "ai_polished", engineName: "AI 合规改写", fullText: "口碑很好的火锅", parentVersionId: raw.id });
    });
    const panel = document.querySelector(".creative-panel") as HTMLElement;
    // The banner still counts every text's hits, as before.
    expect(within(panel).getByText("发现 1 项高危红线，共 1 项需核对").className).toBe("audit-banner danger");
    const groups = [...panel.querySelectorAll(".audit-group")].map((group) => [
      group.getAttribute("aria-label"),
      group.querySelector(".audit-group-head .state")?.textContent,
      group.querySelectorAll(".risk").length,
    ]);
    expect(groups).toEqual([
      ["精修稿", "未命中", 0],
      ["口播", "红线 1 项 · 共 1 项", 1],
      ["标题", "未命中", 0],
    ]);
    expect(within(panel.querySelector(".audit-group") as HTMLElement).getByText(/AI 合规改写/)).toBeTruthy();
  });

  it("stores nothing when the control plane fails", async () => {
    const { user } = await open("合规体检", { title: "干净的标题" });
    expect(screen.getByText("体检清洁 · 未命中内置官方规则").className).toBe("audit-banner clean");
    expect(screen.getByText("未命中内置规则，发布前仍需核对语境。")).toBeTruthy();
    createText.mockRejectedValueOnce(new Error("AI 返回为空"));
    await user.click(button("一键 AI 合规改写"));
    await waitFor(() => expect(notices).toEqual(["AI 返回为空"]));
    expect(fake.calls("saveVersion")).toHaveLength(0);
  });
});

describe("creation", () => {
  it("saves a breakdown as an analysis, shows it, copies it and exports it as Markdown", async () => {
    const { user, asset } = await open("AI 创作", { title: "火锅/探店", platform: "wechat_channels", descText: "正文" });
    expect((screen.getByRole("combobox", { name: "目标平台" }) as HTMLSelectElement).value).toBe("wechat_channels");
    expect(button("爆款拆解").getAttribute("aria-pressed")).toBe("true");
    createText.mockResolvedValueOnce("## 拆解\n**钩子**：开场");
    await user.click(button("生成爆款拆解"));
    await waitFor(() => expect(notices).toEqual(["已保存分析结果"]));
    expect(createText.mock.calls[0][0]).toEqual({ mode: "breakdown", transcriptText: "正文", targetPlatform: "wechat_channels" });
    expect(fake.calls("saveAnalysis")).toEqual([{ assetId: asset.id, kind: "breakdown", content: "## 拆解\n**钩子**：开场" }]);
    const output = await screen.findByText(/钩子：开场/);
    expect(output.textContent).toBe("拆解\n钩子：开场");

    await user.click(button("复制结果"));
    expect(await navigator.clipboard.readText()).toBe("拆解\n钩子：开场");
    fake.dialogs = ["/home/u/out.md"];
    await user.click(button("导出 Markdown"));
    await waitFor(() => expect(notices.at(-1)).toBe("已保存到 /home/u/out.md"));
    expect(fake.saved[0].filename).toBe("火锅_探店-爆款拆解.md");
    expect(new TextDecoder().decode(fake.saved[0].bytes)).toBe("拆解\n钩子：开场");
  });

  it("sends a stored persona unchanged, and saves it first once edited", async () => {
    const { user, asset } = await open("AI 创作", { descText: "正文" }, () => {
      fake.personas = [{ id: "p1", profile: { name: "实体店老板", product: "卖火锅" } }];
    });
    await user.click(button("人设二创"));
    expect(button("生成人设二创").disabled).toBe(true);
    await user.selectOptions(screen.getByRole("combobox", { name: "品牌人设" }), "p1");
    expect((screen.getByRole("textbox", { name: "产品" }) as HTMLTextAreaElement).value).toBe("卖火锅");

    createText.mockResolvedValue("二创稿");
    await user.click(button("生成人设二创"));
    await waitFor(() => expect(fake.calls("saveAnalysis")).toHaveLength(1));
    expect(fake.calls("savePersona")).toHaveLength(0);
    expect(createText.mock.calls[0][0]).toEqual({ mode: "rewrite", transcriptText: "正文", targetPlatform: "douyin", persona: { name: "实体店老板", product: "卖火锅" } });

    await user.type(screen.getByRole("textbox", { name: "语气" }), "幽默");
    await user.click(button("生成人设二创"));
    await waitFor(() => expect(fake.calls("saveAnalysis")).toHaveLength(2));
    expect(fake.calls("savePersona")).toEqual([{ id: "p1", persona: { name: "实体店老板", product: "卖火锅", tone: "幽默" } }]);
    expect(createText.mock.calls[1][0].persona).toEqual({ name: "实体店老板", product: "卖火锅", tone: "幽默" });
    const ops = fake.log.map((c) => c.op).filter((op) => op === "savePersona" || op === "saveAnalysis");
    expect(ops).toEqual(["saveAnalysis", "savePersona", "saveAnalysis"]);

    await user.selectOptions(screen.getByRole("combobox", { name: "目标平台" }), "xiaohongshu");
    await user.click(button("检查二创稿合规性"));
    expect(button("合规体检").getAttribute("aria-pressed")).toBe("true");
    // The audit keeps the platform chosen for the rewrite.
    expect((screen.getByRole("combobox", { name: "目标平台" }) as HTMLSelectElement).value).toBe("xiaohongshu");
    expect(fake.analyses.get(asset.id)).toHaveLength(2);
  });

  it("polishes a persona into its description without storing it", async () => {
    const { user } = await open("AI 创作", { descText: "正文" });
    await user.click(button("人设二创"));
    expect(button("AI 润色人设").disabled).toBe(true);
    await user.type(screen.getByRole("textbox", { name: "名称" }), "效率博主");
    createText.mockResolvedValueOnce(`  ${"简".repeat(299)}\u{20000}尾 `);
    await user.click(button("AI 润色人设"));
    await waitFor(() => expect(notices).toEqual(["人设简介已由 AI 润色，点击「保存人设」生效"]));
    expect(createText.mock.calls[0][0]).toEqual({
      mode: "polish",
      transcriptText:
        "请将下面这段创作者人设与产品卖点润色为精炼、可直接用于短视频口播二创的 260 字以内中文人设简介（保留核心事实，不要加标题和多余客套）：\n效率博主",
    });
    expect((screen.getByRole("textbox", { name: "产品" }) as HTMLTextAreaElement).value).toBe("简".repeat(299));
    expect(fake.calls("savePersona")).toHaveLength(0);

    await user.click(button("保存人设"));
    await waitFor(() => expect(fake.calls("savePersona")).toHaveLength(1));
    await waitFor(() => expect(button("删除人设")).toBeTruthy());
    await user.click(button("删除人设"));
    await waitFor(() => expect(fake.personas).toEqual([]));
    expect((screen.getByRole("combobox", { name: "品牌人设" }) as HTMLSelectElement).value).toBe("");
  });

  it("clusters comments and points to the original page when there are none", async () => {
    const { user } = await open("AI 创作", { title: "标题", workId: "7001" });
    await user.click(button("评论聚类"));
    expect(screen.getByText(/^本次分析 0 条评论/)).toBeTruthy();
    expect(button("生成评论聚类").disabled).toBe(true);
    await user.click(button("打开原作品页采评论"));
    expect(fake.calls("openOriginalPage")).toHaveLength(1);
  });
});
