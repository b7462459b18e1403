import { describe, expect, it } from "vitest";

import { COMPLIANCE_RULE_SET, match_compliance, type ComplianceHit } from "./compliance";

const brief = (hits: ComplianceHit[]) => hits.map((hit) => [hit.field, hit.index, hit.term, hit.level]);

describe("rule set", () => {
  it("holds the 30 rules in order, each for one platform, with unique ids", () => {
    const { rules } = COMPLIANCE_RULE_SET;
    expect(COMPLIANCE_RULE_SET.version).toBe("1.0.1");
    expect(rules).toHaveLength(30);
    expect(new Set(rules.map((rule) => rule.id)).size).toBe(30);
    expect(rules.slice(0, 4).map((rule) => rule.id)).toEqual(["ad-9-douyin", "ad-9-xiaohongshu", "ad-9-wechat_channels", "xiaohongshu6"]);
    expect(rules.at(-1)?.id).toBe("wechat_channels-url_qr");
    for (const rule of rules) {
      expect(rule.platforms).toHaveLength(1);
      expect(rule.terms.length > 0 !== (rule.patternId !== undefined), rule.id).toBe(true);
    }
    expect(rules.find((rule) => rule.id === "xiaohongshu9")?.terms).toHaveLength(28);
    expect(Object.isFrozen(rules[0].terms)).toBe(true);
  });
});

describe("match_compliance", () => {
  it("lets the first rule own a text at an offset, and sorts by level", () => {
    const result = match_compliance({ title: "最高级的体验" }, "xiaohongshu");
    expect(brief(result.hits)).toEqual([
      ["title", 0, "最高级", "red"],
      ["title", 0, "最", "orange"],
      ["title", 0, "最高", "orange"],
    ]);
    expect(result.hits[0]).toMatchObject({
      category: "商业广告绝对化用语",
      source: "广告法第九条；蒲公英《内容审核规范》（合作笔记投放广告）",
      suggestion: "结合出处核实适用场景，删去无依据的宣传或改用可核实的事实。",
    });
  });

  it("gives 二维码 to the platform's term rule before the link pattern", () => {
    expect(brief(match_compliance({ descText: "扫二维码" }, "xiaohongshu").hits)).toEqual([["descText", 1, "二维码", "orange"]]);
    expect(brief(match_compliance({ descText: "扫二维码" }, "douyin").hits)).toEqual([["descText", 1, "二维码", "yellow"]]);
  });

  it("finds a term once per field, at its first occurrence, in the field order", () => {
    const hits = match_compliance({ polishedText: "第一 第一", title: "我是第一" }, "douyin").hits;
    expect(brief(hits)).toEqual([
      ["title", 2, "第一", "orange"],
      ["polishedText", 0, "第一", "orange"],
    ]);
  });

  it("matches terms in any letter case and reports them as written", () => {
    const hits = match_compliance({ title: "销量top1，Top1", descText: "NO.1 no.1" }, "xiaohongshu").hits;
    expect(brief(hits)).toEqual([
      ["title", 2, "top1", "orange"],
      ["descText", 0, "NO.1", "orange"],
    ]);
  });

  it("finds mobile numbers only as whole digit runs", () => {
    const cases: [string, [number, string][]][] = [
      ["电话13812345678", [[2, "13812345678"]]],
      ["138123456789", []],
      ["913812345678", []],
      ["12812345678", []],
      ["13812345678 与 19912345678", [[0, "13812345678"], [14, "19912345678"]]],
      ["a13812345678b", [[1, "13812345678"]]],
    ];
    for (const [text, expected] of cases) {
      const phones = match_compliance({ ocrText: text }, "wechat_channels").hits.filter((hit) => /^\d+$/.test(hit.term));
      expect(phones.map((hit) => [hit.index, hit.term]), text).toEqual(expected);
    }
  });

  it("finds WeChat ids offered in text", () => {
    const wechat = (text: string) =>
      match_compliance({ transcriptText: text }, "douyin").hits.filter((hit) => hit.category === "疑似联系方式或外部链接" && !hit.term.startsWith("http"));
    const cases: [string, string[]][] = [
      ["vx: abc12345", ["vx: abc12345"]],
      ["vx abcdef", []],
      ["VX：Abc_def", ["VX：Abc_def"]],
      ["加weixin - coffee_lover", ["weixin - coffee_lover"]],
      ["wechat hello_1 吧", ["wechat hello_1"]],
      ["wechat hello 吧", []],
      ["myvx: abc12345", []],
      ["微信号 coffee2024", ["微信号 coffee2024"]],
      ["微信 abc", []],
      ["vx: abc12345678901234567890", []],
    ];
    for (const [text, expected] of cases) expect(wechat(text).map((hit) => hit.term), text).toEqual(expected);
  });

  it("finds web links and cuts them at white space", () => {
    const hits = match_compliance({ descText: "详见 HTTPS://shop.example/x?y=1 或<http://a.b>" }, "douyin").hits;
    expect(hits.map((hit) => hit.term)).toEqual(["HTTPS://shop.example/x?y=1", "http://a.b"]);
  });

  it("cuts excerpts 16 units either side of the hit", () => {
    const before = "一二三四五六七八九十甲乙丙丁戊己庚辛壬癸";
    const early = match_compliance({ title: "前五个字最佳方案" }, "douyin").hits[0];
    expect(early).toMatchObject({ index: 4, excerpt: "前五个字最佳方案" });
    const late = match_compliance({ title: before + "最佳" + "结尾" }, "douyin").hits[0];
    expect(late.index).toBe(20);
    expect(late.excerpt).toBe(before.slice(4) + "最佳结尾");
  });

  it("keeps offsets in the input text when lower-casing lengthens it", () => {
    // U+0130 lower-cases to two units; the hit must still point into the original text.
    const text = "İİİ 这是TOP1产品，全网最低价";
    const hits = match_compliance({ title: text }, "xiaohongshu").hits;
    for (const hit of hits) expect(text.slice(hit.index, hit.index + hit.term.length)).toBe(hit.term);
    expect(brief(hits).map(([, index, term]) => [index, term])).toEqual([
      [15, "最"],
      [15, "最低价"],
      [13, "全网最低价"],
      [6, "TOP1"],
    ]);
    expect(hits[3].excerpt).toBe(text);
  });

  it("skips empty fields and gives no hits or checklist for other platforms", () => {
    const empty = match_compliance({ title: "", descText: undefined }, "douyin");
    expect(empty.hits).toEqual([]);
    expect(empty.checklist).toHaveLength(5);
    expect(empty.checklist?.[0]).toBe("核实 AI 内容声明（高级设置 → 发文助手自主声明 → 内容由AI生成）");
    expect(match_compliance({ title: "核实" }, "xiaohongshu").checklist?.[0]).toBe("核实 AI 内容声明");
    for (const platform of ["local", "bilibili", "constructor", "__proto__"]) {
      expect(match_compliance({ title: "最佳 二维码 13812345678" }, platform)).toEqual({ hits: [], checklist: null });
    }
  });
});
