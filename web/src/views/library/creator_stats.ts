// Benchmark creators: the captured works grouped by platform and author, with
// each creator's output in the last seven days, average likes and hit rate.
import type { AssetDocument } from "../../lib/contract";

export const WEEK_MS = 604_800_000;

export interface CreatorStats {
  key: string;
  platform: string;
  authorId: string | null;
  authorName: string;
  totalWorks: number;
  recent7dWorks: number;
  avgLikes: number | null;
  viralRate: number;
  latestAt: string;
  profileUrl: string | null;
  assetIds: string[];
}

const DOUYIN_WEB_ORIGIN = "https://www.douyin.com";
const XIAOHONGSHU_WEB_ORIGIN = "https://www.xiaohongshu.com";

/** The creator's public profile page, or null where none can be opened. */
export function creator_profile_url(platform: string, authorId: string | null | undefined): string | null {
  if (!authorId || !/^[A-Za-z0-9_-]{3,128}$/.test(authorId)) return null;
  if (platform === "douyin") return `${DOUYIN_WEB_ORIGIN}/user/${authorId}`;
  if (platform === "xiaohongshu") return `${XIAOHONGSHU_WEB_ORIGIN}/user/profile/${authorId}`;
  return null;
}

const newest_first = (a: AssetDocument, b: AssetDocument) =>
  a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0;

export function creator_stats(assets: readonly AssetDocument[], now: number = Date.now()): CreatorStats[] {
  const threshold = now - WEEK_MS;
  const groups = new Map<string, AssetDocument[]>();
  for (const asset of assets) {
    if (asset.platform === "local") continue;
    const name = (asset.authorName ?? "").trim();
    const id = (asset.authorId ?? "").trim();
    if (!name && !id) continue;
    const key = `${asset.platform}:${id || name}`;
    const group = groups.get(key);
    if (group) group.push(asset);
    else groups.set(key, [asset]);
  }
  const stats: CreatorStats[] = [];
  for (const [key, group] of groups) {
    const works = [...group].sort(newest_first);
    const authorId = works.map((w) => (w.authorId ?? "").trim()).find((id) => id !== "") ?? null;
    const authorName = works.map((w) => (w.authorName ?? "").trim()).find((n) => n !== "") ?? authorId ?? "未知博主";
    const likes = works.map((w) => w.metrics?.likes).filter((n): n is number => typeof n === "number");
    const recent = works.filter((w) => {
      const at = Date.parse(w.createdAt || w.updatedAt);
      return Number.isFinite(at) && at >= threshold;
    }).length;
    const viral = works.filter(
      (w) => (w.metrics?.likeToFansRatio ?? 0) >= 3 || (w.metrics?.collectToLikeRatio ?? 0) >= 0.5,
    ).length;
    stats.push({
      key,
      platform: works[0].platform,
      authorId,
      authorName,
      totalWorks: works.length,
      recent7dWorks: recent,
      avgLikes: likes.length > 0 ? Math.round(likes.reduce((a, b) => a + b, 0) / likes.length) : null,
      viralRate: viral / works.length,
      latestAt: works[0].updatedAt,
      profileUrl: creator_profile_url(works[0].platform, authorId),
      assetIds: works.map((w) => w.id),
    });
  }
  // Array.prototype.sort is stable: equal creators keep their group order.
  return stats.sort(
    (a, b) =>
      b.recent7dWorks - a.recent7dWorks ||
      b.totalWorks - a.totalWorks ||
      (a.latestAt < b.latestAt ? 1 : a.latestAt > b.latestAt ? -1 : 0),
  );
}

/** How long a snapshot's creators are reused before their seven days are counted again, in ms. */
export const CREATORS_FRESH_MS = 60_000;

const creatorsOf = new WeakMap<readonly AssetDocument[], { at: number; stats: CreatorStats[] }>();

/**
 * `creator_stats` of a snapshot's assets, worked out once for the snapshot
 * (again after a minute, so the seven days move on) rather than whenever the
 * library is drawn.
 */
export function snapshot_creators(assets: readonly AssetDocument[], now: number = Date.now()): CreatorStats[] {
  const known = creatorsOf.get(assets);
  if (known && now >= known.at && now - known.at < CREATORS_FRESH_MS) return known.stats;
  const stats = creator_stats(assets, now);
  creatorsOf.set(assets, { at: now, stats });
  return stats;
}
