import { describe, expect, it } from "vitest";
import type { TranscriptVersion } from "../../lib/contract";
import { draft_clipboard_text, draft_problems, draft_source, initial_tag_text, parse_tags, suggest_draft_title } from "./draft";

// A character outside the Basic Multilingual Plane: one code point, two UTF-16 units.
const WIDE = "\u{20000}";

describe("suggest_draft_title", () => {
  it.each([
    ["", "第一句话！第二句", "第一句话"],
    ["#美食[话题]# 标题", "正文", "标题"],
    ["#探店 #打卡", "周末去哪儿？去吃火锅", "周末去哪儿"],
    ["  ", "\n\n  第二行才有字。后面", "第二行才有字"],
    ["**加粗**  标题\t很   长", "", "加粗 标题 很 长"],
    ["A".repeat(40), "", "A".repeat(30)],
    ["", "", ""],
  ])("(%j, %j) → %j", (title, source, expected) => {
    expect(suggest_draft_title(title, source)).toBe(expected);
  });

  it("keeps 30 code points, not 30 UTF-16 units", () => {
    const title = suggest_draft_title(WIDE.repeat(31), "");
    expect(Array.from(title)).toHaveLength(30);
    expect(title).toBe(WIDE.repeat(30));
  });
});

describe("tags", () => {
  it("splits at white space, commas and number signs", () => {
    expect(parse_tags("#美食, 探店 #打卡")).toEqual(["美食", "探店", "打卡"]);
    expect(parse_tags(" ，,## ")).toEqual([]);
    expect(parse_tags("a，b\tc")).toEqual(["a", "b", "c"]);
  });

  it("starts from the work's tags, else from the distinct hashtags of the text", () => {
    expect(initial_tag_text({ tags: ["美食", "探店"] }, "#别的")).toBe("美食 探店");
    expect(initial_tag_text({ tags: [] }, "今天 #探店_2026 和 #美食！再来 #探店_2026 #a-b")).toBe("探店_2026 美食 a-b");
  });
});

describe("draft_problems", () => {
  it("allows 200 code points of title and lists 201", () => {
    expect(draft_problems(WIDE.repeat(200), "", [])).toEqual([]);
    expect(draft_problems("字".repeat(201), "正文", [])).toEqual(["标题过长（201/200 字）"]);
  });

  it("lists every problem in order", () => {
    const tags = Array.from({ length: 31 }, (_, i) => (i === 1 ? "长".repeat(41) : `t${i}`));
    expect(draft_problems(" ", "", [])).toEqual(["标题与正文均为空（标题 1 字，正文 0 字）"]);
    expect(draft_problems("题", "文".repeat(10_001), tags)).toEqual([
      "正文过长（10001/10000 字）",
      "话题过多（31/30 项）",
      "第 2 个话题过长（41/40 字）",
    ]);
    expect(draft_problems("题", "", [WIDE.repeat(40)])).toEqual([]);
  });
});

describe("draft texts", () => {
  it("copies the non-empty parts of a saved draft a line each", () => {
    expect(draft_clipboard_text({ title: "标题", body: "", tags: ["美食", "探店"] })).toBe("标题\n#美食 #探店");
    expect(draft_clipboard_text({ title: "", body: "正文", tags: [] })).toBe("正文");
  });

  const version = (no: number, kind: string, fullText: string): TranscriptVersion => ({
    id: `v${no}`,
    assetId: "a",
    versionNo: no,
    parentVersionId: null,
    kind,
    engineName: "",
    fullText,
    createdAt: "",
    segments: [],
  });
  const asset = { title: "标题", descText: "**正文**" };

  it.each([
    [[{ id: "x", kind: "rewrite", content: "二创稿" }], [version(1, "machine_raw", "原稿"), version(2, "ai_polished", "精修")], "二创稿", "人设二创稿"],
    [[{ id: "x", kind: "breakdown", content: "拆解" }], [version(2, "machine_raw", "原稿"), version(1, "manual_edit", "校订")], "校订", "AI 精修/合规稿"],
    [[], [version(1, "machine_raw", "旧"), version(3, "machine_raw", "新")], "新", "原始逐字稿"],
    [[], [], "正文", "作品正文"],
  ])("takes the best text of a work (%#)", (analyses, versions, text, label) => {
    expect(draft_source(asset, { analyses, versions })).toEqual({ text, label });
  });

  it("falls back to the title", () => {
    expect(draft_source({ title: "只有标题", descText: "" }, { analyses: [], versions: [] })).toEqual({ text: "只有标题", label: "作品正文" });
  });
});
