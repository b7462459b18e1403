import { describe, expect, it } from "vitest";
import type { AssetDetail, TranscriptVersion } from "../../lib/contract";
import {
  audit_hits,
  audit_parent,
  cut_units,
  persona_savable,
  persona_to_send,
  persona_text,
  request_budget,
  target_platform,
  text_to_send,
  working_text,
} from "./creative";

function version(no: number, kind: string, fullText: string, fields: Partial<TranscriptVersion> = {}): TranscriptVersion {
  return { id: `v${no}`, assetId: "a", versionNo: no, parentVersionId: null, kind, engineName: "", fullText, createdAt: "", segments: [], ...fields };
}

const detail = (fields: Partial<AssetDetail> = {}): AssetDetail => ({ versions: [], ocr: [], comments: [], analyses: [], ...fields });

describe("request budget", () => {
  // {"name":"…"} is 11 units around the name.
  const persona900 = { name: "人".repeat(889) };

  it("leaves 15,500 units for the text without a persona and 15,085 beside a 900-unit persona", () => {
    expect(JSON.stringify(persona900)).toHaveLength(900);
    const long = "字".repeat(20_000);
    const plain = request_budget(long, "rewrite", false, "wechat_channels", null, []);
    expect(plain.limit).toBe(15_500);
    expect(plain.text).toHaveLength(15_500);
    expect(plain.hint).toBe("本次仅发送前 15500 个字符，原文保留完整。");
    expect(request_budget(long, "rewrite", false, "wechat_channels", persona900, []).limit).toBe(15_085);
    // Only a creation of the persona rewrite counts the persona.
    expect(request_budget(long, "rewrite", true, "wechat_channels", persona900, []).limit).toBe(15_500);
    expect(request_budget(long, "breakdown", false, "wechat_channels", persona900, []).limit).toBe(15_500);
    expect(request_budget("短", "breakdown", false, "douyin", null, []).hint).toBe("");
  });

  it("never ends a cut on the first half of a surrogate pair", () => {
    const title = "字".repeat(499) + "\u{20000}" + "尾";
    const budget = request_budget(title, "comment_cluster", false, "douyin", null, []);
    expect(budget.text).toBe("字".repeat(499));
    expect(budget.hint).toBe("本次仅发送前 499 个字符，原文保留完整。");
    expect(cut_units("ab\u{1F600}", 3)).toBe("ab");
    expect(cut_units("ab\u{1F600}", 4)).toBe("ab\u{1F600}");
    expect(cut_units("abc", 0)).toBe("");
  });

  it("takes trimmed comments in order, skipping blank ones, cut to 300 and then to what is left", () => {
    const comments = [{ content: "  " }, { content: ` ${"评".repeat(1000)} ` }, ...Array.from({ length: 200 }, () => ({ content: "论".repeat(300) }))];
    const budget = request_budget("题".repeat(600), "comment_cluster", false, "douyin", null, comments);
    expect(budget.text).toHaveLength(500);
    // 16,000 − 6 − 500 = 15,494: 51 full comments cost 15,351, the 52nd gets the 143 left.
    expect(budget.comments).toHaveLength(52);
    expect(budget.comments[0]).toBe("评".repeat(300));
    expect(budget.comments[51]).toHaveLength(143);

    const few = request_budget("题", "comment_cluster", false, "douyin", null, Array.from({ length: 130 }, (_, i) => ({ content: `第${i}条` })));
    expect(few.comments).toHaveLength(120);
  });
});

describe("texts to send", () => {
  const asset = { title: "标题", descText: "正文" };
  const raw = version(1, "machine_raw", "原稿", {
    segments: [
      { seq: 0, startMs: 0, endMs: 1000, text: "你好" },
      { seq: 1, startMs: 65_000, endMs: 66_000, text: "再见" },
    ],
  });

  it("picks per kind and mode", () => {
    const d = detail({ versions: [raw, version(2, "ai_polished", "精修")], analyses: [{ id: "r", kind: "rewrite", content: "**二创**" }] });
    expect(text_to_send(asset, d, "breakdown", false)).toBe("精修");
    expect(text_to_send(asset, d, "comment_cluster", false)).toBe("标题");
    expect(text_to_send(asset, d, "chapters", false)).toBe("[00:00] 你好\n[01:05] 再见");
    expect(text_to_send(asset, d, "breakdown", true)).toBe("二创");
    expect(working_text(asset, detail(), false)).toBe("正文");
    expect(working_text({ title: "标题", descText: "" }, detail(), true)).toBe("标题");
  });
});

describe("persona rules", () => {
  const stored = { name: "实体店老板", product: "卖火锅" };

  it.each([
    ["an unchanged stored persona is sent, not saved", { ...stored }, stored, false, stored],
    ["an edited stored persona is saved and sent", { ...stored, tone: "幽默" }, stored, true, { ...stored, tone: "幽默" }],
    ["a new persona with a name is saved and sent", { name: "新人设" }, null, true, { name: "新人设" }],
    ["a blank name is neither", { name: " " }, null, false, null],
    ["past 1,200 characters the stored one is sent", { name: "名", product: "长".repeat(1200) }, stored, false, stored],
    ["past 1,200 characters without a stored one nothing", { name: "名", product: "长".repeat(1200) }, null, false, null],
  ])("%s", (_, edited, saved, savable, sent) => {
    expect(persona_savable(edited, saved)).toBe(savable);
    expect(persona_to_send(edited, saved)).toEqual(sent);
  });

  it("joins the filled fields for the polish", () => {
    expect(persona_text({ name: "博主", product: " ", audience: "学生", taboo: "脏话" })).toBe("博主；学生；脏话");
  });
});

describe("audit", () => {
  it("finds the parent version of a compliant rewrite", () => {
    const versions = [version(1, "machine_raw", "稿"), version(2, "manual_edit", "二创"), version(3, "ai_polished", "二创"), version(4, "ai_polished", "二创")];
    // A persona rewrite exists: only an AI polish holding it counts.
    expect(audit_parent(versions, "二创", true)?.id).toBe("v4");
    expect(audit_parent(versions.slice(0, 2), "二创", true)).toBeNull();
    // Otherwise any version holding the working text.
    expect(audit_parent(versions.slice(0, 2), "二创", false)?.id).toBe("v2");
    expect(audit_parent(versions, "标题", false)).toBeNull();
  });

  it("lists the hits of every text and of the latest rewrite, red first, under the Douyin rules for a local work", () => {
    const d = detail({
      versions: [version(1, "machine_raw", "加微信 abc12345 详聊"), version(2, "manual_edit", "最佳口感")],
      ocr: [{ frameIndex: 0, timestampMs: null, imagePath: "", text: "国家级" }],
      analyses: [{ id: "r", kind: "rewrite", content: "最高级" }],
    });
    const { hits, checklist } = audit_hits({ title: "标题", descText: "" }, d, target_platform("local"));
    expect(hits.map((h) => [h.level, h.location, h.term])).toEqual([
      ["red", "画面文字", "国家级"],
      ["red", "精修稿", "最佳"],
      ["red", "最新二创稿", "最高级"],
      ...hits.slice(3).map((h) => [h.level, h.location, h.term]),
    ]);
    expect(hits.some((h) => h.location === "口播")).toBe(true);
    expect(checklist.length).toBeGreaterThan(0);
  });
});
