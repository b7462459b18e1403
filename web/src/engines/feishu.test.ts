import { describe, expect, it } from "vitest";

import { build_feishu_record, cut_text, parse_feishu_link } from "./feishu";
import type { Analysis, AssetDocument, DetailComment, TranscriptVersion } from "./types";

const asset = (more: Partial<AssetDocument> = {}): AssetDocument => ({
  id: "a1",
  collectionId: "col-1",
  platform: "douyin",
  workId: "w1",
  isPublicWork: true,
  contentType: "video",
  sourceScene: "creator",
  captureLayer: "L1_PASSIVE_INTERCEPT",
  url: "https://www.douyin.com/video/w1",
  authorId: "u1",
  authorName: "作者",
  title: "标题",
  descText: "正文",
  tags: ["##咖啡", "探店", "#拿铁"],
  coverUrl: null,
  publishedAt: null,
  durationMs: null,
  metrics: { likes: 100, comments: null, collects: 45.6, shares: 3, authorFans: 10, likeToFansRatio: 10, collectToLikeRatio: 0.456 },
  mediaCandidates: [],
  contentHash: null,
  mediaLocalPath: null,
  audioLocalPath: null,
  status: "completed",
  errorCode: null,
  errorMessage: null,
  createdAt: "2026-12-17T10:00:00.000Z",
  updatedAt: "2026-12-17T11:00:00.000Z",
  ...more,
});

const version = (no: number, kind: string, text: string, engineName = "asr"): TranscriptVersion => ({
  id: `v${no}`,
  assetId: "a1",
  parentVersionId: null,
  createdAt: "2026-12-17T10:00:00.000Z",
  versionNo: no,
  kind,
  engineName,
  fullText: text,
  segments: [],
});
const analysis = (kind: string, content: string): Analysis => ({ id: kind + content, kind, content });

describe("build_feishu_record", () => {
  it("fills an asset without versions, analyses or OCR with defaults", () => {
    const item = build_feishu_record(asset({ title: "", authorName: null, descText: "" }), null);
    expect(item.syncKey).toBe("douyin:w1");
    expect(item.comments).toEqual([]);
    expect(item.assetFields).toEqual({
      唯一键: "douyin:w1",
      来源平台: "抖音",
      内容形态: "视频",
      采集来源: "列表",
      工作流状态: "待精修",
      合规等级: "绿",
      项目集: "col-1",
      作品标题: "未命名素材",
      博主昵称: "",
      作品链接: "https://www.douyin.com/video/w1",
      点赞数: 100,
      收藏数: 45.6,
      评论数: 0,
      分享数: 3,
      藏赞比: "46%",
      作品正文: "",
      原话题标签: "#咖啡 #探店 #拿铁",
      "原始逐字稿/OCR": "",
      AI精修与二创稿: "",
      爆款拆解与合规结论: "【合规结论】\n未命中内置官方规则",
      采集时间: "2026-12-17T10:00:00.000Z",
    });
    expect(Object.keys(item.assetFields)).toHaveLength(21);
  });

  it("derives the workflow state", () => {
    const cases: [TranscriptVersion[], Analysis[], string][] = [
      [[version(1, "machine_raw", "x"), version(2, "ai_polished", "y", "AI 合规改写")], [analysis("rewrite", "二创")], "已合规"],
      [[version(1, "machine_raw", "x")], [analysis("rewrite", "二创")], "已二创"],
      [[], [analysis("rewrite", ""), analysis("rewrite", "旧的二创")], "待精修"],
      [[], [analysis("chapters", "章节")], "已拆解"],
      [[], [analysis("breakdown", "拆解")], "已拆解"],
      [[version(1, "manual_edit", "y")], [], "待精修"],
    ];
    for (const [versions, analyses, state] of cases) {
      expect(build_feishu_record(asset(), null, versions, [], analyses).assetFields["工作流状态"], state).toBe(state);
    }
  });

  it("composes the texts from the newest versions and analyses", () => {
    const versions = [version(1, "machine_raw", "旧稿"), version(3, "machine_raw", "新稿"), version(2, "manual_edit", "改稿")];
    const ocr = [
      { frameIndex: 0, timestampMs: 0, imagePath: "", text: "字一" },
      { frameIndex: 1, timestampMs: 1, imagePath: "", text: "" },
      { frameIndex: 2, timestampMs: 2, imagePath: "", text: "字二" },
    ];
    const item = build_feishu_record(asset(), "项目 A", versions, ocr, [analysis("chapters", "第一章"), analysis("breakdown", "钩子")]);
    expect(item.assetFields["原始逐字稿/OCR"]).toBe("新稿\n\n【画面文字】\n字一\n字二");
    expect(item.assetFields["AI精修与二创稿"]).toBe("改稿\n\n【章节】\n第一章");
    expect(item.assetFields["爆款拆解与合规结论"]).toBe("【爆款拆解】\n钩子\n\n【合规结论】\n未命中内置官方规则");
    expect(item.assetFields["项目集"]).toBe("项目 A");
  });

  it("takes the risk level from the first hit and lists six hits at most", () => {
    const item = build_feishu_record(
      asset({ platform: "xiaohongshu", title: "最佳 第一 顶级 完美 根治 美白 二维码" }),
      null,
      [version(1, "machine_raw", "电话 13812345678")],
    );
    expect(item.assetFields["合规等级"]).toBe("红");
    const conclusion = String(item.assetFields["爆款拆解与合规结论"]).split("\n");
    expect(conclusion[0]).toBe("【合规结论】");
    expect(conclusion.slice(1)).toHaveLength(6);
    expect(conclusion[1]).toBe("[红] 最佳（广告法第九条；蒲公英《内容审核规范》（合作笔记投放广告））");
    expect(conclusion[2]).toBe("[橙] 最（蒲公英《内容审核规范》（合作笔记投放广告））");
    const yellow = build_feishu_record(asset({ title: "vx: abc12345" }), null);
    expect(yellow.assetFields["合规等级"]).toBe("黄");
    // A platform without rules of its own is checked against Douyin's.
    expect(build_feishu_record(asset({ platform: "bilibili", title: "最全" }), null).assetFields["合规等级"]).toBe("橙");
  });

  it("maps the select columns and passes unknown values through", () => {
    const fields = (more: Partial<AssetDocument>) => build_feishu_record(asset(more), null).assetFields;
    expect(fields({ platform: "wechat_channels", contentType: "image_note", sourceScene: "hot_folder" })).toMatchObject({
      来源平台: "视频号",
      内容形态: "图文",
      采集来源: "热目录",
    });
    expect(fields({ platform: "weibo", contentType: "live", sourceScene: "local_upload" })).toMatchObject({
      来源平台: "weibo",
      内容形态: "live",
      采集来源: "导入",
    });
    expect(fields({ sourceScene: "other" })["采集来源"]).toBe("单篇");
    expect(fields({ sourceScene: "constructor" })["采集来源"]).toBe("单篇");
    expect(fields({ metrics: { ...asset().metrics, collectToLikeRatio: null } })["藏赞比"]).toBe("");
  });

  it("cuts long texts without splitting a surrogate pair", () => {
    expect(cut_text("a😀", 2)).toBe("a");
    expect(cut_text("ab😀", 4)).toBe("ab😀");
    expect(cut_text("abc", 2)).toBe("ab");
    const fields = build_feishu_record(asset({ title: "题".repeat(499) + "😀", authorName: "名".repeat(200), descText: "文".repeat(6000) }), null).assetFields;
    expect(fields["作品标题"]).toBe("题".repeat(499));
    expect(String(fields["博主昵称"])).toHaveLength(120);
    expect(String(fields["作品正文"])).toHaveLength(5000);
  });

  it("sends the 100 most liked of 150 comments", () => {
    const comments: DetailComment[] = Array.from({ length: 150 }, (_, i) => ({
      id: `c${i}`,
      authorName: i === 0 ? "" : `人${i}`,
      content: i === 0 ? "" : `评论${i}`,
      likes: i === 1 ? -3 : 150 - i,
      createdAt: i === 0 ? null : "2026-12-01T00:00:00.000Z",
    }));
    const item = build_feishu_record(asset({ title: "" }), null, [], [], [], comments);
    expect(item.comments).toHaveLength(100);
    expect(item.comments.at(-1)?.syncKey).toBe("comment:douyin:w1:c99");
    expect(item.comments[0]).toEqual({
      syncKey: "comment:douyin:w1:c0",
      fields: {
        作品唯一键: "douyin:w1",
        作品标题: "未命名素材",
        评论级别: "一级评论",
        评论人昵称: "匿名用户",
        评论内容: "",
        点赞数: 150,
        回复数: 0,
        采集时间: "2026-12-17T11:00:00.000Z",
      },
    });
    expect(item.comments[1].fields["点赞数"]).toBe(0);
  });
});

describe("parse_feishu_link", () => {
  it("recognises base tokens and official table links", () => {
    const cases: [string, ReturnType<typeof parse_feishu_link>][] = [
      ["  bascnAbCdEf123  ", { baseToken: "bascnAbCdEf123" }],
      ["abcdefghi", null],
      ["a".repeat(65), null],
      ["", null],
      ["https://example.feishu.cn/base/bascnAbCdEf123?table=tblAbCdEf12&view=vew1", { baseToken: "bascnAbCdEf123", tableId: "tblAbCdEf12" }],
      ["https://feishu.cn/wiki/wikcnAbCdEf123", { baseToken: "wikcnAbCdEf123" }],
      ["https://my.larksuite.com/base/bascnAbCdEf123/", { baseToken: "bascnAbCdEf123" }],
      ["https://X.LarkOffice.com/base/bascnAbCdEf123", { baseToken: "bascnAbCdEf123" }],
      ["https://example.feishu.cn/base/bascnAbCdEf123?table=vewAbCdEf12", { baseToken: "bascnAbCdEf123" }],
      ["https://example.feishu.cn/base/bascnAbCdEf123?table=tbl123", { baseToken: "bascnAbCdEf123" }],
      ["https://example.feishu.cn/base/short", null],
      ["https://example.feishu.cn/base/" + "a".repeat(65), null],
      ["https://example.feishu.cn/docs/bascnAbCdEf123", null],
      ["https://user@example.feishu.cn/base/bascnAbCdEf123", null],
      ["https://example.feishu.cn:8443/base/bascnAbCdEf123", null],
      ["http://example.feishu.cn/base/bascnAbCdEf123", null],
      ["https://feishu.cn.evil.example/base/bascnAbCdEf123", null],
      ["https://notfeishu.cn/base/bascnAbCdEf123", null],
      ["feishu.cn/base/bascnAbCdEf123", null],
    ];
    for (const [input, expected] of cases) expect(parse_feishu_link(input), input).toEqual(expected);
  });
});
