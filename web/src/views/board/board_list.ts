// What the board shows: the counts of the capture-state pills (over every
// asset, whatever the filters), and the filtered, sorted list.
import type { AssetDocument } from "../../lib/contract";
import { needs_original } from "../../lib/media";

export type PlatformFilter = "all" | "douyin" | "xiaohongshu" | "wechat_channels" | "local";
export type CaptureFilter = "all" | "no_media" | "no_comments";
export type TypeFilter = "all" | "video" | "audio" | "image_note";
export type ViralFilter = "" | "fans" | "collects";
export type SortKey = "recent" | "likes" | "collects";

export interface BoardFilters {
  platform: PlatformFilter;
  capture: CaptureFilter;
  type: TypeFilter;
  viral: ViralFilter;
  sort: SortKey;
}

export const INITIAL_FILTERS: BoardFilters = { platform: "all", capture: "all", type: "all", viral: "", sort: "recent" };

export function lacks_comments(asset: Pick<AssetDocument, "platform" | "capturedComments">): boolean {
  return (asset.platform === "douyin" || asset.platform === "xiaohongshu") && (asset.capturedComments ?? 0) === 0;
}

export interface CaptureCounts {
  all: number;
  no_media: number;
  no_comments: number;
}

// Worked out once per snapshot: the page keeps a snapshot's list of assets
// until a new one comes, and the board is drawn anew whenever the view is
// entered again.
const countsOf = new WeakMap<readonly AssetDocument[], CaptureCounts>();
const listsOf = new WeakMap<readonly AssetDocument[], Map<string, AssetDocument[]>>();

export function capture_counts(assets: readonly AssetDocument[]): CaptureCounts {
  const known = countsOf.get(assets);
  if (known) return known;
  const counts = count_captures(assets);
  countsOf.set(assets, counts);
  return counts;
}

function count_captures(assets: readonly AssetDocument[]): CaptureCounts {
  let no_media = 0;
  let no_comments = 0;
  for (const asset of assets) {
    if (needs_original(asset)) no_media += 1;
    if (lacks_comments(asset)) no_comments += 1;
  }
  return { all: assets.length, no_media, no_comments };
}

function shown(asset: AssetDocument, f: BoardFilters): boolean {
  if (f.platform !== "all" && asset.platform !== f.platform) return false;
  if (f.type !== "all" && asset.contentType !== f.type) return false;
  if (f.capture === "no_media" && !needs_original(asset)) return false;
  if (f.capture === "no_comments" && !lacks_comments(asset)) return false;
  if (f.viral === "fans" && !((asset.metrics?.likeToFansRatio ?? 0) >= 3)) return false;
  if (f.viral === "collects" && !((asset.metrics?.collectToLikeRatio ?? 0) >= 0.5)) return false;
  return true;
}

function sort_value(asset: AssetDocument, key: SortKey): number {
  const value = key === "likes" ? asset.metrics?.likes : asset.metrics?.collectToLikeRatio;
  return value === null || value === undefined ? -1 : value;
}

/**
 * The shown assets in board order; ties keep the snapshot's order. The same
 * assets and filters give the same list (shared: never change it).
 */
export function board_list(assets: readonly AssetDocument[], f: BoardFilters): AssetDocument[] {
  const key = `${f.platform}|${f.capture}|${f.type}|${f.viral}|${f.sort}`;
  let lists = listsOf.get(assets);
  if (!lists) {
    lists = new Map();
    listsOf.set(assets, lists);
  }
  let list = lists.get(key);
  if (!list) {
    list = filtered_sorted(assets, f);
    lists.set(key, list);
  }
  return list;
}

function filtered_sorted(assets: readonly AssetDocument[], f: BoardFilters): AssetDocument[] {
  const list = assets.filter((asset) => shown(asset, f));
  if (f.sort === "recent") {
    return list.sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0));
  }
  return list.sort((a, b) => sort_value(b, f.sort) - sort_value(a, f.sort));
}
