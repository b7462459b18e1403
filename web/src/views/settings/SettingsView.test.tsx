import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { unzipSync, strFromU8 } from "fflate";
import { useCallback, useState } from "react";
import type { WorkspaceSnapshot } from "../../lib/contract";
import { call_op } from "../../lib/ipc";
import { FakeBackend } from "../../lib/testing/fake_backend";
import { EMPTY_SNAPSHOT } from "../../shell/nav";
import type { ToastAction } from "../../shell/Toast";
import { SettingsView } from "./SettingsView";

const EXTENSION_ID = "abcdefghijklmnopponmlkjihgfedcba";

let backend: FakeBackend;

beforeEach(() => {
  backend = new FakeBackend().install();
});

afterEach(() => {
  cleanup();
  backend.uninstall();
});

// The view inside a stand-in of the shell: the snapshot it is given, a
// refresh that reads the back end's snapshot, and the notices it shows.
function renderSettings(initial?: WorkspaceSnapshot) {
  const notices: unknown[] = [];
  const actions: ToastAction[] = [];
  function Harness() {
    const [snapshot, setSnapshot] = useState<WorkspaceSnapshot>(initial ?? backend.snapshot());
    const refresh = useCallback(async () => {
      setSnapshot(await call_op("snapshot"));
    }, []);
    const notice = useCallback((message: unknown, action?: ToastAction | null) => {
      notices.push(message);
      if (action) actions.push(action);
    }, []);
    return <SettingsView snapshot={snapshot} notice={notice} refresh={refresh} />;
  }
  const user = userEvent.setup();
  render(<Harness />);
  const lastNotice = () => notices.at(-1);
  return { notices, actions, lastNotice, user };
}

async function paste(user: ReturnType<typeof userEvent.setup>, input: HTMLElement, text: string) {
  await user.click(input);
  await user.paste(text);
}

const group = (title: string) => screen.getByRole("region", { name: title });

function rowValue(title: string, label: string): string {
  const row = within(group(title))
    .getByText(label, { selector: ".setting-row > :first-child" })
    .closest(".setting-row") as HTMLElement;
  return (row.lastElementChild as HTMLElement).textContent ?? "";
}

describe("SettingsView", () => {
  it("shows every group in order and tolerates the shell's empty snapshot", () => {
    renderSettings(EMPTY_SNAPSHOT);
    expect(screen.getByRole("heading", { level: 1, name: "设置与诊断" })).toBeTruthy();
    expect(screen.getAllByRole("region").map((r) => r.querySelector("h2")?.textContent)).toEqual([
      "浏览器配对",
      "创作者账号",
      "媒体缓存",
      "视频号热目录",
      "飞书多维表格同步",
      "版本与诊断",
    ]);
    expect(rowValue("浏览器配对", "本地桥接")).toBe("未连接");
    expect((screen.getByRole("button", { name: "配对扩展" }) as HTMLButtonElement).disabled).toBe(true);
    expect(rowValue("媒体缓存", "当前目录")).toBe("未设置");
    expect((within(group("媒体缓存")).getByRole("button", { name: "打开目录" }) as HTMLButtonElement).disabled).toBe(true);
    expect(rowValue("视频号热目录", "监控目录")).toBe("未开启");
    expect(rowValue("飞书多维表格同步", "表格同步状态")).toBe("尚未绑定多维表格");
    expect(rowValue("版本与诊断", "当前版本")).toBe("v1.0.0");
  });
});

describe("browser pairing", () => {
  it("shows the bridge address and the paired ids", async () => {
    backend.pairings = [EXTENSION_ID];
    renderSettings();
    expect(rowValue("浏览器配对", "本地桥接")).toBe("127.0.0.1:47321");
    expect(within(group("浏览器配对")).getByText("127.0.0.1:47321").className).toBe("state online");
    expect(within(group("浏览器配对")).getByText(EXTENSION_ID).tagName).toBe("CODE");
  });

  it.each([
    ["an upper-case letter", "Abcdefghijklmnopponmlkjihgfedcba"],
    ["a q", "qbcdefghijklmnopponmlkjihgfedcba"],
    ["31 letters", EXTENSION_ID.slice(1)],
    ["33 letters", EXTENSION_ID + "a"],
  ])("keeps 确认配对 disabled for an id with %s", async (_case, id) => {
    const { user } = renderSettings();
    await user.click(screen.getByRole("button", { name: "配对扩展" }));
    const dialog = screen.getByRole("dialog", { name: "配对浏览器扩展" });
    await paste(user, within(dialog).getByLabelText("扩展 ID"), id);
    expect((within(dialog).getByRole("button", { name: "确认配对" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("pairs a trimmed id, shows the token once, copies it and forgets it on close", async () => {
    const { user, lastNotice } = renderSettings();
    await user.click(screen.getByRole("button", { name: "配对扩展" }));
    let dialog = screen.getByRole("dialog", { name: "配对浏览器扩展" });
    const input = within(dialog).getByLabelText("扩展 ID") as HTMLInputElement;
    await waitFor(() => expect(document.activeElement).toBe(input));
    await user.type(input, `  ${EXTENSION_ID} `);
    expect(input.value).toBe(EXTENSION_ID);
    await user.click(within(dialog).getByRole("button", { name: "确认配对" }));

    const tokenField = (await within(dialog).findByLabelText("配对令牌")) as HTMLInputElement;
    expect(tokenField.value).toMatch(/^[0-9a-f]{64}$/);
    expect(tokenField.readOnly).toBe(true);
    expect(backend.calls("pair")).toEqual([{ extensionId: EXTENSION_ID }]);
    await waitFor(() => expect(within(group("浏览器配对")).getByText(EXTENSION_ID)).toBeTruthy());

    await user.click(within(dialog).getByRole("button", { name: "复制令牌" }));
    expect(await navigator.clipboard.readText()).toBe(tokenField.value);
    expect(lastNotice()).toBe("已复制配对令牌");

    const token = tokenField.value;
    await user.click(within(dialog).getByRole("button", { name: "关闭" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await user.click(screen.getByRole("button", { name: "配对扩展" }));
    dialog = screen.getByRole("dialog", { name: "配对浏览器扩展" });
    expect((within(dialog).getByLabelText("扩展 ID") as HTMLInputElement).value).toBe("");
    expect(document.body.innerHTML).not.toContain(token);
  });

  it("notices a clipboard failure and a refused pairing", async () => {
    const { user, lastNotice } = renderSettings();
    await user.click(screen.getByRole("button", { name: "配对扩展" }));
    const dialog = screen.getByRole("dialog", { name: "配对浏览器扩展" });
    backend.failOnce("pair", "Database unavailable");
    await paste(user, within(dialog).getByLabelText("扩展 ID"), EXTENSION_ID);
    await user.click(within(dialog).getByRole("button", { name: "确认配对" }));
    await waitFor(() => expect(lastNotice()).toBe("Database unavailable"));
    expect(within(dialog).queryByLabelText("配对令牌")).toBeNull();

    await user.click(within(dialog).getByRole("button", { name: "确认配对" }));
    await within(dialog).findByLabelText("配对令牌");
    const refusal = new DOMException("Write permission denied.", "NotAllowedError");
    const spy = vi.spyOn(navigator.clipboard, "writeText").mockRejectedValue(refusal);
    await user.click(within(dialog).getByRole("button", { name: "复制令牌" }));
    expect(lastNotice()).toBe("Write permission denied.");
    spy.mockRestore();
  });
});

describe("creator accounts", () => {
  it("lists accounts with their platform, unbinds one and opens the three creator centres", async () => {
    backend.creatorAccounts = [
      { id: "acc-1", platform: "xiaohongshu", nickname: "小鹿剪辑", handle: "@deer", avatarUrl: null, updatedAt: "2026-01-02" },
      { id: "acc-2", platform: "douyin", nickname: "阿北", handle: "", avatarUrl: "https://a.example/b.png", updatedAt: "2026-01-01" },
    ];
    const { user } = renderSettings();
    const accounts = group("创作者账号");
    const row = within(accounts).getByText("小红书").closest(".setting-row") as HTMLElement;
    expect(row.textContent).toContain("小鹿剪辑 @deer");
    await user.click(within(row).getByRole("button", { name: "解绑" }));
    await waitFor(() => expect(within(accounts).queryByText("小红书")).toBeNull());
    expect(backend.calls("unbindCreatorAccount")).toEqual([{ id: "acc-1" }]);

    for (const name of ["打开抖音创作者中心", "打开小红书创作者中心", "打开视频号创作者中心"]) {
      await user.click(within(accounts).getByRole("button", { name }));
    }
    expect(backend.calls("openCreatorCenter")).toEqual([
      { platform: "douyin" },
      { platform: "xiaohongshu" },
      { platform: "wechat_channels" },
    ]);
  });
});

describe("media cache", () => {
  it("follows the chosen folder, says where it went, keeps it when cancelled, and shows a refusal", async () => {
    backend.settings.hotFolder = "/home/me/channels";
    const { user, notices, actions } = renderSettings();
    const cache = group("媒体缓存");
    expect(within(cache).getByText("/data/Vantrel/media").getAttribute("title")).toBe("/data/Vantrel/media");

    backend.dialogs = ["/mnt/big", null, "/home/me/channels/sub"];
    await user.click(within(cache).getByRole("button", { name: "选择目录" }));
    await waitFor(() => expect(rowValue("媒体缓存", "当前目录")).toBe("/mnt/big/Vantrel-Media"));
    await user.click(within(cache).getByRole("button", { name: "选择目录" }));
    await waitFor(() => expect(backend.calls("cachePick")).toHaveLength(2));
    expect(rowValue("媒体缓存", "当前目录")).toBe("/mnt/big/Vantrel-Media");
    await user.click(within(cache).getByRole("button", { name: "选择目录" }));
    // Only the change is announced, with a way to the folder; the cancelled dialog says nothing.
    await waitFor(() =>
      expect(notices).toEqual(["媒体缓存目录已改为 /mnt/big/Vantrel-Media", "媒体缓存目录不能与视频号热目录重叠"]),
    );
    expect(rowValue("媒体缓存", "当前目录")).toBe("/mnt/big/Vantrel-Media");
    expect(actions.map((action) => action.label)).toEqual(["打开目录"]);
    act(() => actions[0].run());
    await waitFor(() => expect(backend.opened).toEqual(["/mnt/big/Vantrel-Media"]));

    await user.click(within(cache).getByRole("button", { name: "打开目录" }));
    await waitFor(() => expect(backend.opened).toEqual(["/mnt/big/Vantrel-Media", "/mnt/big/Vantrel-Media"]));
  });

  it("switches the clean-up of originals and disables the group's buttons while it runs", async () => {
    const { user } = renderSettings();
    const cache = group("媒体缓存");
    const toggle = within(cache).getByRole("switch", { name: "抽音频后自动清理缓存原片" }) as HTMLInputElement;
    expect(toggle.checked).toBe(false);
    const release = backend.hold("autoDelete");
    await user.click(toggle);
    expect(toggle.disabled).toBe(true);
    expect((within(cache).getByRole("button", { name: "选择目录" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "检查更新" }) as HTMLButtonElement).disabled).toBe(true);
    act(() => release());
    await waitFor(() => expect(toggle.checked).toBe(true));
    expect(toggle.disabled).toBe(false);
    expect(backend.calls("autoDelete")).toEqual([{ enabled: true }]);
    expect(backend.settings.autoDelete).toBe(true);
  });
});

describe("hot folder", () => {
  it.each([
    [0, "已设置热目录"],
    [3, "已设置热目录，入库 3 条"],
  ])("picking a folder that holds %i new files notices %s", async (imported, text) => {
    backend.hotFolderImports = imported;
    backend.dialogs = ["/home/me/channels"];
    const { user, lastNotice } = renderSettings();
    await user.click(within(group("视频号热目录")).getByRole("button", { name: "选择热目录" }));
    await waitFor(() => expect(lastNotice()).toBe(text));
    expect(rowValue("视频号热目录", "监控目录")).toBe("/home/me/channels");
  });

  it("says nothing when the dialog is cancelled, scans, opens and stops", async () => {
    const { user, notices } = renderSettings();
    const hot = group("视频号热目录");
    expect((within(hot).getByRole("button", { name: "立即扫描" }) as HTMLButtonElement).disabled).toBe(true);
    expect((within(hot).getByRole("button", { name: "打开目录" }) as HTMLButtonElement).disabled).toBe(true);
    expect(within(hot).queryByRole("button", { name: "停止监控" })).toBeNull();
    await user.click(within(hot).getByRole("button", { name: "选择热目录" }));
    await waitFor(() => expect(backend.calls("hotFolderPick")).toHaveLength(1));
    expect(notices).toEqual([]);

    backend.dialogs = ["/home/me/channels"];
    await user.click(within(hot).getByRole("button", { name: "选择热目录" }));
    await waitFor(() => expect(rowValue("视频号热目录", "监控目录")).toBe("/home/me/channels"));
    await user.click(within(hot).getByRole("button", { name: "立即扫描" }));
    await waitFor(() => expect(notices.at(-1)).toBe("热目录暂无新文件"));
    backend.hotFolderImports = 2;
    await user.click(within(hot).getByRole("button", { name: "立即扫描" }));
    await waitFor(() => expect(notices.at(-1)).toBe("新入库 2 条视频号素材"));
    await user.click(within(hot).getByRole("button", { name: "打开目录" }));
    await waitFor(() => expect(backend.opened).toEqual(["/home/me/channels"]));
    await user.click(within(hot).getByRole("button", { name: "停止监控" }));
    await waitFor(() => expect(notices.at(-1)).toBe("已关闭热目录监控"));
    expect(rowValue("视频号热目录", "监控目录")).toBe("未开启");
    expect(within(hot).queryByRole("button", { name: "停止监控" })).toBeNull();
  });
});

describe("version and diagnostics", () => {
  it("reports no newer release without a download button", async () => {
    const { user, lastNotice } = renderSettings();
    expect(rowValue("版本与诊断", "当前版本")).toBe("v1.5.3");
    await user.click(screen.getByRole("button", { name: "检查更新" }));
    await waitFor(() => expect(lastNotice()).toBe("当前已是最新版本"));
    expect(screen.queryByRole("button", { name: /^下载 v/ })).toBeNull();
  });

  it("offers the newer release's download and notes", async () => {
    backend.update = {
      currentVersion: "1.5.3",
      latestVersion: "1.6.0",
      hasUpdate: true,
      downloadUrl: "https://example.com/releases/1.6.0",
      notes: "修复热目录\n新增批量导出",
    };
    const { user, lastNotice } = renderSettings();
    await user.click(screen.getByRole("button", { name: "检查更新" }));
    await waitFor(() => expect(lastNotice()).toBe("发现新版本 v1.6.0"));
    expect(within(group("版本与诊断")).getByText(/修复热目录/).textContent).toBe("修复热目录\n新增批量导出");
    await user.click(screen.getByRole("button", { name: "下载 v1.6.0" }));
    await waitFor(() => expect(backend.calls("openUpdateUrl")).toEqual([{ url: "https://example.com/releases/1.6.0" }]));
  });

  it("offers no download when the newer release has no usable link", async () => {
    backend.update = { currentVersion: "1.5.3", latestVersion: "1.6.0", hasUpdate: true, downloadUrl: null, notes: "" };
    const { user, lastNotice } = renderSettings();
    await user.click(screen.getByRole("button", { name: "检查更新" }));
    await waitFor(() => expect(lastNotice()).toBe("发现新版本 v1.6.0"));
    expect(screen.queryByRole("button", { name: /^下载 v/ })).toBeNull();
  });

  it("shows an operation that is not there yet like any failure", async () => {
    backend.unavailable.add("checkUpdate");
    const { user, lastNotice } = renderSettings();
    await user.click(screen.getByRole("button", { name: "检查更新" }));
    await waitFor(() => expect(lastNotice()).toBe("Operation not available yet: checkUpdate"));
  });

  it("saves the diagnostics archive with counts only", async () => {
    backend.pairings = [EXTENSION_ID];
    backend.addAsset({ title: "私密标题", mediaLocalPath: "/data/Vantrel/media/secret.mp4" });
    backend.configureFeishu({ appSecret: "s3cr3t-value" });
    backend.dialogs = ["/home/me/工作台诊断.zip"];
    const { user, notices } = renderSettings();
    await user.click(screen.getByRole("button", { name: "导出脱敏诊断包" }));
    await waitFor(() => expect(backend.saved).toHaveLength(1));
    expect(backend.saved[0].filename).toBe("工作台诊断.zip");
    await waitFor(() => expect(notices).toEqual(["诊断包已保存到 /home/me/工作台诊断.zip"]));
    const entries = unzipSync(backend.saved[0].bytes);
    expect(Object.keys(entries)).toEqual(["diagnostics.json"]);
    const text = strFromU8(entries["diagnostics.json"]);
    expect(JSON.parse(text)).toMatchObject({
      format: 1,
      assets: 1,
      pairedBrowsers: 1,
      bridgeOnline: true,
      jobs: { queued: 0, running: 0, completed: 0, failed: 0, cancelled: 0 },
    });
    for (const secret of ["私密标题", "secret.mp4", "s3cr3t", "/data/Vantrel"]) expect(text).not.toContain(secret);
  });
});

describe("Feishu", () => {
  const BASE = "Qz8pLmRt5WxYk2NdHv7TfJsB3Gq";
  const feishu = () => group("飞书多维表格同步");
  const advanced = async (user: ReturnType<typeof userEvent.setup>) => {
    const summary = within(feishu()).getByText("高级设置（手动填写表格 ID / HTTPS 开放平台模式）");
    if (!(summary.parentElement as HTMLDetailsElement).open) await user.click(summary);
  };
  const field = (label: string | RegExp) => within(feishu()).getByLabelText(label) as HTMLInputElement;

  it.each([
    ["no CLI", () => {}, "未检测到 lark-cli", "尚未绑定多维表格"],
    ["a CLI without login, bound for manual sync", () => backend.configureFeishu({ autoSync: false }), "待一键授权", "已绑定 · 手动同步"],
    [
      "a logged-in user with auto-sync on",
      () => {
        backend.configureFeishu();
        backend.cli = { ...backend.cli, userReady: true, userName: "林木" };
      },
      "已授权 · 林木",
      "已绑定 · 自动同步已开",
    ],
  ])("status rows with %s", async (_case, setUp, login, table) => {
    setUp();
    renderSettings();
    await waitFor(() => expect(rowValue("飞书多维表格同步", "飞书登录状态")).toBe(login));
    expect(rowValue("飞书多维表格同步", "表格同步状态")).toBe(table);
  });

  it("shows a secret whose keyring is locked as set, and opens the keyring only on request", async () => {
    const timeout = "系统钥匙环没有及时回应，飞书 App Secret 暂不可用。请解锁钥匙环后重试";
    backend.configureFeishu({ mode: "https", appId: "cli_1", appSecret: "s3cr3t" });
    backend.keyringLocked = true;
    backend.unlockFails = timeout;
    const { user, lastNotice } = renderSettings();
    const lockedRow = () => within(feishu()).queryByText("已保存，但系统钥匙环已锁定");
    expect(lockedRow()).not.toBeNull();
    await advanced(user);
    expect(field(/App Secret/).placeholder).toBe("••••••••");
    expect(within(feishu()).getByRole("button", { name: "清除已存密钥" })).toBeTruthy();
    expect(backend.calls("unlockFeishuSecret")).toEqual([]);

    const unlock = within(feishu()).getByRole("button", { name: "解锁钥匙环" });
    await user.click(unlock);
    await waitFor(() => expect(lastNotice()).toBe(timeout));
    expect(lockedRow()).not.toBeNull();

    backend.unlockFails = null;
    await user.click(unlock);
    await waitFor(() => expect(lastNotice()).toBe("系统钥匙环已解锁"));
    await waitFor(() => expect(lockedRow()).toBeNull());
    expect(backend.calls("unlockFeishuSecret")).toHaveLength(2);
  });

  it("falls back on the snapshot's probe when the status call fails", async () => {
    backend.failWith("feishuCliStatus", "lark-cli auth status timed out");
    backend.configureFeishu();
    const { notices } = renderSettings();
    await waitFor(() => expect(backend.calls("feishuCliStatus")).toHaveLength(1));
    expect(rowValue("飞书多维表格同步", "飞书登录状态")).toBe("待一键授权");
    expect((screen.getByRole("button", { name: "一键授权飞书" }) as HTMLButtonElement).disabled).toBe(false);
    expect(notices).toEqual([]);
  });

  it("logs in through the browser and then offers a new login", async () => {
    backend.cli = { installed: true, brand: "feishu", userReady: false, botReady: false, userName: "" };
    const { user, notices } = renderSettings();
    const login = await screen.findByRole("button", { name: "一键授权飞书" });
    await waitFor(() => expect((login as HTMLButtonElement).disabled).toBe(false));
    expect(login.className).toBe("primary");
    const release = backend.hold("feishuCliLoginFinish");
    await user.click(login);
    const waiting = await screen.findByRole("button", { name: "等待浏览器确认授权…" });
    expect((waiting as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "一键自动建表并开启同步" }) as HTMLButtonElement).disabled).toBe(true);
    expect(notices).toEqual(["已在浏览器打开飞书授权页（验证码 ABCD-EFGH），请完成确认…"]);
    act(() => release());
    const again = await screen.findByRole("button", { name: "重新授权飞书" });
    expect(again.className).not.toContain("primary");
    expect(notices.at(-1)).toBe("飞书授权成功，现在可以一键自动建表并开启同步");
    expect(rowValue("飞书多维表格同步", "飞书登录状态")).toBe("已授权 · 创作者");
  });

  it("notices a failed login and gives the button back", async () => {
    backend.cli = { installed: true, brand: "feishu", userReady: false, botReady: false, userName: "" };
    backend.failOnce("feishuCliLoginStart", "飞书授权正在进行中，请勿重复操作");
    const { user, lastNotice } = renderSettings();
    const login = await screen.findByRole("button", { name: "一键授权飞书" });
    await waitFor(() => expect((login as HTMLButtonElement).disabled).toBe(false));
    await user.click(login);
    await waitFor(() => expect(lastNotice()).toBe("飞书授权正在进行中，请勿重复操作"));
    expect((screen.getByRole("button", { name: "一键授权飞书" }) as HTMLButtonElement).disabled).toBe(false);
    expect(backend.calls("feishuCliLoginFinish")).toEqual([]);
  });

  it("creates the standard tables and fills the form", async () => {
    backend.cli = { installed: true, brand: "feishu", userReady: true, botReady: false, userName: "林木" };
    const { user, lastNotice } = renderSettings();
    const create = await screen.findByRole("button", { name: "一键自动建表并开启同步" });
    await waitFor(() => expect((create as HTMLButtonElement).disabled).toBe(false));
    await user.click(create);
    await waitFor(() => expect(lastNotice()).toBe("已自动创建「作品素材库」(21列) 与「笔记评论库」(8列)，并开启自动同步"));
    expect(backend.calls("feishuCliBootstrap")).toEqual([{}]);
    await advanced(user);
    expect(field("App Token").value).toBe("bascnBOOTSTRAPPED0001");
    expect(field("作品主表 ID（必填）").value).toBe("tblASSETS000001");
    expect(field("评论子表 ID（选填）").value).toBe("tblCOMMENTS0001");
    expect(rowValue("飞书多维表格同步", "表格同步状态")).toBe("已绑定 · 自动同步已开");
  });

  it("shows the bootstrap's warning in place of the success text", async () => {
    backend.cli = { installed: true, brand: "feishu", userReady: true, botReady: false, userName: "" };
    const warning = "主表「作品素材库」已创建并自动绑定，但评论子表创建失败，可在「高级设置」补充评论子表 ID，无需重复建表";
    const invoke = backend.invoke.bind(backend);
    backend.invoke = async (command, payload) => {
      const reply = await invoke(command, payload);
      if ((payload as { op?: string }).op === "feishuCliBootstrap") return { ...(reply as object), warning };
      return reply;
    };
    const { user, lastNotice } = renderSettings();
    const create = await screen.findByRole("button", { name: "一键自动建表并开启同步" });
    await waitFor(() => expect((create as HTMLButtonElement).disabled).toBe(false));
    await user.click(create);
    await waitFor(() => expect(lastNotice()).toBe(warning));
  });

  it.each([
    ["a base link with a table", `https://acme.feishu.cn/base/${BASE}?table=tblWorks01&view=vew1`, BASE, "tblWorks01"],
    ["a base link without a table", `https://acme.feishu.cn/base/${BASE}`, BASE, ""],
    ["a wiki link", `https://acme.feishu.cn/wiki/${BASE}?table=tblWorks01`, "", ""],
  ])("typing %s fills the form before submitting", async (_case, link, token, table) => {
    const { user } = renderSettings();
    await paste(user, screen.getByRole("textbox", { name: "粘贴已有表格链接" }), link);
    await advanced(user);
    expect(field("App Token").value).toBe(token);
    expect(field("作品主表 ID（必填）").value).toBe(table);
    expect(backend.calls("saveFeishuConfig")).toEqual([]);
  });

  it.each([
    [
      "a base link with a table binds it",
      `https://acme.feishu.cn/base/${BASE}?table=tblWorks01`,
      "已解析并绑定飞书多维表格",
      [{ mode: "cli", baseToken: BASE, assetTableId: "tblWorks01", commentTableId: "", appId: "", appSecret: "", autoSync: true }],
    ],
    [
      "a base link without a table asks for the table",
      `https://acme.feishu.cn/base/${BASE}`,
      "已解析 App Token，请在「高级设置」补填作品主表 ID（tbl 开头）或使用一键自动建表",
      [],
    ],
    [
      "a wiki link needs the CLI",
      `https://acme.feishu.cn/wiki/${BASE}`,
      "飞书知识库（/wiki/）链接需通过飞书 CLI 解析，请先授权飞书或粘贴 /base/ 链接",
      [],
    ],
    [
      "another host is not a Feishu table",
      `https://example.com/base/${BASE}`,
      "未能识别该飞书多维表格链接，请粘贴官方表格或知识库链接",
      [],
    ],
  ])("without the CLI, %s", async (_case, link, text, saves) => {
    const { user, lastNotice } = renderSettings();
    const input = screen.getByRole("textbox", { name: "粘贴已有表格链接" });
    await paste(user, input, `  ${link}  `);
    await user.click(screen.getByRole("button", { name: "解析绑定" }));
    await waitFor(() => expect(lastNotice()).toBe(text));
    expect(backend.calls("saveFeishuConfig")).toEqual(saves);
    expect(backend.calls("feishuCliResolveUrl")).toEqual([]);
  });

  it("with the CLI, binds the standard table that a resolved link names", async () => {
    backend.cli = { installed: true, brand: "feishu", userReady: true, botReady: false, userName: "" };
    backend.resolvedUrl = {
      baseToken: BASE,
      tableId: "tblOther001",
      assetTableId: "tblWorks01",
      commentTableId: "tblNotes01",
      compatible: true,
      tableNames: ["作品素材库", "笔记评论库"],
    };
    const link = `https://acme.feishu.cn/wiki/WikiNode0123456789`;
    const { user, lastNotice } = renderSettings();
    await paste(user, screen.getByRole("textbox", { name: "粘贴已有表格链接" }), link);
    await user.click(screen.getByRole("button", { name: "解析绑定" }));
    await waitFor(() => expect(lastNotice()).toBe("已匹配标准表「作品素材库」并绑定飞书多维表格"));
    expect(backend.calls("feishuCliResolveUrl")).toEqual([{ url: link }]);
    expect(backend.calls("saveFeishuConfig")).toEqual([
      { mode: "cli", baseToken: BASE, assetTableId: "tblWorks01", commentTableId: "tblNotes01", appId: "", appSecret: "", autoSync: true },
    ]);
    await waitFor(() => expect(rowValue("飞书多维表格同步", "表格同步状态")).toBe("已绑定 · 自动同步已开"));
  });

  it("with the CLI, keeps the bound table when the linked base lacks the standard table and offers to create it", async () => {
    backend.configureFeishu({ baseToken: "bascnBOUND000000001", assetTableId: "tblBound0001" });
    backend.cli = { ...backend.cli, userReady: true };
    backend.resolvedUrl = {
      baseToken: BASE,
      tableId: "",
      assetTableId: "",
      commentTableId: "",
      compatible: false,
      tableNames: ["选题池", "排期"],
    };
    const { user, lastNotice } = renderSettings();
    await paste(user, screen.getByRole("textbox", { name: "粘贴已有表格链接" }), `https://acme.feishu.cn/base/${BASE}?table=tblOther001`);
    await advanced(user);
    expect(field("App Token").value).toBe(BASE);
    await user.click(screen.getByRole("button", { name: "解析绑定" }));
    await waitFor(() =>
      expect(lastNotice()).toBe("该多维表格暂无标准「作品素材库」，不会自动覆盖原有表，可点击下方按钮在其中新建标准库"),
    );
    expect(field("App Token").value).toBe("bascnBOUND000000001");
    expect(field("作品主表 ID（必填）").value).toBe("tblBound0001");
    expect(backend.calls("saveFeishuConfig")).toEqual([]);
    expect(within(feishu()).getByRole("alert").textContent).toBe(
      "当前多维表格缺少标准「作品素材库」（现有表：选题池、排期），为避免写入失败已跳过自动绑定。",
    );

    await user.click(screen.getByRole("button", { name: "在此多维表格中创建标准『作品素材库』与『笔记评论库』" }));
    await waitFor(() =>
      expect(lastNotice()).toBe("已在当前多维表格中创建「作品素材库」(21列) 与「笔记评论库」(8列)，并开启自动同步"),
    );
    expect(backend.calls("feishuCliBootstrap")).toEqual([{ baseToken: BASE }]);
    expect(within(feishu()).queryByRole("alert")).toBeNull();
    expect(field("App Token").value).toBe(BASE);
  });

  it("saves the auto-sync switch at once while bound, keeping the stored secret", async () => {
    backend.configureFeishu({ mode: "https", appId: "cli_a1b2", appSecret: "stored-secret", commentTableId: "tblNotes01" });
    const { user, lastNotice } = renderSettings();
    const toggle = within(feishu()).getByRole("switch", { name: "采集入库后自动同步到飞书" }) as HTMLInputElement;
    expect(toggle.checked).toBe(true);
    await user.click(toggle);
    await waitFor(() => expect(lastNotice()).toBe("已关闭采集自动同步"));
    expect(backend.calls("saveFeishuConfig")).toEqual([
      {
        mode: "https",
        baseToken: "bascnAAAAAAAAAAAAAAA",
        assetTableId: "tblAAAAAAAAAAAA",
        commentTableId: "tblNotes01",
        appId: "cli_a1b2",
        appSecret: "",
        autoSync: false,
      },
    ]);
    expect(backend.feishuConfig?.appSecret).toBe("stored-secret");
    expect(toggle.checked).toBe(false);
    expect(rowValue("飞书多维表格同步", "表格同步状态")).toBe("已绑定 · 手动同步");
  });

  it("flips the switch back when saving it fails, and only changes the form while unbound", async () => {
    backend.configureFeishu();
    backend.failOnce("saveFeishuConfig", "Database unavailable");
    const { user, lastNotice } = renderSettings();
    const toggle = within(feishu()).getByRole("switch", { name: "采集入库后自动同步到飞书" }) as HTMLInputElement;
    await user.click(toggle);
    await waitFor(() => expect(lastNotice()).toBe("Database unavailable"));
    expect(toggle.checked).toBe(true);
    // Bound: the switch is the live setting, with no note.
    expect(within(feishu()).queryByText("绑定多维表格后生效")).toBeNull();
    cleanup();

    backend.feishuConfig = null;
    renderSettings();
    const unbound = within(feishu()).getByRole("switch", { name: "采集入库后自动同步到飞书" }) as HTMLInputElement;
    expect(unbound.checked).toBe(true);
    // Unbound, its "on" is only the choice for the coming binding, and says so.
    expect(within(feishu()).getByText("绑定多维表格后生效")).toBeTruthy();
    await userEvent.setup().click(unbound);
    expect(unbound.checked).toBe(false);
    expect(backend.calls("saveFeishuConfig")).toHaveLength(1);
  });

  it("saves the HTTPS channel with a secret typed into a password field, then clears the field", async () => {
    backend.configureFeishu({ autoSync: false });
    const { user, lastNotice } = renderSettings();
    await advanced(user);
    expect(within(feishu()).queryByLabelText(/飞书 App Secret/)).toBeNull();
    await user.selectOptions(within(feishu()).getByLabelText("同步通道"), "https");
    await user.type(field("飞书 App ID"), " cli_a1b2 ");
    const secret = field("飞书 App Secret");
    expect(secret.type).toBe("password");
    expect(secret.autocomplete).toBe("off");
    expect(secret.placeholder).toBe("输入 App Secret");
    await user.type(secret, " keep blanks ");
    await user.click(screen.getByRole("button", { name: "保存飞书配置" }));
    await waitFor(() => expect(lastNotice()).toBe("飞书同步配置已保存"));
    expect(backend.calls("saveFeishuConfig").at(-1)).toEqual({
      mode: "https",
      baseToken: "bascnAAAAAAAAAAAAAAA",
      assetTableId: "tblAAAAAAAAAAAA",
      commentTableId: "",
      appId: "cli_a1b2",
      appSecret: " keep blanks ",
      autoSync: false,
    });
    const stored = field("飞书 App Secret（已保存，留空保持不变）");
    expect(stored.value).toBe("");
    expect(stored.placeholder).toBe("••••••••");
    expect(document.body.innerHTML).not.toContain("keep blanks");
  });

  it("keeps what was typed when saving fails and disables saving without the two ids", async () => {
    backend.configureFeishu();
    const { user, lastNotice } = renderSettings();
    await advanced(user);
    const save = screen.getByRole("button", { name: "保存飞书配置" }) as HTMLButtonElement;
    await user.selectOptions(within(feishu()).getByLabelText("同步通道"), "https");
    await user.type(field("飞书 App Secret"), "typed-secret");
    await user.click(save);
    await waitFor(() => expect(lastNotice()).toBe("HTTPS 模式需要填写飞书 App ID"));
    expect(field("飞书 App Secret").value).toBe("typed-secret");
    await user.clear(field("作品主表 ID（必填）"));
    expect(save.disabled).toBe(true);
    await user.type(field("作品主表 ID（必填）"), "  tblNew0001 ");
    expect(field("作品主表 ID（必填）").value).toBe("tblNew0001");
    expect(save.disabled).toBe(false);
  });

  it("clears a stored secret and switches back to the CLI channel", async () => {
    backend.configureFeishu({ mode: "https", appId: "cli_a1b2", appSecret: "stored-secret" });
    const { user, lastNotice } = renderSettings();
    await advanced(user);
    expect(within(feishu()).getByLabelText("同步通道")).toHaveProperty("value", "https");
    await user.click(screen.getByRole("button", { name: "清除已存密钥" }));
    await waitFor(() => expect(lastNotice()).toBe("已清除飞书 App Secret 并切回 CLI 模式"));
    expect(backend.calls("saveFeishuConfig")).toEqual([
      {
        mode: "cli",
        baseToken: "bascnAAAAAAAAAAAAAAA",
        assetTableId: "tblAAAAAAAAAAAA",
        commentTableId: "",
        appId: "cli_a1b2",
        appSecret: "",
        autoSync: true,
        clearSecret: true,
      },
    ]);
    expect(backend.feishuConfig?.appSecret).toBe("");
    expect(within(feishu()).getByLabelText("同步通道")).toHaveProperty("value", "cli");
    expect(screen.queryByRole("button", { name: "清除已存密钥" })).toBeNull();
  });

  it("fills the form from the first snapshot with a Feishu view only", async () => {
    backend.configureFeishu({ baseToken: "bascnFIRST00000001" });
    const view = backend.snapshot();
    function Later() {
      const [snapshot, setSnapshot] = useState<WorkspaceSnapshot>(EMPTY_SNAPSHOT);
      return (
        <>
          <button type="button" onClick={() => setSnapshot(view)}>next</button>
          <button
            type="button"
            onClick={() => setSnapshot({ ...view, feishu: { ...view.feishu!, baseToken: "bascnLATER00000002" } })}
          >
            later
          </button>
          <SettingsView snapshot={snapshot} notice={() => {}} refresh={async () => {}} />
        </>
      );
    }
    const user = userEvent.setup();
    render(<Later />);
    await advanced(user);
    expect(field("App Token").value).toBe("");
    await user.click(screen.getByRole("button", { name: "next" }));
    expect(field("App Token").value).toBe("bascnFIRST00000001");
    await user.clear(field("App Token"));
    await user.type(field("App Token"), "bascnTYPED00000003");
    await user.click(screen.getByRole("button", { name: "later" }));
    expect(field("App Token").value).toBe("bascnTYPED00000003");
  });
});
