import { describe, expect, it } from "vitest";
import { make_asset } from "../../lib/testing/fake_backend";
import type { AssetDocument, AssetMetrics } from "../../lib/contract";
import { CREATORS_FRESH_MS, WEEK_MS, creator_profile_url, creator_stats, snapshot_creators } from "./creator_stats";

const NOW = Date.parse("2026-03-10T00:00:00Z");
const day = (n: number) => new Date(NOW - n * 86_400_000).toISOString();
const metrics = (m: Partial<AssetMetrics>): AssetMetrics => ({
  likes: null, comments: null, collects: null, shares: null, authorFans: null,
  likeToFansRatio: null, collectToLikeRatio: null, ...m,
});
const work = (fields: Partial<AssetDocument>) => make_asset({ createdAt: day(1), updatedAt: day(1), ...fields });

describe("creator_stats", () => {
  it("groups by platform and id, else name, and leaves local imports out", () => {
    const stats = creator_stats(
      [
        work({ authorId: "u1", authorName: "阿明" }),
        work({ authorName: " 阿明 " }),
        work({ platform: "xiaohongshu", authorId: "u1", authorName: "阿明" }),
        work({ platform: "local", authorName: "我" }),
        work({ authorName: "  ", authorId: "" }),
      ],
      NOW,
    );
    expect(stats.map((s) => s.key).sort()).toEqual(["douyin:u1", "douyin:阿明", "xiaohongshu:u1"]);
    expect(stats.find((s) => s.key === "douyin:阿明")).toMatchObject({ authorId: null, authorName: "阿明", profileUrl: null });
  });

  it("counts captures of the last seven days by capture time, averages likes and the hit rate", () => {
    const [s] = creator_stats(
      [
        work({ authorId: "u1", createdAt: day(8), updatedAt: day(0), metrics: metrics({ likes: 10, likeToFansRatio: 3, collectToLikeRatio: 0 }) }),
        work({ authorId: "u1", createdAt: day(7), metrics: metrics({ likes: 11, likeToFansRatio: 1, collectToLikeRatio: 0.5 }) }),
        work({ authorId: "u1", createdAt: "不是时间", updatedAt: day(2), metrics: metrics({ likeToFansRatio: 2, collectToLikeRatio: 0.4 }) }),
      ],
      NOW,
    );
    expect(s).toMatchObject({ totalWorks: 3, recent7dWorks: 1, avgLikes: 11, authorName: "u1", latestAt: day(0) });
    expect(s.viralRate).toBeCloseTo(2 / 3);
    expect(Math.round(s.viralRate * 100)).toBe(67);
    expect(day(7) >= new Date(NOW - WEEK_MS).toISOString()).toBe(true);
  });

  it("orders by recent works, then total, then latest update, else keeps group order", () => {
    const stats = creator_stats(
      [
        work({ authorId: "a", createdAt: day(30), updatedAt: day(3) }),
        work({ authorId: "b", createdAt: day(30), updatedAt: day(2) }),
        work({ authorId: "c", createdAt: day(1) }),
        work({ authorId: "d", createdAt: day(30), updatedAt: day(5) }),
        work({ authorId: "d", createdAt: day(30), updatedAt: day(5) }),
        work({ authorId: "e", createdAt: day(30), updatedAt: day(3) }),
      ],
      NOW,
    );
    expect(stats.map((s) => s.authorId)).toEqual(["c", "d", "b", "a", "e"]);
    expect(stats[0].avgLikes).toBeNull();
  });

  it.each([
    ["douyin", "MS4wLjAB-x_1", "https://www.douyin.com/user/MS4wLjAB-x_1"],
    ["xiaohongshu", "5f1e2d", "https://www.xiaohongshu.com/user/profile/5f1e2d"],
    ["wechat_channels", "abc123", null],
    ["douyin", "ab", null],
    ["douyin", "a/b/c", null],
    ["douyin", "x".repeat(129), null],
  ])("creator_profile_url(%s, %s)", (platform, id, expected) => {
    expect(creator_profile_url(platform, id)).toBe(expected);
  });
});

describe("snapshot_creators", () => {
  it("works a snapshot's creators out once, and again when the minute has passed or the snapshot is new", () => {
    const assets = [work({ authorId: "u1", authorName: "阿明", createdAt: day(7) })];
    const first = snapshot_creators(assets, NOW - 1000);
    expect(first[0].recent7dWorks).toBe(1);
    expect(snapshot_creators(assets, NOW - 1000 + CREATORS_FRESH_MS - 1)).toBe(first);
    // The seven days move on: the work is older than a week now.
    const later = snapshot_creators(assets, NOW + CREATORS_FRESH_MS);
    expect(later).not.toBe(first);
    expect(later[0].recent7dWorks).toBe(0);
    const next = [...assets];
    expect(snapshot_creators(next, NOW + CREATORS_FRESH_MS)).not.toBe(later);
    expect(snapshot_creators(next, NOW + CREATORS_FRESH_MS)).toEqual(later);
  });
});
