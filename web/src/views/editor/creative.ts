// What the creative panel sends and checks: the texts of a work it starts
// from, the size budget of one AI request (in UTF-16 code units, never
// splitting a surrogate pair), the persona rules and the compliance audit.
import type { AnalysisKind, AssetDetail, AssetDocument, DetailComment, PersonaProfile, TranscriptVersion } from "../../lib/contract";
import { clean_display_text } from "../../lib/text";
import { format_clock } from "../../lib/format";
import { LEVEL_ORDER, match_compliance, type ComplianceField, type ComplianceHit } from "../../engines/compliance";

export const KIND_LABELS: Readonly<Record<AnalysisKind, string>> = {
  breakdown: "爆款拆解",
  rewrite: "人设二创",
  comment_cluster: "评论聚类",
  chapters: "长稿分章",
};
export const KINDS = Object.keys(KIND_LABELS) as AnalysisKind[];

export type TargetPlatform = "douyin" | "xiaohongshu" | "wechat_channels";
export const TARGET_LABELS: Readonly<Record<TargetPlatform, string>> = {
  douyin: "抖音",
  xiaohongshu: "小红书",
  wechat_channels: "微信视频号",
};

export const LOCATION_LABELS: Readonly<Record<ComplianceField, string>> = {
  title: "标题",
  descText: "正文",
  transcriptText: "口播",
  ocrText: "画面文字",
  polishedText: "精修稿",
};
export const REWRITE_LOCATION = "最新二创稿";

export const REQUEST_BUDGET = 16_000;
export const TEXT_CEILING = 15_500;
export const CLUSTER_TITLE_LIMIT = 500;
export const MAX_COMMENTS = 120;
export const MAX_COMMENT = 300;
export const PERSONA_LIMIT = 1200;
export const PERSONA_FIELD_LIMIT = 300;

export const COMPLIANCE_ENGINE = "AI 合规改写";

/** The first `limit` UTF-16 units of `text`, without a dangling high surrogate. */
export function cut_units(text: string, limit: number): string {
  if (limit <= 0) return "";
  if (text.length <= limit) return text;
  const end = text.charCodeAt(limit - 1);
  return text.slice(0, end >= 0xd800 && end <= 0xdbff ? limit - 1 : limit);
}

export function target_platform(platform: string): TargetPlatform {
  return platform === "xiaohongshu" || platform === "wechat_channels" ? platform : "douyin";
}

function newest(versions: readonly TranscriptVersion[]): TranscriptVersion | null {
  let best: TranscriptVersion | null = null;
  for (const version of versions) if (!best || version.versionNo > best.versionNo) best = version;
  return best;
}

export function newest_raw(detail: Pick<AssetDetail, "versions">): TranscriptVersion | null {
  return newest(detail.versions.filter((v) => v.kind === "machine_raw"));
}

export function newest_edited(detail: Pick<AssetDetail, "versions">): TranscriptVersion | null {
  return newest(detail.versions.filter((v) => v.kind !== "machine_raw"));
}

/** The newest analysis of a kind (the back end lists the newest first), cleaned; "" without one. */
export function latest_analysis(detail: Pick<AssetDetail, "analyses">, kind: AnalysisKind): string {
  const found = (detail.analyses ?? []).find((analysis) => analysis.kind === kind);
  return found ? clean_display_text(found.content) : "";
}

const first_text = (...texts: (string | null | undefined)[]) => texts.find((text) => (text ?? "") !== "") ?? "";

type AssetTexts = Pick<AssetDocument, "title" | "descText">;

/** The text a creation or audit starts from. */
export function working_text(asset: AssetTexts, detail: Pick<AssetDetail, "versions" | "analyses">, audit: boolean): string {
  const rewrite = latest_analysis(detail, "rewrite");
  if (audit && rewrite !== "") return rewrite;
  return first_text(newest_edited(detail)?.fullText, newest_raw(detail)?.fullText, asset.descText, asset.title);
}

/** The raw transcript with a clock before each sentence, for splitting into chapters. */
export function timed_transcript(asset: AssetTexts, detail: Pick<AssetDetail, "versions">): string {
  const raw = newest_raw(detail);
  if (raw && raw.segments.length > 0) return raw.segments.map((s) => `[${format_clock(s.startMs)}] ${s.text}`).join("\n");
  return first_text(raw?.fullText, newest_edited(detail)?.fullText, asset.descText, asset.title);
}

export function text_to_send(
  asset: AssetTexts,
  detail: Pick<AssetDetail, "versions" | "analyses">,
  kind: AnalysisKind,
  audit: boolean,
): string {
  if (audit) return working_text(asset, detail, true);
  if (kind === "comment_cluster") return asset.title ?? "";
  if (kind === "chapters") return timed_transcript(asset, detail);
  return working_text(asset, detail, false);
}

export interface Budget {
  limit: number;
  text: string;
  /** Set when the text was cut: the hint to show. */
  hint: string;
  comments: string[];
}

/**
 * Fits one request into 16,000 units: the text first (at most 500 units of
 * the title for comment clustering), then as many comments as still fit.
 */
export function request_budget(
  fullText: string,
  kind: AnalysisKind,
  audit: boolean,
  platform: string,
  persona: PersonaProfile | null,
  comments: readonly Pick<DetailComment, "content">[],
): Budget {
  const cluster = !audit && kind === "comment_cluster";
  const personaLength = !audit && kind === "rewrite" && persona ? JSON.stringify(persona).length : 0;
  const limit = cluster ? CLUSTER_TITLE_LIMIT : Math.min(TEXT_CEILING, REQUEST_BUDGET - platform.length - personaLength);
  const text = cut_units(fullText, limit);
  const taken: string[] = [];
  let budget = REQUEST_BUDGET - platform.length - text.length;
  for (const comment of comments) {
    if (taken.length >= MAX_COMMENTS || budget <= 0) break;
    const content = (comment.content ?? "").trim();
    if (content === "") continue;
    const cut = cut_units(content, Math.min(MAX_COMMENT, budget));
    taken.push(cut);
    budget -= cut.length + 1;
  }
  const hint = fullText.length > text.length ? `本次仅发送前 ${text.length} 个字符，原文保留完整。` : "";
  return { limit, text, hint, comments: taken };
}

const PERSONA_FIELDS = ["name", "product", "audience", "tone", "taboo"] as const;

function persona_values(persona: PersonaProfile): string[] {
  return Object.values(persona).map((value) => (typeof value === "string" ? value : value === undefined || value === null ? "" : String(value)));
}

/** Whether the persona fits the limit for saving: a name and at most 1,200 characters in all. */
export function persona_fits(persona: PersonaProfile): boolean {
  return (persona.name ?? "").trim() !== "" && persona_values(persona).join("").length <= PERSONA_LIMIT;
}

/** Whether the edited persona is worth saving: it fits and differs from the stored one. */
export function persona_savable(edited: PersonaProfile, stored: PersonaProfile | null): boolean {
  return persona_fits(edited) && (stored === null || JSON.stringify(edited) !== JSON.stringify(stored));
}

/** The persona a rewrite sends: the edited one when savable, else the stored one, else none. */
export function persona_to_send(edited: PersonaProfile, stored: PersonaProfile | null): PersonaProfile | null {
  if (persona_savable(edited, stored)) return edited;
  return stored;
}

export function persona_text(persona: PersonaProfile): string {
  return PERSONA_FIELDS.map((field) => persona[field])
    .filter((value): value is string => typeof value === "string" && value.trim() !== "")
    .join("；");
}

export const PERSONA_POLISH_INSTRUCTION =
  "请将下面这段创作者人设与产品卖点润色为精炼、可直接用于短视频口播二创的 260 字以内中文人设简介（保留核心事实，不要加标题和多余客套）：";

export interface AuditHit extends ComplianceHit {
  location: string;
}

/** The hits of every text of the work, then of the latest rewrite, most severe first. */
export function audit_hits(asset: AssetTexts, detail: AssetDetail, platform: string): { hits: AuditHit[]; checklist: string[] } {
  const main = match_compliance(
    {
      title: asset.title,
      descText: asset.descText,
      transcriptText: newest_raw(detail)?.fullText ?? "",
      polishedText: newest_edited(detail)?.fullText ?? "",
      ocrText: detail.ocr.map((block) => block.text).join("\n"),
    },
    platform,
  );
  const rewrite = match_compliance({ polishedText: latest_analysis(detail, "rewrite") }, platform);
  const hits: AuditHit[] = [
    ...main.hits.map((hit) => ({ ...hit, location: LOCATION_LABELS[hit.field] })),
    ...rewrite.hits.map((hit) => ({ ...hit, location: REWRITE_LOCATION })),
  ];
  const rank = (hit: AuditHit) => LEVEL_ORDER.indexOf(hit.level);
  hits.sort((a, b) => rank(a) - rank(b));
  return { hits, checklist: main.checklist ?? [] };
}

/** The hits of one checked text, and what that text is. */
export interface AuditGroup {
  location: string;
  /** Which text was checked, in a few words. */
  note: string;
  hits: AuditHit[];
}

/**
 * The hits by the text they stand in, for every text that was checked (clean
 * ones too): the newest edited text and the latest rewrite first, as they are
 * what a rewrite produced, then the raw transcript, the picture text, the
 * title and the description. Hits keep their order within a group.
 */
export function audit_groups(asset: AssetTexts, detail: AssetDetail, hits: readonly AuditHit[]): AuditGroup[] {
  const edited = newest_edited(detail);
  const raw = newest_raw(detail);
  const checked: [string, string, boolean][] = [
    [LOCATION_LABELS.polishedText, edited ? `最新精修稿 · 版本 ${edited.versionNo} · ${edited.engineName}` : "", (edited?.fullText ?? "") !== ""],
    [REWRITE_LOCATION, "最新人设二创结果", latest_analysis(detail, "rewrite") !== ""],
    [LOCATION_LABELS.transcriptText, raw ? `原始逐字稿 · 版本 ${raw.versionNo}` : "", (raw?.fullText ?? "") !== ""],
    [LOCATION_LABELS.ocrText, "识别出的画面文字", detail.ocr.some((block) => (block.text ?? "") !== "")],
    [LOCATION_LABELS.title, "作品标题", (asset.title ?? "") !== ""],
    [LOCATION_LABELS.descText, "作品正文", (asset.descText ?? "") !== ""],
  ];
  return checked
    .filter(([location, , present]) => present || hits.some((hit) => hit.location === location))
    .map(([location, note]) => ({ location, note, hits: hits.filter((hit) => hit.location === location) }));
}

/**
 * The version the compliant rewrite descends from: a version that holds the
 * working text (an AI polish of it when a persona rewrite exists), or none,
 * in which case one is saved first.
 */
export function audit_parent(versions: readonly TranscriptVersion[], working: string, hasRewrite: boolean): TranscriptVersion | null {
  return newest(versions.filter((v) => v.fullText === working && (!hasRewrite || v.kind === "ai_polished")));
}

export { newest as newest_version };
