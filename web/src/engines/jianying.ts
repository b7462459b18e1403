// Builds the two JSON documents of a JianYing draft folder from a transcript:
// the original video (when one is cached) on a video track and the sentences
// as text segments on a subtitle track, on one microsecond timeline. The back
// end writes them into the folder the user picks, copies the original and
// fills in the final paths and name.
import { call_op } from "../lib/ipc";
import { sanitize_file_name } from "./exports";
import { MAX_SAFE, random_uuid, type AssetDocument, type TranscriptSegment, type TranscriptVersion } from "./types";

export interface JianyingDraftRequest {
  title?: string | null;
  segments: readonly TranscriptSegment[];
  videoPath?: string | null;
  videoName?: string;
  durationMs?: number | null;
  draftId?: string;
  nowMs?: number;
  platformOs?: "windows" | "mac";
  landscape?: boolean;
  draftFoldPath?: string;
  draftRootPath?: string;
}

export interface JianyingDraftFiles {
  folderName: string;
  contentJson: string;
  metaJson: string;
}

const MIN_SUBTITLE_US = 100_000;
const MIN_DURATION_US = 1_000_000;

/** A millisecond value whose microseconds, plus the shortest subtitle, stay exact. */
function usable_ms(value: unknown): value is number {
  return (
    typeof value === "number" && Number.isFinite(value) && value >= 0 && Math.round(value * 1000) + MIN_SUBTITLE_US <= MAX_SAFE
  );
}

/** The folder name: the title made safe, at most 48 characters, without runs of dots. */
export function jianying_folder_name(title: string | null | undefined): string {
  return sanitize_file_name(title ? title : "作品草稿", 48).replace(/\.{2,}/g, "_");
}

/** The subtitles on the timeline: non-blank, well-timed segments, never overlapping, each at least 0.1 s. */
export function jianying_subtitles(segments: readonly TranscriptSegment[]): { text: string; start: number; duration: number }[] {
  const usable = segments
    .filter((s) => typeof s.text === "string" && s.text.trim() !== "" && usable_ms(s.startMs) && usable_ms(s.endMs) && s.endMs > s.startMs)
    .sort((a, b) => a.startMs - b.startMs);
  let cursor = 0;
  return usable.map((segment) => {
    const start = Math.max(Math.round(segment.startMs * 1000), cursor);
    const end = Math.max(Math.round(segment.endMs * 1000), start + MIN_SUBTITLE_US);
    cursor = end;
    return { text: segment.text, start, duration: end - start };
  });
}

/** The draft content and meta documents and the folder name. Never fails. */
export function build_jianying_draft(request: JianyingDraftRequest): JianyingDraftFiles {
  const name = jianying_folder_name(request.title);
  const id = request.draftId ?? random_uuid();
  const now_ms = request.nowMs ?? Date.now();
  const subtitles = jianying_subtitles(request.segments ?? []);
  const last = subtitles.at(-1);
  const total = Math.max(
    MIN_DURATION_US,
    usable_ms(request.durationMs) ? Math.round(request.durationMs * 1000) : 0,
    last ? last.start + last.duration : 0,
  );
  const [width, height] = request.landscape ? [1920, 1080] : [1080, 1920];
  const has_video = typeof request.videoPath === "string" && request.videoPath !== "";

  const videos = has_video
    ? [
        {
          id: `${id}-video`,
          type: "video",
          path: request.videoPath,
          material_name: request.videoName ?? name,
          duration: total,
          width,
          height,
        },
      ]
    : [];
  const texts = subtitles.map((subtitle, k) => ({
    id: `${id}-text-${k}`,
    type: "text",
    content: JSON.stringify({ text: subtitle.text, styles: [{ range: [0, subtitle.text.length], size: 8 }] }),
  }));
  const tracks: unknown[] = [];
  if (has_video) {
    tracks.push({
      id: `${id}-v`,
      type: "video",
      segments: [
        {
          id: `${id}-vs`,
          material_id: `${id}-video`,
          source_timerange: { start: 0, duration: total },
          target_timerange: { start: 0, duration: total },
          speed: 1,
        },
      ],
    });
  }
  tracks.push({
    id: `${id}-t`,
    type: "text",
    segments: subtitles.map((subtitle, k) => ({
      id: `${id}-ts-${k}`,
      material_id: `${id}-text-${k}`,
      target_timerange: { start: subtitle.start, duration: subtitle.duration },
    })),
  });

  const content = {
    id,
    name,
    duration: total,
    canvas_config: { width, height, ratio: "original" },
    fps: 30,
    new_version: "110.0.0",
    platform: { os: request.platformOs ?? "mac", app_id: 3704, app_source: "lv" },
    materials: { videos, texts, audios: [] },
    tracks,
  };
  const created = Math.round(now_ms * 1000);
  const meta = {
    draft_id: id,
    draft_name: name,
    draft_fold_path: request.draftFoldPath ?? "",
    draft_root_path: request.draftRootPath ?? "",
    tm_draft_create: created,
    tm_draft_modified: created,
    tm_duration: total,
    draft_materials: [],
  };
  return { folderName: name, contentJson: JSON.stringify(content), metaJson: JSON.stringify(meta) };
}

/** What the editor knows of its player when the draft is exported. */
export interface JianyingPlayerState {
  /** The player's duration in milliseconds, when known. */
  durationMs?: number | null;
  /** True only when the current media is loaded and wider than high. */
  landscape: boolean;
}

/**
 * The request for the asset and the version on screen. A version without
 * segments gives one zero-length segment of its full text, which the
 * subtitle selection drops.
 */
export function jianying_request_for(
  asset: AssetDocument,
  version: TranscriptVersion | null | undefined,
  player: JianyingPlayerState,
  platform_name: string = typeof navigator !== "undefined" ? navigator.platform : "",
): JianyingDraftRequest {
  const segments: TranscriptSegment[] =
    version && version.segments.length > 0
      ? version.segments
      : [{ seq: 0, startMs: 0, endMs: 0, speaker: null, text: version?.fullText ?? "" }];
  return {
    title: asset.title,
    segments,
    videoPath: asset.contentType === "video" ? asset.mediaLocalPath : null,
    durationMs: asset.durationMs ?? player.durationMs ?? null,
    draftId: random_uuid(),
    nowMs: Date.now(),
    platformOs: platform_name.startsWith("Win") ? "windows" : "mac",
    landscape: player.landscape,
  };
}

/** Whether the export dialog offers the draft: a timed, non-blank segment, or a video with a local original. */
export function jianying_draft_available(asset: AssetDocument, version: TranscriptVersion | null | undefined): boolean {
  const timed = (version?.segments ?? []).some((s) => s.text.trim() !== "" && s.endMs > s.startMs);
  return timed || (asset.contentType === "video" && Boolean(asset.mediaLocalPath));
}

export type SaveJianyingDraft = (args: {
  folderName: string;
  contentJson: string;
  metaJson: string;
  assetId: string;
  reportMedia: boolean;
}) => Promise<unknown>;

/**
 * Builds the draft for the asset and version on screen and has the back end
 * save it (`saveJianyingDraft`). Resolves to the notice to show, or null when
 * the user cancelled the folder picker; a failure rejects with the back end's
 * text.
 */
export async function export_jianying_draft(
  asset: AssetDocument,
  version: TranscriptVersion | null | undefined,
  player: JianyingPlayerState,
  save: SaveJianyingDraft = (args) => call_op("saveJianyingDraft", args),
  platform_name?: string,
): Promise<string | null> {
  const files = build_jianying_draft(jianying_request_for(asset, version, player, platform_name));
  const reply = await save({ ...files, assetId: asset.id, reportMedia: true });
  if (reply === null || reply === undefined) return null;
  if (typeof reply === "string") return "剪映草稿已保存至 " + reply;
  const { path, hasVideo } = reply as { path?: unknown; hasVideo?: unknown };
  const where = typeof path === "string" ? path : "";
  return hasVideo === true ? "剪映草稿已保存至 " + where : "无本地原片，纯字幕草稿已保存至 " + where;
}
