import { describe, expect, it } from "vitest";
import fc from "fast-check";

import {
  CAPTURE_REFUSED,
  capture_time,
  capture_url,
  clean_topic_text,
  codec_name,
  collect_media_candidates,
  dom_cards,
  extract_capture_comments,
  first_present,
  normalize_capture,
  page_work_link,
  parse_capture_html,
  parse_count,
  is_audio_link,
  l1_video_candidates,
  read_path,
} from "./capture";
import rules from "./fixtures/built_in_rules.json";
import douyin_list from "./fixtures/douyin_l1_list.json";
import douyin_detail from "./fixtures/douyin_detail.json";
import douyin_comments from "./fixtures/douyin_comments.json";
import douyin_pictures from "./fixtures/douyin_picture_posts.json";
import xhs_feed from "./fixtures/xiaohongshu_feed.json";
import xhs_note_state from "./fixtures/xiaohongshu_note_state.json";
import xhs_comments from "./fixtures/xiaohongshu_comments.json";
import l2_cards from "./fixtures/l2_cards.json";
import l2_dom_comments from "./fixtures/l2_dom_comments.json";
import douyin_cards_expected from "./fixtures/l2_douyin.cards.json";
import xhs_cards_expected from "./fixtures/l2_xiaohongshu.cards.json";
import douyin_html from "./fixtures/l2_douyin.html?raw";
import xhs_html from "./fixtures/l2_xiaohongshu.html?raw";

const clone = <T>(value: T): T => structuredClone(value);
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe("value helpers", () => {
  it("reads counts in the platforms' forms", () => {
    const cases: [unknown, number | undefined][] = [
      ["1.2万", 12000],
      ["3w+", 30000],
      ["2.5亿", 250000000],
      ["1,234", 1234],
      ["12.5", 13],
      ["10k", 10000],
      ["10 K", 10000],
      [" 7 ", 7],
      ["0.00005万", 1],
      ["0.00004万", 0],
      ["1.00005万", 10001],
      ["9007199254740991", 9007199254740991],
      ["9007199254740992", undefined],
      ["90071992547409.92万", undefined],
      [42, 42],
      [0, 0],
      [12.5, undefined],
      [-3, undefined],
      [Number.MAX_SAFE_INTEGER + 1, undefined],
      ["-3", undefined],
      ["abc", undefined],
      ["", undefined],
      ["１２", undefined],
      ["1.2万万", undefined],
      ["0x10", undefined],
      [null, undefined],
      [true, undefined],
      [["1"], undefined],
    ];
    for (const [input, expected] of cases) expect(parse_count(input), JSON.stringify(input)).toBe(expected);
  });

  it("reads capture times as seconds, milliseconds or ISO 8601 text only", () => {
    const cases: [unknown, string | null][] = [
      [1700000000, "2023-11-14T22:13:20.000Z"],
      [1700000000000, "2023-11-14T22:13:20.000Z"],
      ["1700000000", "2023-11-14T22:13:20.000Z"],
      [" 1700000000000 ", "2023-11-14T22:13:20.000Z"],
      [1700000000.5, "2023-11-14T22:13:20.500Z"],
      ["2024-05-01T08:30:00Z", "2024-05-01T08:30:00.000Z"],
      ["2024-05-01T16:30:00+08:00", "2024-05-01T08:30:00.000Z"],
      ["2024-05-01T16:30:00.123456+0800", "2024-05-01T08:30:00.123Z"],
      ["2024-05-01 08:30:00.5z", "2024-05-01T08:30:00.500Z"],
      ["2024-05-01", "2024-05-01T00:00:00.000Z"],
      // Years 0-99 as written, dates alone as with a time.
      ["0050-05-01", "0050-05-01T00:00:00.000Z"],
      ["0000-02-29", "0000-02-29T00:00:00.000Z"],
      ["0099-12-31", "0099-12-31T00:00:00.000Z"],
      ["0050-05-01T08:30Z", "0050-05-01T08:30:00.000Z"],
      ["0001-02-29", null],
      ["2024-02-29T00:00Z", "2024-02-29T00:00:00.000Z"],
      ["2023-02-29T00:00Z", null],
      ["2024-13-01T00:00Z", null],
      ["2024-05-01T24:00:00Z", null],
      ["2024-05-01T08:30:00+25:00", null],
      ["May 1, 2024", null],
      ["2024/05/01 08:30", null],
      ["Wed, 01 May 2024 08:30:00 GMT", null],
      ["五月一日", null],
      ["", null],
      [null, null],
      [undefined, null],
      [Number.NaN, null],
      [1e20, null],
      [{}, null],
    ];
    for (const [input, expected] of cases) expect(capture_time(input), JSON.stringify(input)).toBe(expected);
    // Without a zone a date-time is local time, as the web platform reads it.
    expect(capture_time("2024-05-01T08:30")).toBe(new Date(2024, 4, 1, 8, 30).toISOString());
  });

  it("reads paths through own members only", () => {
    const hostile = JSON.parse('{"__proto__": {"x": "polluted"}, "a": {"constructor": {"name": "c"}, "prototype": 1}}');
    const value = { images: [{ url: "https://p3-sign.douyinpic.com/first.jpg" }], list: [1, 2], text: "abc" };
    const cases: [unknown, string, unknown][] = [
      [value, "images.0.url", "https://p3-sign.douyinpic.com/first.jpg"],
      [value, "images.1.url", undefined],
      [value, "list.length", undefined],
      [value, "list.01", undefined],
      [value, "list.-1", undefined],
      [value, "text.length", undefined],
      [value, "images..url", undefined],
      [value, "", undefined],
      [value, "toString", undefined],
      [value, "hasOwnProperty", undefined],
      [hostile, "__proto__", undefined],
      [hostile, "__proto__.x", undefined],
      [hostile, "a.constructor.name", undefined],
      [hostile, "a.prototype", undefined],
      [{}, "constructor", undefined],
      [[], "constructor", undefined],
      [null, "a", undefined],
    ];
    for (const [input, path, expected] of cases) expect(read_path(input, path), path).toBe(expected);
    expect(({} as Record<string, unknown>).x).toBeUndefined();
  });

  it("takes the first path that holds something", () => {
    const value = { a: null, b: "", c: [], d: 0, e: "x" };
    expect(first_present(value, ["a", "b", "c", "missing", "d", "e"])).toBe(0);
    expect(first_present(value, ["a", "b", "c"])).toBeUndefined();
  });

  it("accepts http(s) links without credentials and moves media hosts to https", () => {
    const cases: [unknown, string | undefined][] = [
      ["http://v3-web.douyinvod.com/a.mp4", "https://v3-web.douyinvod.com/a.mp4"],
      ["http://douyinpic.com/a.jpg", "https://douyinpic.com/a.jpg"],
      ["http://sns-webpic.xhscdn.com:8080/a.jpg", "http://sns-webpic.xhscdn.com:8080/a.jpg"],
      ["http://notdouyinpic.com/a.jpg", "http://notdouyinpic.com/a.jpg"],
      ["http://douyinpic.com.evil.example/a.jpg", "http://douyinpic.com.evil.example/a.jpg"],
      ["  https://www.douyin.com/video/1  ", "https://www.douyin.com/video/1"],
      ["https://user@p3.douyinpic.com/a.jpg", undefined],
      ["https://:pw@p3.douyinpic.com/a.jpg", undefined],
      ["ftp://p3.douyinpic.com/a.jpg", undefined],
      ["javascript:alert(1)", undefined],
      ["data:image/png;base64,AAAA", undefined],
      ["/relative.jpg", undefined],
      ["", undefined],
      [17, undefined],
    ];
    for (const [input, expected] of cases) expect(capture_url(input)?.href, String(input)).toBe(expected);
    expect(capture_url("//p3.douyinpic.com/a.jpg", "https://www.douyin.com/user/x")?.href).toBe("https://p3.douyinpic.com/a.jpg");
  });

  it("cleans topic marks and names codecs", () => {
    expect(clean_topic_text("  春天 #咖啡[话题]# #探店[话题]##不完整[话题] ")).toBe("春天 #咖啡 #探店#不完整[话题]");
    const codecs: [unknown, string | undefined][] = [
      ["AV01", "av1"],
      ["hvc1.1.6.L120", "h265"],
      ["HEVC", "h265"],
      ["avc1.64001F", "h264"],
      ["bytevc1", undefined],
      [264, undefined],
    ];
    for (const [input, expected] of codecs) expect(codec_name(input)).toBe(expected);
  });
});

describe("page work links", () => {
  const link = (url: string, platform: string) => page_work_link(new URL(url), platform);

  it("reads Douyin work pages, modal pages and canonical links", () => {
    expect(link("https://www.douyin.com/user/x?modal_id=123", "douyin")).toEqual({ workId: "123", canonical: null });
    expect(link("https://www.douyin.com/video/123/?from=share", "douyin")).toEqual({
      workId: "123",
      canonical: "https://www.douyin.com/video/123/",
    });
    expect(link("https://www.douyin.com/note/abc_D-9", "douyin")).toEqual({
      workId: "abc_D-9",
      canonical: "https://www.douyin.com/note/abc_D-9",
    });
    expect(link("https://www.douyin.com/video/123?modal_id=456", "douyin")).toEqual({ workId: "456", canonical: null });
    expect(link("https://www.douyin.com/video/123?modal_id=123", "douyin").canonical).toBe("https://www.douyin.com/video/123");
    expect(link("https://www.douyin.com/video/123?modal_id=12a", "douyin").workId).toBe("123");
    expect(link("https://www.douyin.com/video/1%2F2", "douyin").workId).toBe("");
    expect(link("https://www.douyin.com/video/123/x", "douyin").workId).toBe("");
  });

  it("keeps only valid Xiaohongshu tokens and sources", () => {
    const base = "https://www.xiaohongshu.com/explore/6650a1";
    const cases: [string, string | null][] = [
      [`${base}?xsec_token=ABCDEFGH=&xsec_source=pc_feed`, `${base}?xsec_token=ABCDEFGH%3D&xsec_source=pc_feed`],
      [`${base}?xsec_token=ABCDEFGH`, `${base}?xsec_token=ABCDEFGH`],
      [`${base}?xsec_token=ABCDEFG&xsec_source=pc_feed`, base],
      [`${base}?xsec_token=${"a".repeat(257)}`, base],
      [`${base}?xsec_token=${"a".repeat(256)}`, `${base}?xsec_token=${"a".repeat(256)}`],
      [`${base}?xsec_token=ABCDEFGH&xsec_source=bad%20source`, `${base}?xsec_token=ABCDEFGH`],
      [`${base}?xsec_source=pc_feed`, base],
      ["https://www.xiaohongshu.com/discovery/item/abc/", "https://www.xiaohongshu.com/discovery/item/abc/"],
      ["https://www.xiaohongshu.com/search_result/abc", "https://www.xiaohongshu.com/search_result/abc"],
      ["https://www.xiaohongshu.com/user/profile/abc", null],
    ];
    for (const [url, canonical] of cases) expect(link(url, "xiaohongshu").canonical, url).toBe(canonical);
  });
});

describe("media candidates", () => {
  it("finds links 8 levels below a top element but not 9", () => {
    const wrap = (levels: number, inner: unknown): unknown => (levels === 0 ? inner : wrap(levels - 1, [inner]));
    const url = "https://p3-sign.douyinpic.com/deep.jpg";
    expect(collect_media_candidates([wrap(8, url)], false)).toEqual([{ index: 0, url }]);
    expect(collect_media_candidates([wrap(9, url)], false)).toEqual([]);
    const object_wrap = (levels: number): unknown => (levels === 0 ? url : { url: object_wrap(levels - 1) });
    expect(collect_media_candidates(object_wrap(8), false)).toHaveLength(1);
    expect(collect_media_candidates(object_wrap(9), false)).toHaveLength(0);
  });

  it("reads media links exactly as the URL parser does", () => {
    // Link-like texts built from the parts where parsers rewrite a link: case,
    // ports, credentials, dot segments, IDNA and numeric hosts, characters
    // that are percent-encoded, fragments and whitespace.
    const host = fc.oneof(
      fc.constantFrom("v3-web.douyinvod.com", "a.b", "x1.com"),
      fc
        .array(fc.constantFrom("a", "b1", "douyinvod", "com", ".", "-", "1", "0x", "xn--", "A", ":443", ":8080", "u:p@", "é", "_"), {
          minLength: 1,
          maxLength: 6,
        })
        .map((parts) => parts.join("")),
    );
    const part = fc.constantFrom(
      ..."abcXYZ019-._~!$&'()*+,;=:@%/?#\"<>[]^`{|}\\ \t\u0000\u007fé".split(""),
      "/", "/", "/", "?", "/./", "/../", "/.", "/%2e", "/%2E%2e/", "a=1&b=%7C", "%zz", "\ud800",
    );
    const link = fc
      .tuple(
        fc.constantFrom("https://", "https://", "http://", "HTTPS://", " https://", ""),
        host,
        fc.array(part, { maxLength: 8 }),
        fc.option(fc.array(part, { maxLength: 8 })),
      )
      .map(([start, name, path, query]) => `${start}${name}/${path.join("")}${query === null ? "" : `?${query.join("")}`}`);
    fc.assert(
      fc.property(link, (text) => {
        expect(collect_media_candidates([text], false)[0]?.url ?? null).toBe(capture_url(text)?.href ?? null);
      }),
      { numRuns: 3000 },
    );
    for (const text of ["https://v3-web.douyinvod.com/abc/?a=1&cd=0%7C0&x=y/z?", "https://a.b/x?", "https://a.b/.x", "https://1a.b/x"]) {
      expect(collect_media_candidates([text], false)[0]?.url ?? null, text).toBe(capture_url(text)?.href ?? null);
    }
  });

  it("carries size, bit rate and codec down the walk and drops repeated links", () => {
    const value = [
      {
        width: 1080,
        height: "1920",
        bit_rate: 0,
        video_bitrate: "2.1k",
        is_h265: true,
        play_addr: { width: 720, url_list: ["https://a.douyinvod.com/1.mp4", "https://a.douyinvod.com/1.mp4"] },
      },
      { vcodec: "avc1", url: ["https://a.douyinvod.com/2.mp4", "not a link"], other: "https://a.douyinvod.com/3.mp4" },
      "https://a.douyinvod.com/1.mp4",
    ];
    expect(collect_media_candidates(value, false, "av1")).toEqual([
      { codec: "h265", width: 1080, height: 1920, bitrate: 2100, index: 0, url: "https://a.douyinvod.com/1.mp4" },
      { codec: "h264", index: 0, url: "https://a.douyinvod.com/2.mp4" },
    ]);
    // By position, each top element keeps its own index.
    expect(collect_media_candidates(value, true).map((c) => c.index)).toEqual([0, 1, 2]);
  });
});

const assets_of = (envelope: unknown) => normalize_capture(envelope, rules, "collection-1");

describe("refusal", () => {
  const disabled = clone(rules);
  disabled.platforms.douyin.enabled = false;
  const cases: [string, (e: Record<string, unknown>) => void, unknown?][] = [
    ["protocol version as text", (e) => (e.protocolVersion = "1")],
    ["protocol version 2", (e) => (e.protocolVersion = 2)],
    ["missing protocol version", (e) => delete e.protocolVersion],
    ["subdomain of a listed host", (e) => (e.pageUrl = "https://m.www.douyin.com/user/x")],
    ["page on a media host", (e) => (e.pageUrl = "https://p3-sign.douyinpic.com/user/x")],
    ["page link with a user name", (e) => (e.pageUrl = "https://me@www.douyin.com/user/x")],
    ["page link not a link", (e) => (e.pageUrl = "www.douyin.com/user/x")],
    ["hot folder scene", (e) => (e.scene = "hot_folder")],
    ["unknown layer", (e) => (e.captureLayer = "L3_LOCAL_IMPORT")],
    ["unknown platform", (e) => (e.platform = "bilibili")],
    ["prototype platform name", (e) => (e.platform = "constructor")],
    ["platform not text", (e) => (e.platform = ["douyin"])],
    ["disabled platform", () => undefined, disabled],
  ];
  it.each(cases)("refuses a capture: %s", (_name, change, rule_set) => {
    const envelope = clone(douyin_list) as unknown as Record<string, unknown>;
    change(envelope);
    expect(() => normalize_capture(envelope, rule_set ?? rules, "c")).toThrowError(new Error(CAPTURE_REFUSED));
  });

  it("refuses captures that are not objects and rules without platforms", () => {
    for (const envelope of [null, 1, "x", []]) expect(() => assets_of(envelope)).toThrow(CAPTURE_REFUSED);
    expect(() => normalize_capture(douyin_list, {}, "c")).toThrow(CAPTURE_REFUSED);
    expect(() => normalize_capture(douyin_list, { platforms: { douyin: { enabled: "true", hosts: ["www.douyin.com"] } } }, "c")).toThrow(
      CAPTURE_REFUSED,
    );
  });
});

describe("intercepted replies", () => {
  it("normalises a Douyin list: live cells skipped, duplicates merged, media and metrics read", () => {
    const result = assets_of(douyin_list);
    // 6 items, 2 of them non-work cells; the repeated work and the untitled work are empty.
    expect(result.total).toBe(4);
    expect(result.emptyRate).toBe(0.5);
    expect(result.assets.map((a) => a.workId)).toEqual(["7301234567890123456", "7301234567890123457", "7301234567890123458"]);
    const [video, note, untitled] = result.assets;
    expect(video.id).toMatch(UUID);
    expect(video).toMatchObject({
      collectionId: "collection-1",
      platform: "douyin",
      isPublicWork: true,
      contentType: "video",
      sourceScene: "creator",
      captureLayer: "L1_PASSIVE_INTERCEPT",
      url: "https://www.douyin.com/video/7301234567890123456",
      authorId: "MS4wLjABAAAA_creator",
      authorName: "咖啡小店",
      title: "春天的第一杯咖啡 #咖啡 #探店",
      descText: "春天的第一杯咖啡 #咖啡 #探店",
      tags: [],
      coverUrl: "https://p3-sign.douyinpic.com/cover-a.jpeg",
      publishedAt: "2023-11-14T22:13:20.000Z",
      durationMs: 15300,
      status: "queued",
      contentHash: null,
      mediaLocalPath: null,
      audioLocalPath: null,
      errorCode: null,
      errorMessage: null,
      createdAt: "2026-12-17T10:00:00.000Z",
      updatedAt: "2026-12-17T10:00:00.000Z",
    });
    expect(video.metrics).toEqual({
      likes: 1200,
      comments: 34,
      collects: 300,
      shares: 12,
      authorFans: 20000,
      likeToFansRatio: 0.06,
      collectToLikeRatio: 0.25,
    });
    expect(video.mediaCandidates).toEqual([
      { bitrate: 2100000, codec: "h265", width: 1080, height: 1920, index: 0, url: "https://v26-web.douyinvod.com/a-1080.mp4" },
      { bitrate: 900000, width: 720, height: 1280, index: 0, url: "https://v3-web.douyinvod.com/a-720.mp4" },
      { index: 0, url: "https://www.douyin.com/aweme/v1/play/?video_id=a" },
    ]);
    expect(note).toMatchObject({
      contentType: "image_note",
      url: "https://www.douyin.com/note/7301234567890123457",
      coverUrl: "https://p3-sign.douyinpic.com/img-1.webp",
      durationMs: 0,
      authorId: "10001",
    });
    expect(note.metrics.likes).toBe(12000);
    expect(note.metrics.collectToLikeRatio).toBe(0.5);
    expect(note.mediaCandidates).toEqual([
      { width: 1080, height: 1440, index: 0, url: "https://p3-sign.douyinpic.com/img-1.webp" },
      { width: 1080, height: 1440, index: 1, url: "https://p3-sign.douyinpic.com/img-2.webp" },
    ]);
    expect(untitled).toMatchObject({ title: "", coverUrl: null, publishedAt: null });
    expect(untitled.mediaCandidates).toEqual([{ codec: "h264", index: 0, url: "https://v5-web.douyinvod.com/c-h264.mp4" }]);
  });

  it("reads Douyin picture posts as picture notes, never their music as a video", () => {
    const result = assets_of(douyin_pictures);
    expect(result).toMatchObject({ total: 4, emptyRate: 0 });
    expect(result.assets.map((a) => [a.workId, a.contentType, a.url, a.mediaCandidates.length])).toEqual([
      ["7448812345678901201", "image_note", "https://www.douyin.com/note/7448812345678901201", 3],
      ["7448812345678901202", "image_note", "https://www.douyin.com/note/7448812345678901202", 1],
      // Marked a picture post, with its pictures left out of this reply: still no video.
      ["7448812345678901203", "image_note", "https://www.douyin.com/note/7448812345678901203", 0],
      ["7448812345678901204", "video", "https://www.douyin.com/video/7448812345678901204", 2],
    ]);
    const [nine_grid, , , video] = result.assets;
    expect(nine_grid.mediaCandidates.map((c) => [c.index, c.width, c.height, c.url.split("?")[0]])).toEqual([
      [0, 1080, 1440, "https://p3-pc-sign.douyinpic.com/tos-cn-i-0813/oQAAbcdImageOne~tplv-dy-aweme-images:q75.webp"],
      [0, 1080, 1440, "https://p9-pc-sign.douyinpic.com/tos-cn-i-0813/oQAAbcdImageOne~tplv-dy-aweme-images:q75.webp"],
      [1, 1080, 1440, "https://p3-pc-sign.douyinpic.com/tos-cn-i-0813/oQAAbcdImageTwo~tplv-dy-aweme-images:q75.webp"],
    ]);
    expect(nine_grid.coverUrl).toMatch(/^https:\/\/p3-pc-sign\.douyinpic\.com\/tos-cn-i-0813\/oQAAbcdPictureCover/);
    expect(video.mediaCandidates.map((c) => c.url)).toEqual([
      "https://v26-web.douyinvod.com/4f2a/video/tos/cn/tos-cn-ve-15/oQAAbcdVideo/?a=6383&mime_type=video_mp4&br=1024",
      "https://www.douyin.com/aweme/v1/play/?video_id=v0200fg10000ctvideo0204&ratio=720p&line=0",
    ]);

    // The music's address is no video candidate, whatever the item is.
    const rules_paths = rules.platforms.douyin.fieldPaths.videoCandidates;
    expect(l1_video_candidates(douyin_pictures.rawPayload.aweme_list[0], rules_paths)).toEqual([]);
    // Pictures outweigh a found video address even without the item's type mark.
    const unmarked = clone(douyin_pictures);
    for (const item of unmarked.rawPayload.aweme_list) delete (item as { aweme_type?: number }).aweme_type;
    expect(assets_of(unmarked).assets.map((a) => a.contentType)).toEqual(["image_note", "image_note", "video", "video"]);
  });

  it("tells sound files from videos by their address", () => {
    const cases: [string, boolean][] = [
      ["https://sf5-hl-cdn-tos.douyinstatic.com/obj/ies-music/7301234567890123999.mp3", true],
      ["https://sf6-cdn-tos.douyinstatic.com/obj/ies-music/7301234567890123999", true],
      ["https://lf3-music.douyinpic.com/obj/tos-cn-ve-2774/track.M4A?x=1", true],
      ["https://sns-video-bd.xhscdn.com/bgm/a.aac#t=1", true],
      ["https://v26-web.douyinvod.com/video/tos/cn/x/?mime_type=video_mp4", false],
      ["https://v26-web.douyinvod.com/a.mp4?name=music.mp3", false],
      ["https://www.douyin.com/aweme/v1/play/?video_id=v0200fg10000ctmusic0202&ratio=720p", false],
      ["https://mp3.example.com/a.mp4", false],
    ];
    for (const [url, audio] of cases) expect(is_audio_link(url), url).toBe(audio);
  });

  it("reads a Douyin detail and keeps only the page's work on a single-work page", () => {
    const single = assets_of(douyin_detail);
    expect(single.total).toBe(1);
    expect(single.assets[0]).toMatchObject({
      workId: "7309999999999999999",
      coverUrl: "https://p3-sign.douyinpic.com/detail-cover.jpeg",
      publishedAt: "2023-11-14T22:13:20.000Z",
    });
    expect(single.assets[0].mediaCandidates.map((c) => c.codec)).toEqual(["h264", "h265"]);

    const other_page = clone(douyin_detail);
    other_page.pageUrl = "https://www.douyin.com/video/1234";
    expect(assets_of(other_page)).toMatchObject({ assets: [], total: 0, emptyRate: 0 });
    other_page.scene = "search";
    expect(assets_of(other_page).assets).toHaveLength(1);
  });

  it("counts a reply without a list as one empty item, and an empty list as none", () => {
    const envelope = clone(douyin_list) as unknown as Record<string, unknown>;
    envelope.rawPayload = { status_code: 0, extra: [1, 2] };
    expect(assets_of(envelope)).toEqual({ assets: [], total: 1, emptyRate: 1 });
    envelope.rawPayload = { aweme_list: [] };
    expect(assets_of(envelope)).toEqual({ assets: [], total: 0, emptyRate: 0 });
    // An empty candidate serves only until a filled one turns up.
    envelope.rawPayload = { aweme_list: [], cards: [{ x: 1 }, { x: 2 }] };
    expect(assets_of(envelope)).toMatchObject({ total: 2, emptyRate: 1 });
    // Half a surrogate pair cannot be an id: it could be neither stored as UTF-8 nor put into a link.
    envelope.rawPayload = { aweme_list: [{ aweme_id: "73\ud800", desc: "坏编号" }, { aweme_id: "73\ud83d\ude00", desc: "表情编号" }] };
    expect(assets_of(envelope)).toMatchObject({ total: 2, emptyRate: 0.5, assets: [{ workId: "73\ud83d\ude00", url: "https://www.douyin.com/video/73%F0%9F%98%80" }] });
    for (const payload of [null, 7, "text", [], {}]) {
      envelope.rawPayload = payload;
      expect(assets_of(envelope).assets).toEqual([]);
    }
  });

  it("reads a Xiaohongshu search reply: notes only, tokens, picture notes, streams and tags", () => {
    const result = assets_of(xhs_feed);
    // Five cells: three notes (one untitled) and two search suggestions, which are no works.
    expect(result.assets.map((a) => a.workId)).toEqual([
      "6650a1b2c3d4e5f600000001",
      "6650a1b2c3d4e5f600000002",
      "6650a1b2c3d4e5f600000003",
    ]);
    expect(result.total).toBe(3);
    expect(result.emptyRate).toBeCloseTo(1 / 3);
    const [note, video] = result.assets;
    expect(note).toMatchObject({
      workId: "6650a1b2c3d4e5f600000001",
      contentType: "image_note",
      title: "周末咖啡地图 #咖啡",
      url: "https://www.xiaohongshu.com/explore/6650a1b2c3d4e5f600000001?xsec_token=ABcdEFgh1234567890%3D",
      authorId: "5f0000000000000000000001",
      tags: ["咖啡", "探店"],
      coverUrl: "https://sns-webpic-qc.xhscdn.com/cover-1.jpg",
    });
    expect(note.metrics).toMatchObject({ likes: 15000, collects: 3200, comments: 210, shares: 10 });
    expect(note.mediaCandidates.map((c) => [c.index, c.url])).toEqual([
      [0, "https://sns-webpic-qc.xhscdn.com/img-1.jpg"],
      [1, "https://sns-webpic-qc.xhscdn.com/img-2.jpg"],
    ]);
    // An invalid token of the item is not used, and this is not a single-work page.
    expect(video.url).toBe("https://www.xiaohongshu.com/explore/6650a1b2c3d4e5f600000002");
    // The stream entries' milliseconds, not the whole seconds beside them.
    expect(video).toMatchObject({ contentType: "video", durationMs: 45067 });
    expect(video.mediaCandidates).toEqual([
      { codec: "h264", width: 720, height: 1280, bitrate: 1500000, index: 0, url: "https://sns-video-bd.xhscdn.com/stream/v-264.mp4" },
      { codec: "h264", width: 720, height: 1280, bitrate: 1500000, index: 0, url: "https://sns-video-hw.xhscdn.com/stream/v-264.mp4" },
      { codec: "h265", width: 1080, height: 1920, index: 0, url: "https://sns-video-bd.xhscdn.com/stream/v-265.mp4" },
    ]);
  });

  it("reads Xiaohongshu durations as milliseconds: the streams' own, else whole seconds times 1000", () => {
    const stream = (duration: unknown) => [{ master_url: "https://sns-video-bd.xhscdn.com/stream/a.mp4", duration }];
    const cases: [string, Record<string, unknown>, number | null][] = [
      ["streams and seconds", { note_card: { video: { capa: { duration: 123 }, media: { video: { duration: 123 }, stream: { h264: stream(123456) } } } } }, 123456],
      ["h265 stream only", { note_card: { video: { media: { stream: { h264: [], h265: stream(61200) } } } } }, 61200],
      ["media seconds", { note_card: { video: { media: { video: { duration: 123 } } } } }, 123000],
      ["capa seconds as text", { video: { capa: { duration: "59" } } }, 59000],
      ["page state", { note: { video: { capa: { duration: 30 }, media: { stream: { h264: [{ masterUrl: "https://sns-video-bd.xhscdn.com/s.mp4", duration: 30033 }] } } } } }, 30033],
      ["seconds beyond safe milliseconds", { video: { capa: { duration: 9007199254741 } } }, null],
      ["no video", { note_card: { type: "normal" } }, null],
    ];
    for (const [name, cell, expected] of cases) {
      const envelope = { ...clone(xhs_feed), rawPayload: { data: { items: [{ id: "6650a1b2c3d4e5f6000000d1", ...cell }] } } };
      expect(assets_of(envelope).assets[0].durationMs, name).toBe(expected);
    }
    // Douyin's durations are milliseconds already.
    expect(assets_of(douyin_list).assets[0].durationMs).toBe(15300);
  });

  it("takes only notes from Xiaohongshu lists", () => {
    const cases: [string, Record<string, unknown>, boolean][] = [
      ["note cell", { id: "n1", model_type: "note", note_card: { display_title: "笔记" } }, true],
      ["note card of another model type", { id: "n2", model_type: "video_note", note_card: { display_title: "笔记" } }, true],
      ["posted note without model type", { note_id: "n3", display_title: "笔记", type: "video" }, true],
      ["related search", { id: "q1", model_type: "rec_query", rec_query: { title: "相关搜索" } }, false],
      ["hot search", { id: "q2", model_type: "hot_query", hot_query: { title: "大家都在搜" } }, false],
    ];
    for (const [name, cell, work] of cases) {
      const envelope = { ...clone(xhs_feed), rawPayload: { data: { items: [cell] } } };
      expect(assets_of(envelope), name).toMatchObject(work ? { total: 1, emptyRate: 0 } : { assets: [], total: 0 });
    }
  });

  it("gives the page's own work the page's token and source, other works only their own token", () => {
    const own_work = assets_of(xhs_note_state).assets[0];
    expect(own_work.url).toBe(
      "https://www.xiaohongshu.com/explore/6650a1b2c3d4e5f600000009?xsec_token=PAGEtoken123456%3D&xsec_source=pc_feed",
    );
    expect(own_work).toMatchObject({
      title: "在家做一杯燕麦拿铁 #拿铁",
      publishedAt: "2024-05-01T08:30:00.000Z",
      contentType: "video",
      tags: ["拿铁"],
      durationMs: 30000,
      coverUrl: "https://sns-webpic-qc.xhscdn.com/state-cover.jpg",
      mediaCandidates: [{ index: 0, url: "https://sns-video-bd.xhscdn.com/pre_post/1040g2t0state" }],
    });
    expect(own_work.metrics).toMatchObject({ likes: 34000, collects: 11000, comments: 520, shares: 88 });

    // The work's own valid token comes before the page's.
    const with_token = clone(xhs_note_state) as unknown as { rawPayload: { note: { noteDetailMap: Record<string, { note: Record<string, unknown> }> } } };
    with_token.rawPayload.note.noteDetailMap["6650a1b2c3d4e5f600000009"].note.xsecToken = "ITEMtoken1";
    expect(assets_of(with_token).assets[0].url).toBe(
      "https://www.xiaohongshu.com/explore/6650a1b2c3d4e5f600000009?xsec_token=ITEMtoken1&xsec_source=pc_feed",
    );

    // Cards of other works on the same page keep only their own token.
    const cards = {
      ...clone(xhs_note_state),
      captureLayer: "L2_DOM_FALLBACK",
      rawPayload: {
        cards: [
          { href: "/explore/6650a1b2c3d4e5f600000009", title: "本篇" },
          { href: "/explore/6650a1b2c3d4e5f600000010?xsec_token=OTHERtoken99&xsec_source=pc_feed", title: "另一篇" },
          { href: "/explore/6650a1b2c3d4e5f600000011", title: "没有令牌" },
        ],
      },
    };
    expect(assets_of(cards).assets.map((a) => a.url)).toEqual([
      "https://www.xiaohongshu.com/explore/6650a1b2c3d4e5f600000009?xsec_token=PAGEtoken123456%3D&xsec_source=pc_feed",
      "https://www.xiaohongshu.com/explore/6650a1b2c3d4e5f600000010?xsec_token=OTHERtoken99&xsec_source=pc_feed",
      "https://www.xiaohongshu.com/explore/6650a1b2c3d4e5f600000011",
    ]);

    // A page that is not a single-work page lends no token.
    const listed = clone(xhs_note_state);
    listed.scene = "like";
    expect(assets_of(listed).assets[0].url).toBe("https://www.xiaohongshu.com/explore/6650a1b2c3d4e5f600000009");
  });

  it("checks origin-video keys", () => {
    const keys: [string, boolean][] = [
      ["/pre_post/abcd", true],
      ["abc", false],
      ["pre_post/../x", false],
      ["-abcd", false],
      ["a/b?c=d", false],
      ["a".repeat(257), false],
    ];
    for (const [key, accepted] of keys) {
      const envelope = clone(xhs_note_state) as unknown as { rawPayload: unknown; scene: string };
      envelope.scene = "search";
      envelope.rawPayload = { data: { notes: [{ note_id: "n1", title: "t", video: { consumer: { origin_video_key: key } } }] } };
      expect(assets_of(envelope).assets[0].mediaCandidates.length, key).toBe(accepted ? 1 : 0);
    }
  });

  it("ends with the parser's error for a Xiaohongshu work link that is not absolute when a token is added", () => {
    const envelope = clone(xhs_feed) as unknown as { rawPayload: unknown };
    envelope.rawPayload = { data: { notes: [{ id: "n1", title: "t", xsec_token: "GOODtoken1", url: "/explore/n1" }] } };
    const rules_with_url = clone(rules) as unknown as { platforms: { xiaohongshu: { fieldPaths: Record<string, string[]> } } };
    rules_with_url.platforms.xiaohongshu.fieldPaths.url = ["url"];
    expect(() => normalize_capture(envelope, rules_with_url, "c")).toThrow(TypeError);
  });
});

describe("page markup", () => {
  const douyin_page = (raw: unknown) => ({ ...clone(l2_cards), pageUrl: "https://www.douyin.com/user/abc", rawPayload: raw });

  it("reads the built-in selectors' cards from captured markup", () => {
    const douyin = dom_cards(parse_capture_html(douyin_html), rules.platforms.douyin.l2DomFallback);
    expect(douyin).toEqual(douyin_cards_expected);
    const xhs = dom_cards(parse_capture_html(xhs_html), rules.platforms.xiaohongshu.l2DomFallback);
    expect(xhs).toEqual(xhs_cards_expected);
  });

  it("parses markup inertly and resolves links against the page, not the application", () => {
    const result = assets_of(douyin_page({ html: douyin_html }));
    expect((globalThis as Record<string, unknown>).__captured_script_ran).toBeUndefined();
    expect((globalThis as Record<string, unknown>).__captured_image_handler_ran).toBeUndefined();
    expect(document.querySelector("[data-e2e]")).toBeNull();
    expect(result.total).toBe(5);
    expect(result.emptyRate).toBe(0.4);
    expect(result.assets.map((a) => [a.workId, a.contentType, a.url, a.coverUrl, a.title])).toEqual([
      [
        "7300000000000000001",
        "video",
        "https://www.douyin.com/video/7300000000000000001",
        "https://p3-sign.douyinpic.com/l2-cover-1.jpeg",
        "第一条 视频",
      ],
      [
        "7300000000000000002",
        "image_note",
        "https://www.douyin.com/note/7300000000000000002",
        "https://p9-sign.douyinpic.com/l2-cover-2.webp",
        "图文笔记的封面",
      ],
      ["7300000000000000003", "video", "https://www.douyin.com/video/7300000000000000003", "https://p3-sign.douyinpic.com/l2-cover-3.jpeg", "弹窗作品"],
    ]);
    expect(result.assets[0].mediaCandidates).toEqual([]);
    expect(result.assets[0].captureLayer).toBe("L2_DOM_FALLBACK");
  });

  it("keeps the token of a Xiaohongshu card link", () => {
    const envelope = {
      ...clone(xhs_feed),
      captureLayer: "L2_DOM_FALLBACK",
      pageUrl: "https://www.xiaohongshu.com/search_result?keyword=x",
      rawPayload: { html: xhs_html },
    };
    const result = assets_of(envelope);
    expect(result.assets.map((a) => [a.url, a.title, a.coverUrl])).toEqual([
      [
        "https://www.xiaohongshu.com/explore/6650a1b2c3d4e5f6000000a1?xsec_token=CARDtoken12345678%3D&xsec_source=pc_search",
        "燕麦拿铁配方",
        "https://sns-webpic-qc.xhscdn.com/l2-a1.jpg",
      ],
      ["https://www.xiaohongshu.com/discovery/item/6650a1b2c3d4e5f6000000a2", "冷萃", "https://sns-webpic-qc.xhscdn.com/l2-a2-slide.jpg"],
      ["https://www.xiaohongshu.com/search_result/6650a1b2c3d4e5f6000000a3", "冰美式", null],
    ]);
  });

  it("reads card arrays sent by the extension", () => {
    const result = assets_of(l2_cards);
    expect(result.total).toBe(4);
    expect(result.emptyRate).toBe(0.5);
    expect(result.assets).toHaveLength(2);
    expect(result.assets[0]).toMatchObject({
      workId: "7300000000000000011",
      authorName: "作者甲",
      descText: "卡片一 1.2万",
      coverUrl: "https://p3-sign.douyinpic.com/card-1.jpeg",
      url: "https://www.douyin.com/video/7300000000000000011",
    });
    expect(result.assets[0].metrics.likes).toBe(12000);
    expect(result.assets[1]).toMatchObject({ contentType: "image_note", title: "图文卡片", authorName: null });
    // A bare array is a card list as well.
    expect(assets_of({ ...clone(l2_cards), rawPayload: l2_cards.rawPayload.cards }).assets).toHaveLength(2);
    expect(assets_of({ ...clone(l2_cards), rawPayload: { html: 5 } })).toEqual({ assets: [], total: 1, emptyRate: 1 });
  });

  it("ends with the selector engine's error for a card selector it rejects", () => {
    const broken = clone(rules);
    broken.platforms.douyin.l2DomFallback.cardSelectors = ["li[", "li"];
    expect(() => normalize_capture(douyin_page({ html: "<li></li>" }), broken, "c")).toThrow();
  });
});

describe("comments", () => {
  it("reads Douyin's comment list with replies and counts it as a comment capture", () => {
    const result = extract_capture_comments(douyin_comments);
    expect(result.recognized).toBe(true);
    expect(result.comments).toEqual([
      {
        id: "7310000000000000001",
        workId: "7309999999999999999",
        authorName: "咖啡爱好者",
        content: "学会了！#拉花",
        likes: 88,
        createdAt: "2023-11-14T22:15:00.000Z",
      },
      {
        id: "7310000000000000002",
        workId: "7309999999999999999",
        authorName: "匿名用户",
        content: "我也是",
        likes: 2,
        createdAt: "2023-11-14T22:16:40.000Z",
      },
      {
        id: "7310000000000000",
        workId: "7309999999999999999",
        authorName: "匿名用户",
        content: "数字编号的评论",
        likes: 11000,
        createdAt: null,
      },
    ]);
  });

  it("reads Xiaohongshu's comment page with the note id of the reply", () => {
    const result = extract_capture_comments(xhs_comments);
    expect(result.recognized).toBe(true);
    expect(result.comments.map((c) => [c.id, c.workId, c.authorName, c.likes])).toEqual([
      ["xc-1", "6650a1b2c3d4e5f600000008", "小红", 3],
      ["xc-2", "6650a1b2c3d4e5f600000007", "小蓝", 0],
    ]);
  });

  it("reads a note page's state as a work and its comments", () => {
    const result = extract_capture_comments(xhs_note_state);
    expect(result.recognized).toBe(false);
    expect(result.comments.map((c) => [c.id, c.workId, c.content, c.authorName])).toEqual([
      ["c-state-1", "6650a1b2c3d4e5f600000009", "求配方 #燕麦奶", "路人甲"],
      ["c-state-2", "6650a1b2c3d4e5f600000009", "同求", "匿名用户"],
    ]);
    expect(assets_of(xhs_note_state).assets).toHaveLength(1);
  });

  it("reads comments found in page markup, at most 50", () => {
    const result = extract_capture_comments(l2_dom_comments);
    expect(result).toEqual({
      recognized: true,
      comments: [
        { id: "d-1", workId: "6650a1b2c3d4e5f6000000a1", authorName: "读者", content: "页面上的评论", likes: 20000, createdAt: "2024-05-01T08:30:00.000Z" },
        { id: "d-3", workId: "6650a1b2c3d4e5f6000000ff", authorName: "匿名用户", content: "另一篇的评论", likes: 0, createdAt: null },
      ],
    });
    const many = clone(l2_dom_comments) as unknown as { rawPayload: { domComments: unknown[] } };
    many.rawPayload.domComments = Array.from({ length: 60 }, (_, i) => ({ id: `m${i}`, content: "x" }));
    expect(extract_capture_comments(many).comments).toHaveLength(50);
  });

  it("recognises the three comment shapes and nothing else", () => {
    const envelope = (raw: unknown, layer = "L1_PASSIVE_INTERCEPT") => ({ ...clone(douyin_comments), captureLayer: layer, rawPayload: raw });
    const cases: [unknown, string, boolean, number][] = [
      [{ comments: null }, "L1_PASSIVE_INTERCEPT", true, 0],
      [{ data: { comments: null, note_id: 5 } }, "L1_PASSIVE_INTERCEPT", true, 0],
      [{ data: { comments: [{ id: 1, content: "x" }], noteId: 5 } }, "L1_PASSIVE_INTERCEPT", true, 1],
      [{ data: { comments: "x" } }, "L1_PASSIVE_INTERCEPT", false, 0],
      [{ comments: "x" }, "L1_PASSIVE_INTERCEPT", false, 0],
      [{ aweme_list: [] }, "L1_PASSIVE_INTERCEPT", false, 0],
      [{ comments: [{ id: 1, content: "x" }] }, "L2_DOM_FALLBACK", false, 0],
      [{ comments: [{ id: 1, content: "x" }] }, "L3", false, 0],
      [[{ id: 1 }], "L1_PASSIVE_INTERCEPT", false, 0],
      [null, "L1_PASSIVE_INTERCEPT", false, 0],
    ];
    for (const [raw, layer, recognized, count] of cases) {
      const result = extract_capture_comments(envelope(raw, layer));
      expect([result.recognized, result.comments.length], JSON.stringify(raw)).toEqual([recognized, count]);
    }
    for (const odd of [null, undefined, 5, "x", []]) expect(extract_capture_comments(odd)).toEqual({ recognized: false, comments: [] });
  });

  it("survives replies nested far deeper than the call stack", () => {
    let reply: Record<string, unknown> = { id: "leaf", content: "最深的回复" };
    for (let i = 0; i < 100_000; i++) reply = { id: `r${i}`, content: "回复", sub_comments: [reply] };
    const result = extract_capture_comments({ ...clone(douyin_comments), rawPayload: { comments: [reply] } });
    expect(result.comments).toHaveLength(100_001);
    expect(result.comments.at(-1)?.id).toBe("leaf");
  });
});

describe("any capture", () => {
  // Captures built around the fixtures' shapes, with any JSON value spliced in.
  const json = fc.jsonValue({ maxDepth: 6 });
  const payload = fc.oneof(
    json,
    fc.record({ aweme_list: fc.array(fc.oneof(json, fc.record({ aweme_id: fc.oneof(fc.string(), fc.integer(), json), desc: json, video: json, images: json }))) }),
    fc.record({ data: fc.record({ items: fc.array(fc.record({ id: json, note_card: json, xsec_token: json })), comments: json, note_id: json }) }),
    fc.record({ note: fc.record({ noteDetailMap: fc.dictionary(fc.string(), json) }) }),
    fc.record({ comments: fc.array(fc.record({ cid: json, text: json, aweme_id: json, reply_comment: json, user: json })) }),
    fc.record({ html: fc.string(), cards: fc.array(fc.record({ href: fc.oneof(fc.webUrl(), fc.string()), title: json, image: json })) }),
  );
  const likely = <T,>(value: fc.Arbitrary<T>) => fc.oneof({ weight: 4, arbitrary: value }, { weight: 1, arbitrary: json });
  const page = fc.oneof(
    {
      weight: 4,
      arbitrary: fc.constantFrom(
        { platform: "douyin", pageUrl: "https://www.douyin.com/video/123?modal_id=456" },
        { platform: "douyin", pageUrl: "https://www.douyin.com/user/x" },
        { platform: "xiaohongshu", pageUrl: "https://www.xiaohongshu.com/explore/abc?xsec_token=ABCDEFGH&xsec_source=pc" },
      ),
    },
    { weight: 1, arbitrary: fc.record({ platform: fc.oneof(fc.constantFrom("__proto__", "constructor"), json), pageUrl: fc.oneof(fc.webUrl(), json) }) },
  );
  const envelope = fc
    .tuple(
      page,
      fc.record(
        {
          protocolVersion: likely(fc.constant(1)),
          scene: likely(fc.constantFrom("creator", "search", "single", "like", "collection")),
          captureLayer: likely(fc.constantFrom("L1_PASSIVE_INTERCEPT", "L2_DOM_FALLBACK")),
          rawPayload: payload,
          capturedAt: json,
        },
        { requiredKeys: ["protocolVersion", "scene", "captureLayer", "rawPayload"] },
      ),
    )
    .map(([where, rest]) => ({ ...where, ...rest }));

  it("never throws anything but the refusal and never gives an asset without a work id", () => {
    let accepted = 0;
    fc.assert(
      fc.property(fc.oneof(envelope, json), (capture) => {
        let result;
        try {
          result = normalize_capture(capture, rules, "c");
        } catch (error) {
          expect((error as Error).message).toBe(CAPTURE_REFUSED);
          return;
        }
        accepted += 1;
        expect(result.total).toBeGreaterThanOrEqual(0);
        expect(result.emptyRate).toBeGreaterThanOrEqual(0);
        expect(result.emptyRate).toBeLessThanOrEqual(1);
        for (const asset of result.assets) {
          expect(asset.workId).not.toBe("");
          expect(() => new URL(asset.url)).not.toThrow();
          for (const candidate of asset.mediaCandidates) expect(candidate.url).toMatch(/^https?:\/\//);
        }
        expect(new Set(result.assets.map((asset) => asset.workId)).size).toBe(result.assets.length);
        const comments = extract_capture_comments(capture);
        for (const comment of comments.comments) expect([comment.id, comment.workId, comment.content]).not.toContain("");
      }),
      { numRuns: 1500 },
    );
    // Most generated captures must get past the refusal for the property to mean anything.
    expect(accepted).toBeGreaterThan(250);
  });
});
