// The texts of a publish draft: its suggested title, its topic tags, the
// limits the back end enforces (counted in code points, as it counts them),
// the best text of a work to start from, and the clipboard.
import type { AssetDetail, AssetDocument, CreatorPlatform, PublishDraft } from "../../lib/contract";
import { clean_display_text } from "../../lib/text";

export const CREATOR_PLATFORMS: readonly CreatorPlatform[] = ["douyin", "xiaohongshu", "wechat_channels"];
export const MAX_TITLE = 200;
export const MAX_BODY = 10_000;
export const MAX_TAGS = 30;
export const MAX_TAG = 40;
export const MAX_SUGGESTED_TITLE = 30;

/** Length in Unicode code points. */
export function code_points(text: string): number {
  let count = 0;
  for (const _ of text) count += 1;
  return count;
}

// A topic tag inside running text: "#美食", also in the form "#美食[话题]#".
const STOP = "\\s#，,。！？!?;；";
const HASHTAG = new RegExp(`#[^${STOP}]*?(?:\\[话题\\]#|(?=[${STOP}]|$))`, "gu");

function without_hashtags(text: string): string {
  return clean_display_text(text).replace(HASHTAG, " ").trim();
}

/** A short title from the work's title, or from the draft text when it has none. */
export function suggest_draft_title(title: string | null | undefined, source: string | null | undefined): string {
  const cleanTitle = without_hashtags(title ?? "");
  const text = cleanTitle !== "" ? cleanTitle : without_hashtags(source ?? "");
  const first = text
    .split(/[\r\n。！？!?]/u)
    .map((piece) => piece.trim())
    .find((piece) => piece !== "");
  const collapsed = (first ?? text).replace(/\s+/gu, " ").trim();
  return Array.from(collapsed).slice(0, MAX_SUGGESTED_TITLE).join("").trim();
}

/** The tags of a tag text: split at white space, commas and number signs. */
export function parse_tags(text: string): string[] {
  return text.split(/[\s,，#]+/u).filter((tag) => tag !== "");
}

export function tag_line(tags: readonly string[]): string {
  return tags.map((tag) => `#${tag}`).join(" ");
}

/** The words after a number sign, distinct, in order of first appearance. */
export function hashtag_words(text: string): string[] {
  const words: string[] = [];
  for (const match of text.matchAll(/#([\p{L}\p{M}\p{Nd}_-]+)/gu)) {
    if (!words.includes(match[1])) words.push(match[1]);
  }
  return words;
}

/** The tag text a new draft starts with: the work's tags, else the source's hashtags. */
export function initial_tag_text(asset: Pick<AssetDocument, "tags">, cleanedSource: string): string {
  const tags = (Array.isArray(asset.tags) ? asset.tags : []).map((tag) => String(tag ?? "")).filter((tag) => tag !== "");
  return tags.length > 0 ? tags.join(" ") : hashtag_words(cleanedSource).join(" ");
}

/** What keeps a draft from being submitted, in the order the dialog lists it. */
export function draft_problems(title: string, body: string, tags: readonly string[]): string[] {
  const problems: string[] = [];
  const titleLength = code_points(title);
  const bodyLength = code_points(body);
  if (title.trim() === "" && body.trim() === "") {
    problems.push(`标题与正文均为空（标题 ${titleLength} 字，正文 ${bodyLength} 字）`);
  }
  if (titleLength > MAX_TITLE) problems.push(`标题过长（${titleLength}/${MAX_TITLE} 字）`);
  if (bodyLength > MAX_BODY) problems.push(`正文过长（${bodyLength}/${MAX_BODY} 字）`);
  if (tags.length > MAX_TAGS) problems.push(`话题过多（${tags.length}/${MAX_TAGS} 项）`);
  tags.forEach((tag, index) => {
    const length = code_points(tag);
    if (length > MAX_TAG) problems.push(`第 ${index + 1} 个话题过长（${length}/${MAX_TAG} 字）`);
  });
  return problems;
}

/** Title, body and tag line of a saved draft, the non-empty ones a line each. */
export function draft_clipboard_text(draft: Pick<PublishDraft, "title" | "body" | "tags">): string {
  return [draft.title, draft.body, tag_line(draft.tags ?? [])].filter((part) => part !== "").join("\n");
}

export function initial_platform(platform: string): CreatorPlatform {
  return platform === "xiaohongshu" || platform === "wechat_channels" ? platform : "douyin";
}

export interface DraftSource {
  text: string;
  label: string;
}

function newest<T extends { versionNo: number }>(list: readonly T[]): T | undefined {
  return list.reduce<T | undefined>((best, item) => (best === undefined || item.versionNo > best.versionNo ? item : best), undefined);
}

/**
 * The best text of a work for a draft: its persona rewrite, else its newest
 * polish or manual edit, else its raw transcript, else its description or title.
 */
export function draft_source(asset: Pick<AssetDocument, "descText" | "title">, detail: Pick<AssetDetail, "versions" | "analyses">): DraftSource {
  const rewrite = (detail.analyses ?? []).find((analysis) => analysis.kind === "rewrite")?.content ?? "";
  const edited = newest(detail.versions.filter((v) => v.kind !== "machine_raw"))?.fullText ?? "";
  const raw = newest(detail.versions.filter((v) => v.kind === "machine_raw"))?.fullText ?? "";
  const first = [rewrite, edited, raw, asset.descText ?? "", asset.title ?? ""].find((text) => text.trim() !== "") ?? "";
  const label = rewrite.trim() !== "" ? "人设二创稿" : edited.trim() !== "" ? "AI 精修/合规稿" : raw.trim() !== "" ? "原始逐字稿" : "作品正文";
  return { text: clean_display_text(first), label };
}

/**
 * Starts the clipboard write at once, so that it happens inside the click
 * that asked for it; resolves to whether the text landed.
 */
export function write_clipboard(text: string): Promise<boolean> {
  try {
    const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
    if (!clipboard || typeof clipboard.writeText !== "function") return Promise.resolve(false);
    return clipboard.writeText(text).then(
      () => true,
      () => false,
    );
  } catch {
    return Promise.resolve(false);
  }
}

/** Like `write_clipboard`, but a refused write rejects with its reason (for a notice). */
export function copy_text(text: string): Promise<void> {
  try {
    const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
    if (!clipboard || typeof clipboard.writeText !== "function") return Promise.reject(new Error("剪贴板不可用。"));
    return clipboard.writeText(text);
  } catch (error) {
    return Promise.reject(error);
  }
}
