import { describe, expect, it } from "vitest";
import { make_asset } from "../../lib/testing/fake_backend";
import type { AssetDocument, AssetMetrics } from "../../lib/contract";
import { INITIAL_FILTERS, board_list, capture_counts, lacks_comments, type BoardFilters } from "./board_list";

const metrics = (m: Partial<AssetMetrics>): AssetMetrics => ({
  likes: null, comments: null, collects: null, shares: null, authorFans: null,
  likeToFansRatio: null, collectToLikeRatio: null, ...m,
});

const a = (id: string, fields: Partial<AssetDocument> = {}) => make_asset({ id, title: id, ...fields });

const library = [
  a("dy-new", { platform: "douyin", updatedAt: "2026-03-03", metrics: metrics({ likes: 0, likeToFansRatio: 3 }), capturedComments: 2, mediaLocalPath: "/c/1.mp4" }),
  a("xhs-note", { platform: "xiaohongshu", contentType: "image_note", updatedAt: "2026-03-02", metrics: metrics({ likes: 50, collectToLikeRatio: 0.5 }) }),
  a("wx", { platform: "wechat_channels", updatedAt: "2026-03-01", metrics: metrics({ likes: 50 }), mediaLocalPath: "/c/2.mp4" }),
  a("local", { platform: "local", contentType: "audio", updatedAt: "2026-03-04", mediaLocalPath: "/c/3.mp3" }),
  a("dy-nolikes", { platform: "douyin", updatedAt: "2026-02-28", metrics: metrics({ likeToFansRatio: 2.99, collectToLikeRatio: 0.49 }) }),
];

const ids = (f: Partial<BoardFilters>) => board_list(library, { ...INITIAL_FILTERS, ...f }).map((x) => x.id);

describe("board list", () => {
  it.each<[string, Partial<BoardFilters>, string[]]>([
    ["recent first", {}, ["local", "dy-new", "xhs-note", "wx", "dy-nolikes"]],
    ["likes, unknown after zero, ties in snapshot order", { sort: "likes" }, ["xhs-note", "wx", "dy-new", "local", "dy-nolikes"]],
    ["collect ratio first", { sort: "collects" }, ["xhs-note", "dy-nolikes", "dy-new", "wx", "local"]],
    ["platform", { platform: "douyin" }, ["dy-new", "dy-nolikes"]],
    ["content type", { type: "image_note" }, ["xhs-note"]],
    ["missing originals", { capture: "no_media" }, ["xhs-note", "dy-nolikes"]],
    ["missing comments only on douyin and xiaohongshu", { capture: "no_comments" }, ["xhs-note", "dy-nolikes"]],
    ["like-to-fans of exactly 3 passes", { viral: "fans" }, ["dy-new"]],
    ["collect-to-like of exactly 0.5 passes", { viral: "collects" }, ["xhs-note"]],
    ["filters combine", { platform: "douyin", capture: "no_media" }, ["dy-nolikes"]],
  ])("%s", (_name, filters, expected) => {
    expect(ids(filters)).toEqual(expected);
  });

  it("works a snapshot's list and counts out once, whatever the board's redraws", () => {
    const assets = [...library];
    const filters = { ...INITIAL_FILTERS, platform: "douyin" as const };
    const list = board_list(assets, filters);
    expect(board_list(assets, { ...filters })).toBe(list);
    expect(capture_counts(assets)).toBe(capture_counts(assets));
    // Other filters, or a new snapshot's assets, give their own list.
    expect(board_list(assets, { ...filters, sort: "likes" })).not.toBe(list);
    const next = [...library];
    expect(board_list(next, filters)).not.toBe(list);
    expect(board_list(next, filters)).toEqual(list);
  });

  it("counts capture states over all assets", () => {
    expect(capture_counts(library)).toEqual({ all: 5, no_media: 2, no_comments: 2 });
    expect(lacks_comments(a("x", { platform: "wechat_channels", capturedComments: 0 }))).toBe(false);
  });
});
