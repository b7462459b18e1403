import { describe, expect, it } from "vitest";
import { feishu_form_from_view, incompatible_hint, link_form_patch } from "./feishu_form";
import type { FeishuConfigView } from "../../lib/contract";

const VIEW: FeishuConfigView = {
  mode: "https",
  baseToken: "Qz8pLmRt5WxYk2NdHv7TfJsB3Gq",
  assetTableId: "tblAssets01",
  commentTableId: "",
  appId: "cli_a1b2",
  hasSecret: true,
  autoSync: false,
  cliAvailable: false,
};

describe("feishu_form_from_view", () => {
  it("starts in CLI mode with auto-sync on before any view", () => {
    expect(feishu_form_from_view(undefined)).toEqual({
      mode: "cli",
      baseToken: "",
      assetTableId: "",
      commentTableId: "",
      appId: "",
      appSecret: "",
      autoSync: true,
    });
  });

  it("copies a bound view's values and switch, never a secret", () => {
    expect(feishu_form_from_view(VIEW)).toEqual({
      mode: "https",
      baseToken: VIEW.baseToken,
      assetTableId: "tblAssets01",
      commentTableId: "",
      appId: "cli_a1b2",
      appSecret: "",
      autoSync: false,
    });
  });

  it("keeps the switch on while nothing is bound", () => {
    // The back end reports autoSync false whenever no table is bound.
    const unbound = { ...VIEW, baseToken: "", assetTableId: "", autoSync: false, mode: "" };
    expect(feishu_form_from_view(unbound)).toMatchObject({ mode: "cli", autoSync: true });
  });
});

describe("link_form_patch", () => {
  const parse = (text: string) => {
    const match = /\/base\/([A-Za-z0-9]{10,64})(?:\?table=(tbl[A-Za-z0-9]{6,64}))?/.exec(text);
    if (!match) return null;
    return match[2] ? { baseToken: match[1], tableId: match[2] } : { baseToken: match[1] };
  };
  it.each([
    ["https://x.feishu.cn/base/Qz8pLmRt5WxYk2Nd?table=tblAbc123", { baseToken: "Qz8pLmRt5WxYk2Nd", assetTableId: "tblAbc123" }],
    ["https://x.feishu.cn/base/Qz8pLmRt5WxYk2Nd", { baseToken: "Qz8pLmRt5WxYk2Nd" }],
    ["https://x.feishu.cn/WIKI/base/Qz8pLmRt5WxYk2Nd", null],
    ["not a link", null],
  ])("%s", (text, expected) => {
    expect(link_form_patch(text, parse)).toEqual(expected);
  });
});

describe("incompatible_hint", () => {
  it("lists the base's tables, or 无 when it has none", () => {
    expect(incompatible_hint({ baseToken: "x", tableNames: ["选题", "排期"] })).toBe(
      "当前多维表格缺少标准「作品素材库」（现有表：选题、排期），为避免写入失败已跳过自动绑定。",
    );
    expect(incompatible_hint({ baseToken: "x", tableNames: null })).toContain("（现有表：无）");
    expect(incompatible_hint({ baseToken: "x", tableNames: [] })).toContain("（现有表：无）");
  });
});
