// What an asset's records in the Feishu tables say: one asset record (21
// columns of the table "作品素材库") and up to 100 comment records (table
// "笔记评论库"), and the recognition of a pasted base token or official
// Feishu/Lark table link. The back end owns the tables and the channels.
import { FEISHU_LINK_DOMAINS } from "./build_settings";
import { match_compliance, type ComplianceLevel } from "./compliance";
import type { Analysis, AssetDocument, DetailComment, OcrBlock, TranscriptVersion } from "./types";

export interface FeishuCommentRecord {
  syncKey: string;
  fields: Record<string, string | number>;
}

export interface FeishuSyncItem {
  syncKey: string;
  assetFields: Record<string, string | number>;
  comments: FeishuCommentRecord[];
}

export interface FeishuLink {
  baseToken: string;
  tableId?: string;
}

const PLATFORM_OPTIONS: Record<string, string> = {
  douyin: "抖音",
  xiaohongshu: "小红书",
  wechat_channels: "视频号",
  bilibili: "哔哩哔哩",
  local: "本地",
};
const CONTENT_OPTIONS: Record<string, string> = { video: "视频", image_note: "图文", audio: "音频" };
const SCENE_OPTIONS: Record<string, string> = {
  single: "单篇",
  search: "列表",
  creator: "列表",
  like: "列表",
  collection: "列表",
  hot_folder: "热目录",
  local_upload: "导入",
};
const LEVEL_LABELS: Record<ComplianceLevel, string> = { red: "红", orange: "橙", yellow: "黄", info: "绿" };
const COMPLIANCE_REWRITE_ENGINE = "AI 合规改写";
const NO_HIT_CONCLUSION = "未命中内置官方规则";
const MAX_COMMENT_RECORDS = 100;

function option(table: Record<string, string>, key: string | null | undefined, fallback: string): string {
  if (typeof key !== "string") return fallback;
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key;
}

/** The first `limit` UTF-16 units, without leaving the first half of a surrogate pair at the end. */
export function cut_text(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const cut = text.slice(0, limit);
  const last = cut.charCodeAt(cut.length - 1);
  return last >= 0xd800 && last <= 0xdbff ? cut.slice(0, -1) : cut;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function joined(parts: readonly string[]): string {
  return parts.filter((part) => part !== "").join("\n\n");
}

/** The workflow state shown in the asset table. */
export function feishu_workflow_state(versions: readonly TranscriptVersion[], rewrite: string, breakdown: string, chapters: string): string {
  if (versions.some((version) => version.engineName === COMPLIANCE_REWRITE_ENGINE)) return "已合规";
  if (rewrite !== "") return "已二创";
  if (breakdown !== "" || chapters !== "") return "已拆解";
  return "待精修";
}

/** The records of one asset for the Feishu tables. Never fails. */
export function build_feishu_record(
  asset: AssetDocument,
  collection_name: string | null | undefined,
  versions: readonly TranscriptVersion[] = [],
  ocr: readonly OcrBlock[] = [],
  analyses: readonly Analysis[] = [],
  comments: readonly DetailComment[] = [],
): FeishuSyncItem {
  const sync_key = `${asset.platform}:${asset.workId}`;
  const by_number = [...versions].sort((a, b) => b.versionNo - a.versionNo);
  const raw = by_number.find((version) => version.kind === "machine_raw");
  const edited = by_number.find((version) => version.kind !== "machine_raw");
  const analysis = (kind: string) => text(analyses.find((entry) => entry.kind === kind)?.content);
  const breakdown = analysis("breakdown");
  const rewrite = analysis("rewrite");
  const chapters = analysis("chapters");
  const ocr_text = ocr
    .map((block) => text(block.text))
    .filter((line) => line !== "")
    .join("\n");
  const raw_text = text(raw?.fullText);
  const polished = rewrite || text(edited?.fullText);

  const platform = asset.platform === "xiaohongshu" || asset.platform === "wechat_channels" ? asset.platform : "douyin";
  const { hits } = match_compliance(
    { title: asset.title, descText: asset.descText, transcriptText: raw_text, polishedText: polished, ocrText: ocr_text },
    platform,
  );
  const conclusion =
    hits.length > 0
      ? hits
          .slice(0, 6)
          .map((hit) => `[${LEVEL_LABELS[hit.level] ?? hit.level}] ${hit.term}（${hit.source}）`)
          .join("\n")
      : NO_HIT_CONCLUSION;

  const raw_and_ocr = joined([raw_text, ocr_text !== "" ? "【画面文字】\n" + ocr_text : ""]);
  const rewrite_text = joined([polished, chapters !== "" ? "【章节】\n" + chapters : ""]);
  const analysis_text = joined([breakdown !== "" ? "【爆款拆解】\n" + breakdown : "", "【合规结论】\n" + conclusion]);
  const title = text(asset.title) || "未命名素材";
  const metrics = asset.metrics ?? {};
  const count = (value: number | null | undefined) => (typeof value === "number" ? value : 0);
  const ratio = metrics.collectToLikeRatio;
  const tags = (Array.isArray(asset.tags) ? asset.tags : [])
    .filter((tag): tag is string => typeof tag === "string")
    .map((tag) => "#" + tag.replace(/^#+/, ""))
    .join(" ");

  const assetFields: Record<string, string | number> = {
    唯一键: sync_key,
    来源平台: option(PLATFORM_OPTIONS, asset.platform, ""),
    内容形态: option(CONTENT_OPTIONS, asset.contentType, ""),
    采集来源: typeof asset.sourceScene === "string" && Object.hasOwn(SCENE_OPTIONS, asset.sourceScene) ? SCENE_OPTIONS[asset.sourceScene] : "单篇",
    工作流状态: feishu_workflow_state(versions, rewrite, breakdown, chapters),
    合规等级: hits.length > 0 ? (LEVEL_LABELS[hits[0].level] ?? hits[0].level) : "绿",
    项目集: collection_name || asset.collectionId,
    作品标题: cut_text(title, 500),
    博主昵称: cut_text(text(asset.authorName), 120),
    作品链接: text(asset.url),
    点赞数: count(metrics.likes),
    收藏数: count(metrics.collects),
    评论数: count(metrics.comments),
    分享数: count(metrics.shares),
    藏赞比: typeof ratio === "number" ? `${Math.round(ratio * 100)}%` : "",
    作品正文: cut_text(text(asset.descText), 5000),
    原话题标签: tags,
    "原始逐字稿/OCR": cut_text(raw_and_ocr, 5000),
    AI精修与二创稿: cut_text(rewrite_text, 5000),
    爆款拆解与合规结论: cut_text(analysis_text, 5000),
    采集时间: text(asset.createdAt),
  };

  const comment_records = comments.slice(0, MAX_COMMENT_RECORDS).map((comment) => ({
    syncKey: `comment:${asset.platform}:${asset.workId}:${comment.id}`,
    fields: {
      作品唯一键: sync_key,
      作品标题: cut_text(title, 300),
      评论级别: "一级评论",
      评论人昵称: cut_text(text(comment.authorName) || "匿名用户", 120),
      评论内容: cut_text(text(comment.content), 2000),
      点赞数: Math.max(0, typeof comment.likes === "number" && Number.isFinite(comment.likes) ? comment.likes : 0),
      回复数: 0,
      采集时间: text(comment.createdAt) || text(asset.updatedAt),
    },
  }));

  return { syncKey: sync_key, assetFields, comments: comment_records };
}

const BARE_TOKEN = /^[A-Za-z0-9]{10,64}$/;
const PATH_TOKEN = /\/(?:base|wiki)\/([A-Za-z0-9]{10,64})(?![A-Za-z0-9])/;
const TABLE_ID = /^tbl[A-Za-z0-9]{6,64}$/;

function is_feishu_host(host: string): boolean {
  return FEISHU_LINK_DOMAINS.some((domain) => host === domain || host.endsWith("." + domain));
}

/** A pasted base token, or the base token and table id of an official Feishu or Lark link; else null. */
export function parse_feishu_link(input: string | null | undefined): FeishuLink | null {
  const trimmed = (input ?? "").trim();
  if (trimmed === "") return null;
  if (BARE_TOKEN.test(trimmed)) return { baseToken: trimmed };
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return null;
  }
  if (url.protocol !== "https:" || url.username !== "" || url.password !== "" || url.port !== "") return null;
  if (!is_feishu_host(url.hostname.toLowerCase())) return null;
  const token = PATH_TOKEN.exec(url.pathname)?.[1];
  if (token === undefined) return null;
  const table = url.searchParams.get("table");
  return table !== null && TABLE_ID.test(table) ? { baseToken: token, tableId: table } : { baseToken: token };
}
