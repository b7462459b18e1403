// The capture normaliser: turns one raw capture of the browser extension into
// asset records and comment records for `applyCapture`. Everything in a
// capture is outside input: it is read field by field, through own members
// only, with a default for every value that is missing or malformed. The only
// failure is the refusal of a capture that does not come from an allowed page
// (CAPTURE_REFUSED); the rules say where works and fields lie, this module
// says how values are read.
//
// Page markup is parsed with DOMParser into a document that has no browsing
// context: no script runs and nothing loads. Its nodes never enter the live
// page, and links are read as attributes and resolved against the page's own
// address (an element's `.href` would resolve against the application origin).
import { DOUYIN_WEB_ORIGIN, MEDIA_CDN_DOMAINS, XIAOHONGSHU_VIDEO_ORIGIN, XIAOHONGSHU_WEB_ORIGIN } from "./build_settings";
import {
  MAX_SAFE,
  is_plain_object,
  own,
  random_uuid,
  type AssetDocument,
  type AssetMetrics,
  type CaptureEnvelope,
  type CapturedComment,
  type MediaCandidate,
} from "./types";

export const CAPTURE_REFUSED = "无效采集来源";
export const ANONYMOUS_AUTHOR = "匿名用户";

export const L1_LAYER = "L1_PASSIVE_INTERCEPT";
export const L2_LAYER = "L2_DOM_FALLBACK";
const CAPTURE_SCENES = new Set(["creator", "search", "single", "like", "collection"]);

export interface NormalisedCapture {
  assets: AssetDocument[];
  total: number;
  emptyRate: number;
}

export interface CaptureComments {
  recognized: boolean;
  comments: CapturedComment[];
}

/** A work card read from page markup. */
export interface DomCard {
  href: string;
  title: string;
  image: string;
  text: string;
}

type Fields = Partial<Record<FieldKey, unknown>>;
const FIELD_KEYS = [
  "workId", "title", "descText", "url", "authorId", "authorName", "tags", "coverUrl", "publishedAt", "durationMs",
  "likes", "authorFans", "collects", "comments", "shares", "imageCandidates", "videoCandidates", "contentType",
  "xsecToken",
] as const;
type FieldKey = (typeof FIELD_KEYS)[number];

// ---------------------------------------------------------------- values

/** A string trimmed at both ends; any other value gives "". */
export function text_of(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;

/**
 * Text of a value, else the digits of a safe integer, else "". A text holding
 * half a surrogate pair is no id: it cannot be written as UTF-8 or into a link.
 */
export function id_text(value: unknown): string {
  const text = text_of(value);
  if (text !== "") return LONE_SURROGATE.test(text) ? "" : text;
  if (typeof value === "number" && Number.isSafeInteger(value)) return String(value);
  return "";
}

const FORBIDDEN_SEGMENTS = new Set(["__proto__", "prototype", "constructor"]);
const ARRAY_INDEX = /^(?:0|[1-9]\d*)$/;
const PATH_SEGMENTS = new Map<string, readonly string[]>();

/**
 * Reads a dotted path through own members only. An empty segment, a
 * prototype-related name, a non-container or a missing member gives
 * undefined; array elements are reached by decimal segments only (so
 * "length" is not a member of a list).
 */
export function read_path(value: unknown, path: string): unknown {
  if (typeof path !== "string") return undefined;
  let segments = PATH_SEGMENTS.get(path);
  if (segments === undefined) {
    // Rules name a few hundred paths; the bound only keeps odd callers from growing the map.
    if (PATH_SEGMENTS.size >= 4096) PATH_SEGMENTS.clear();
    PATH_SEGMENTS.set(path, (segments = path.split(".")));
  }
  let current = value;
  for (const segment of segments) {
    if (segment === "" || FORBIDDEN_SEGMENTS.has(segment)) return undefined;
    if (typeof current !== "object" || current === null) return undefined;
    if (Array.isArray(current)) {
      if (!ARRAY_INDEX.test(segment)) return undefined;
      const index = Number(segment);
      if (index >= current.length) return undefined;
      current = current[index];
    } else {
      if (!Object.prototype.hasOwnProperty.call(current, segment)) return undefined;
      current = (current as Record<string, unknown>)[segment];
    }
  }
  return current;
}

function is_filled(value: unknown): boolean {
  return value !== undefined && value !== null && value !== "" && !(Array.isArray(value) && value.length === 0);
}

/** The value of the first path that holds something other than null, "" or []. */
export function first_present(value: unknown, paths: readonly unknown[]): unknown {
  for (const path of paths) {
    if (typeof path !== "string") continue;
    const found = read_path(value, path);
    if (is_filled(found)) return found;
  }
  return undefined;
}

function first_member(value: unknown, keys: readonly string[]): unknown {
  for (const key of keys) {
    const found = own(value, key);
    if (is_filled(found)) return found;
  }
  return undefined;
}

const COUNT_FORM = /^(\d+(?:\.\d+)?)\s*([万亿wWkK]?)\+?$/;
const UNIT_FACTORS: Record<string, bigint> = { "": 1n, 万: 10_000n, w: 10_000n, W: 10_000n, 亿: 100_000_000n, k: 1000n, K: 1000n };

/**
 * A count: a safe non-negative integer, or a text such as "1.2万", "3w+",
 * "1,234". Texts are computed in exact decimal arithmetic, rounded half up.
 */
export function parse_count(value: unknown): number | undefined {
  if (typeof value === "number") {
    return Number.isSafeInteger(value) && value >= 0 ? value : undefined;
  }
  if (typeof value !== "string") return undefined;
  const match = COUNT_FORM.exec(value.trim().replaceAll(",", ""));
  if (!match) return undefined;
  const [whole, fraction = ""] = match[1].split(".");
  const digits = whole.replace(/^0+(?=\d)/, "");
  // 10^16 already exceeds 2^53 before any unit.
  if (digits.length > 16) return undefined;
  // Digits beyond the twelfth cannot change a half-up rounding after a unit of at most 10^8.
  const kept = fraction.slice(0, 12);
  const scale = 10n ** BigInt(kept.length);
  const product = BigInt(digits + kept) * UNIT_FACTORS[match[2]];
  let result = product / scale;
  if ((product % scale) * 2n >= scale) result += 1n;
  return result <= BigInt(MAX_SAFE) ? Number(result) : undefined;
}

export function capture_metrics(fields: Fields): AssetMetrics {
  const likes = parse_count(fields.likes) ?? null;
  const authorFans = parse_count(fields.authorFans) ?? null;
  const collects = parse_count(fields.collects) ?? null;
  const comments = parse_count(fields.comments) ?? null;
  const shares = parse_count(fields.shares) ?? null;
  return {
    likes,
    comments,
    collects,
    shares,
    authorFans,
    likeToFansRatio: likes !== null && authorFans !== null && authorFans !== 0 ? likes / authorFans : null,
    collectToLikeRatio: collects !== null && likes !== null && likes !== 0 ? collects / likes : null,
  };
}

function is_media_host(host: string): boolean {
  return MEDIA_CDN_DOMAINS.some((domain) => host === domain || host.endsWith("." + domain));
}

/**
 * An absolute http(s) link without credentials, optionally relative to a
 * base; plain-http links to the platforms' media hosts are moved to https.
 */
export function capture_url(value: unknown, base?: URL | string): URL | undefined {
  const text = text_of(value);
  if (text === "") return undefined;
  let url: URL;
  try {
    url = base === undefined ? new URL(text) : new URL(text, base);
  } catch {
    return undefined;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return undefined;
  if (url.username !== "" || url.password !== "") return undefined;
  if (url.protocol === "http:" && url.port === "" && is_media_host(url.hostname)) url.protocol = "https:";
  return url;
}

const TOPIC_MARK = /#([^#[]+)\[话题\]#/g;

/** Text with the platform's "#topic[话题]#" marks written as "#topic". */
export function clean_topic_text(value: unknown): string {
  return text_of(value).replace(TOPIC_MARK, "#$1").trim();
}

const DECIMAL_NUMBER = /^[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?$/;
// ISO 8601 calendar date, optionally with a time ("T", "t" or a blank), seconds,
// a fraction and a zone. Only these forms are read: other date texts are parsed
// differently by different engines.
const ISO_DATE_TIME =
  /^(\d{4})-(\d{2})-(\d{2})(?:[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?(?:([Zz])|([+-])(\d{2})(?::?(\d{2}))?)?)?$/;

const MONTH_DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

function days_in_month(year: number, month: number): number {
  return month === 2 && is_leap(year) ? 29 : MONTH_DAYS[month - 1];
}

function is_leap(year: number): boolean {
  return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
}

function iso_instant(text: string): number | undefined {
  const m = ISO_DATE_TIME.exec(text);
  if (!m) return undefined;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return undefined;
  const [hour, minute, second] = [Number(m[4] ?? 0), Number(m[5] ?? 0), Number(m[6] ?? 0)];
  if (hour > 23 || minute > 59 || second > 59) return undefined;
  const millis = Number((m[7] ?? "").slice(0, 3).padEnd(3, "0"));
  // A date alone is midnight UTC. The full-year setters keep years 0-99 as
  // written (Date.UTC would read them as 19xx).
  if (m[4] === undefined || m[8] !== undefined || m[9] !== undefined) {
    let offset = 0;
    if (m[9] !== undefined) {
      const [oh, om] = [Number(m[10]), Number(m[11] ?? 0)];
      if (oh > 23 || om > 59) return undefined;
      offset = (m[9] === "-" ? -1 : 1) * (oh * 60 + om);
    }
    const utc = new Date(0);
    utc.setUTCFullYear(year, month - 1, day);
    utc.setUTCHours(hour, minute, second, millis);
    return utc.getTime() - offset * 60_000;
  }
  // A date-time without a zone is local time, as the web platform reads it.
  const local = new Date(0);
  local.setFullYear(year, month - 1, day);
  local.setHours(hour, minute, second, millis);
  return local.getTime();
}

/**
 * A capture time as ISO 8601 UTC text with milliseconds, or null: numbers (and
 * numeric texts) are Unix seconds below 1e11 and milliseconds otherwise; other
 * texts must be ISO 8601.
 */
export function capture_time(value: unknown): string | null {
  if (value === undefined || value === null || value === "") return null;
  let millis: number | undefined;
  if (typeof value === "number") {
    if (Number.isFinite(value)) millis = value < 1e11 ? value * 1000 : value;
  } else if (typeof value === "string") {
    const text = value.trim();
    if (DECIMAL_NUMBER.test(text)) {
      const number = Number(text);
      if (Number.isFinite(number)) millis = number < 1e11 ? number * 1000 : number;
    } else {
      millis = iso_instant(text);
    }
  }
  if (millis === undefined || !Number.isFinite(millis)) return null;
  const date = new Date(millis);
  return Number.isNaN(date.getTime()) ? null : date.toISOString();
}

export function codec_name(value: unknown): MediaCandidate["codec"] | undefined {
  if (typeof value !== "string") return undefined;
  const text = value.toLowerCase();
  if (text.includes("av1") || text.includes("av01")) return "av1";
  if (["265", "hevc", "hvc1", "hev1"].some((mark) => text.includes(mark))) return "h265";
  if (text.includes("264") || text.includes("avc")) return "h264";
  return undefined;
}

// ---------------------------------------------------------------- work links

const WORK_ID = "[A-Za-z0-9_-]+";
const DOUYIN_WORK_PATH = new RegExp(`^/(?:video|note)/(${WORK_ID})/?$`);
const OTHER_WORK_PATH = new RegExp(`^/(?:explore|discovery/item|search_result)/(${WORK_ID})/?$`);
const XSEC_TOKEN = /^[A-Za-z0-9_+/=-]{8,256}$/;
const XSEC_SOURCE = /^[A-Za-z0-9_-]{1,64}$/;

export function valid_xsec_token(value: unknown): string | undefined {
  return typeof value === "string" && XSEC_TOKEN.test(value) ? value : undefined;
}

export function valid_xsec_source(value: unknown): string | undefined {
  return typeof value === "string" && XSEC_SOURCE.test(value) ? value : undefined;
}

/** The work id and canonical link of a platform page link ("" and null when none). */
export function page_work_link(url: URL, platform: string): { workId: string; canonical: string | null } {
  if (platform === "douyin") {
    const pathId = DOUYIN_WORK_PATH.exec(url.pathname)?.[1] ?? "";
    const modal = url.searchParams.get("modal_id");
    const workId = modal !== null && /^\d+$/.test(modal) ? modal : pathId;
    const canonical = pathId !== "" && pathId === workId ? url.origin + url.pathname : null;
    return { workId, canonical };
  }
  const workId = OTHER_WORK_PATH.exec(url.pathname)?.[1] ?? "";
  if (workId === "") return { workId, canonical: null };
  const canonical = new URL(url.origin + url.pathname);
  if (platform === "xiaohongshu") {
    const token = valid_xsec_token(url.searchParams.get("xsec_token"));
    if (token !== undefined) {
      canonical.searchParams.set("xsec_token", token);
      const source = valid_xsec_source(url.searchParams.get("xsec_source"));
      if (source !== undefined) canonical.searchParams.set("xsec_source", source);
    }
  }
  return { workId, canonical: canonical.href };
}

// ---------------------------------------------------------------- media

const WALK_KEYS = [
  "url", "url_list", "master_url", "masterUrl", "backup_urls", "backupUrls", "play_addr", "stream_url", "streamUrl",
  "url_default", "urlDefault", "url_pre", "info_list", "infoList", "urlPre", "h264", "h265", "av1",
];
const MAX_MEDIA_DEPTH = 8;
const BITRATE_KEYS = ["bit_rate", "video_bitrate", "avg_bitrate"];
const CODEC_KEYS = ["video_codec", "vcodec", "codec"];

type MediaMeta = Omit<MediaCandidate, "index" | "url">;

/**
 * Media links already read in one normalisation: the same link text recurs in
 * several lists of an item (play, download and bit-rate lists), and parsing
 * long signed links is most of the work.
 */
export type MediaLinkCache = Map<string, string | null>;

// An https link that the URL parser gives back unchanged: lower-case host
// labels (no IDNA "xn--" form, no "--", a last label starting with a letter, so
// never an IPv4 form), no port or credentials, a path without dot segments and
// an optional non-empty query, all in characters that no part of a link
// percent-encodes. Signed media links almost always have this form; every
// other text goes through the parser.
// Characters of a path or query that no engine changes: letters, digits and
// -._~!$&()*+,;=:@%/? (no quote, apostrophe, caret, backtick, braces, bar,
// brackets, backslash, "#", spaces, controls or non-ASCII).
const LINK_CHARACTERS = new Uint8Array(128);
for (const c of "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&()*+,;=:@%/?") {
  LINK_CHARACTERS[c.charCodeAt(0)] = 1;
}

function is_plain_https_link(text: string): boolean {
  const n = text.length;
  if (!text.startsWith("https://")) return false;
  let i = 8;
  let label = 8;
  for (; i < n; i++) {
    const c = text.charCodeAt(i);
    if (c === 0x2f) break;
    if (c === 0x2e || c === 0x2d) {
      // A label neither starts nor ends with "." or "-", and holds no "--".
      if (i === label || text.charCodeAt(i - 1) === 0x2d) return false;
      if (c === 0x2e) {
        if (i - label > 63) return false;
        label = i + 1;
      }
    } else if (!((c >= 0x61 && c <= 0x7a) || (c >= 0x30 && c <= 0x39))) {
      return false;
    }
  }
  if (i === n || i === label || i - label > 63 || text.charCodeAt(i - 1) === 0x2d) return false;
  const first = text.charCodeAt(label);
  if (first < 0x61 || first > 0x7a) return false;
  let query = false;
  for (; i < n; i++) {
    const c = text.charCodeAt(i);
    if (c >= 128 || LINK_CHARACTERS[c] === 0) return false;
    if (query) continue;
    if (c === 0x2f) {
      // No dot segment: "/." or "/%2e".
      const next = text.charCodeAt(i + 1);
      if (next === 0x2e || (next === 0x25 && text.charCodeAt(i + 2) === 0x32 && (text.charCodeAt(i + 3) | 0x20) === 0x65)) return false;
    } else if (c === 0x3f) {
      if (i === n - 1) return false;
      query = true;
    }
  }
  return true;
}

function media_link(text: string, cache?: MediaLinkCache): string | null {
  if (is_plain_https_link(text)) return text;
  let href = cache?.get(text);
  if (href === undefined) {
    href = capture_url(text)?.href ?? null;
    cache?.set(text, href);
  }
  return href;
}

/** One walk of `collect_media_candidates`: what it found, and the links seen per index. */
interface MediaWalk {
  found: MediaCandidate[];
  /** Made once a walk has found many links; until then `found` is searched. */
  seen: Map<number, Set<string>> | null;
  cache: MediaLinkCache | undefined;
}

// Links are long and a walk finds few of them: comparing with the few found
// so far is cheaper than hashing every link.
const LINEAR_SEEN_LIMIT = 16;

function seen_at(seen: Map<number, Set<string>>, index: number): Set<string> {
  let urls = seen.get(index);
  if (urls === undefined) seen.set(index, (urls = new Set()));
  return urls;
}

/** Whether a link is new at its index; a new link counts as seen from now on. */
function first_sighting(walk: MediaWalk, index: number, url: string): boolean {
  const found = walk.found;
  if (walk.seen === null) {
    if (found.length < LINEAR_SEEN_LIMIT) {
      for (let i = 0; i < found.length; i++) {
        if (found[i].url === url && found[i].index === index) return false;
      }
      return true;
    }
    walk.seen = new Map();
    for (const candidate of found) seen_at(walk.seen, candidate.index).add(candidate.url);
  }
  const urls = seen_at(walk.seen, index);
  if (urls.has(url)) return false;
  urls.add(url);
  return true;
}

function media_bitrate(node: Record<string, unknown>): number | undefined {
  for (const key of BITRATE_KEYS) {
    const bitrate = parse_count(own(node, key));
    if (bitrate !== undefined && bitrate > 0) return bitrate;
  }
  return undefined;
}

function media_codec(node: Record<string, unknown>): MediaCandidate["codec"] | undefined {
  const is_h265 = own(node, "is_h265");
  if (is_h265 === 1 || is_h265 === true) return "h265";
  for (const key of CODEC_KEYS) {
    const named = own(node, key);
    if (named !== undefined && named !== null) return codec_name(named);
  }
  return undefined;
}

function walk_media(walk: MediaWalk, node: unknown, index: number, meta: MediaMeta, depth: number): void {
  if (depth > MAX_MEDIA_DEPTH) return;
  if (typeof node === "string") {
    const url = media_link(node, walk.cache);
    if (url === null || !first_sighting(walk, index, url)) return;
    walk.found.push({ ...meta, index, url });
  } else if (Array.isArray(node)) {
    for (let i = 0; i < node.length; i++) walk_media(walk, node[i], index, meta, depth + 1);
  } else if (is_plain_object(node)) {
    // The object's metadata is a copy of the inherited one, made only when it
    // changes; keys keep the order in which they were first set.
    let own_meta = meta;
    if (meta.width === undefined) {
      const width = parse_count(own(node, "width"));
      if (width !== undefined) own_meta = { ...own_meta, width };
    }
    if (meta.height === undefined) {
      const height = parse_count(own(node, "height"));
      if (height !== undefined) own_meta = own_meta === meta ? { ...meta, height } : ((own_meta.height = height), own_meta);
    }
    if (!meta.bitrate) {
      const bitrate = media_bitrate(node);
      if (bitrate !== undefined) own_meta = own_meta === meta ? { ...meta, bitrate } : ((own_meta.bitrate = bitrate), own_meta);
    }
    const codec = media_codec(node);
    if (codec !== undefined) own_meta = own_meta === meta ? { ...meta, codec } : ((own_meta.codec = codec), own_meta);
    for (const key of WALK_KEYS) {
      if (Object.prototype.hasOwnProperty.call(node, key)) walk_media(walk, node[key], index, own_meta, depth + 1);
    }
  }
}

/** Every media link in a value of any shape, with the size, bit rate and codec found beside it. */
export function collect_media_candidates(
  value: unknown,
  by_position: boolean,
  codec_hint?: MediaCandidate["codec"],
  cache?: MediaLinkCache,
): MediaCandidate[] {
  const walk: MediaWalk = { found: [], seen: null, cache };
  walk_media_top(walk, value, by_position, codec_hint);
  return walk.found;
}

function walk_media_top(walk: MediaWalk, value: unknown, by_position: boolean, codec_hint: MediaCandidate["codec"] | undefined): void {
  const meta: MediaMeta = codec_hint ? { codec: codec_hint } : {};
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) walk_media(walk, value[i], by_position ? i : 0, meta, 0);
  } else {
    walk_media(walk, value, 0, meta, 0);
  }
}

const ORIGIN_VIDEO_KEY_PATHS = [
  "note.video.consumer.originVideoKey", "video.consumer.originVideoKey", "note_card.video.consumer.originVideoKey",
  "note.video.consumer.origin_video_key", "video.consumer.origin_video_key", "note_card.video.consumer.origin_video_key",
];
const ORIGIN_VIDEO_KEY = /^[A-Za-z0-9][A-Za-z0-9/._-]{3,255}$/;

function path_codec_hint(path: string): MediaCandidate["codec"] | undefined {
  if (path.endsWith(".h264")) return "h264";
  if (path.endsWith(".h265")) return "h265";
  if (path.endsWith(".av1")) return "av1";
  if (path.includes("play_addr_h264")) return "h264";
  if (path.includes("play_addr_265")) return "h265";
  return undefined;
}

// Sound files by their address: a picture post's background music sits
// where a video's address would be (an .mp3 in Douyin's music store).
const AUDIO_FILE = /\.(?:mp3|m4a|aac|wav|flac|ogg|oga|opus|amr|wma)$/i;
const MUSIC_STORE_SEGMENT = "/ies-music/";

/** Whether a normalised media link addresses a sound file rather than a video. */
export function is_audio_link(href: string): boolean {
  const path_start = href.indexOf("/", href.indexOf("//") + 2);
  if (path_start < 0) return false;
  let path_end = href.length;
  for (const mark of ["?", "#"]) {
    const at = href.indexOf(mark, path_start);
    if (at >= 0 && at < path_end) path_end = at;
  }
  const path = href.slice(path_start, path_end);
  return AUDIO_FILE.test(path) || path.includes(MUSIC_STORE_SEGMENT);
}

function without_audio(candidates: MediaCandidate[]): MediaCandidate[] {
  return candidates.some((candidate) => is_audio_link(candidate.url))
    ? candidates.filter((candidate) => !is_audio_link(candidate.url))
    : candidates;
}

/**
 * The video candidates of an intercepted item, along the rules' paths, then
 * the origin-video key. Sound files are never video candidates.
 */
export function l1_video_candidates(item: unknown, video_paths: readonly string[], cache?: MediaLinkCache): MediaCandidate[] {
  // All candidates have index 0: one walk over every path drops a link found before.
  const walk: MediaWalk = { found: [], seen: null, cache };
  for (const path of video_paths) {
    const value = read_path(item, path);
    if (value !== undefined) walk_media_top(walk, value, false, path_codec_hint(path));
  }
  const videos = without_audio(walk.found);
  if (videos.length > 0) return videos;
  const key = text_of(first_present(item, ORIGIN_VIDEO_KEY_PATHS)).replace(/^\/+/, "");
  if (!ORIGIN_VIDEO_KEY.test(key) || key.includes("..")) return [];
  const url = capture_url(`${XIAOHONGSHU_VIDEO_ORIGIN}/${key}`);
  return url === undefined ? [] : [{ index: 0, url: url.href }];
}

const PICTURE_NOTE_TYPES = new Set(["image_note", "normal", "image"]);

/**
 * How an item's own marks settle picture note or video before its media
 * links are weighed: "picture" when the platform marks it a picture post,
 * "pictures_win" when found pictures outweigh a found video address (Douyin
 * puts a picture post's music where a video's address would be), else
 * "links" (a picture note only when pictures and no video were found).
 */
export type PictureNoteHint = "picture" | "pictures_win" | "links";

/** Pictures and videos of an item, and whether it is a picture note. */
export function choose_media(
  fields: Fields,
  videos?: MediaCandidate[],
  cache?: MediaLinkCache,
  hint: PictureNoteHint = "links",
): { pictures: MediaCandidate[]; videos: MediaCandidate[]; is_picture_note: boolean } {
  const pictures = collect_media_candidates(fields.imageCandidates, true, undefined, cache);
  const chosen_videos = videos ?? without_audio(collect_media_candidates(fields.videoCandidates, false, undefined, cache));
  const type = text_of(fields.contentType);
  const is_picture_note =
    PICTURE_NOTE_TYPES.has(type) ||
    (type !== "video" &&
      (hint === "picture" || (pictures.length > 0 && (chosen_videos.length === 0 || hint === "pictures_win"))));
  return { pictures, videos: chosen_videos, is_picture_note };
}

// Douyin's item type of a picture post (its `images` carry the pictures and
// its `video` the background music).
const DOUYIN_PICTURE_POST_TYPE = 68;
const DOUYIN_ITEM_TYPE_PATHS = ["aweme_type", "aweme_info.aweme_type", "aweme.aweme_type"];

/** How a Douyin item's own marks weigh pictures against a video address. */
function douyin_picture_hint(item: unknown): PictureNoteHint {
  return first_present(item, DOUYIN_ITEM_TYPE_PATHS) === DOUYIN_PICTURE_POST_TYPE ? "picture" : "pictures_win";
}

// ---------------------------------------------------------------- page markup

function string_list(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
}

function first_match(card: Element, selectors: readonly string[]): Element | null {
  for (const selector of selectors) {
    const found = card.querySelector(selector);
    if (found !== null) return found;
  }
  return null;
}

/** Parses captured markup into an inert document. */
export function parse_capture_html(html: string): Document {
  return new DOMParser().parseFromString(html, "text/html");
}

/** The work cards of a parsed page, as the rules' selectors find them. */
export function dom_cards(root: ParentNode, fallback: unknown): DomCard[] {
  const card_selectors = string_list(own(fallback, "cardSelectors"));
  const link_selectors = string_list(own(fallback, "linkSelectors"));
  const title_selectors = string_list(own(fallback, "titleSelectors"));
  const image_selectors = string_list(own(fallback, "imageSelectors"));
  if (card_selectors.length === 0) return [];
  const cards: DomCard[] = [];
  for (const card of Array.from(root.querySelectorAll(card_selectors.join(", ")))) {
    const link = first_match(card, link_selectors);
    const title_element = first_match(card, title_selectors);
    const image = first_match(card, image_selectors);
    let title = "";
    if (title_element !== null) {
      title =
        (title_element.textContent ?? "").trim() ||
        title_element.getAttribute("alt") ||
        title_element.getAttribute("title") ||
        "";
    }
    cards.push({
      href: link?.getAttribute("href") ?? "",
      title,
      image: image?.getAttribute("src") ?? "",
      text: (card.textContent ?? "").trim(),
    });
  }
  return cards;
}

/** The fields of one card, or none when it has no link to a work page on the platform's hosts. */
export function dom_card_fields(card: unknown, page: URL, platform: string, hosts: readonly string[]): Fields {
  if (!is_plain_object(card)) return {};
  const link = capture_url(own(card, "href"), page);
  if (link === undefined || !hosts.includes(link.hostname)) return {};
  const work = page_work_link(link, platform);
  return {
    likes: own(card, "likes"),
    collects: own(card, "collects"),
    comments: own(card, "comments"),
    shares: own(card, "shares"),
    workId: work.workId,
    title: own(card, "title"),
    authorName: text_of(own(card, "authorName")),
    descText: own(card, "text"),
    coverUrl: capture_url(own(card, "image"), page)?.href,
    contentType: link.pathname.startsWith("/note/") ? "image_note" : undefined,
    url: work.canonical ?? undefined,
  };
}

// ---------------------------------------------------------------- normalise

interface CheckedCapture {
  platform: string;
  scene: string;
  layer: string;
  page: URL;
  rules: Record<string, unknown>;
  hosts: string[];
}

function check_capture(envelope: unknown, rules: unknown): CheckedCapture {
  const platform = own(envelope, "platform");
  const scene = own(envelope, "scene");
  const layer = own(envelope, "captureLayer");
  const platform_rules = typeof platform === "string" ? own(own(rules, "platforms"), platform) : undefined;
  const page = capture_url(own(envelope, "pageUrl"));
  const hosts = string_list(own(platform_rules, "hosts"));
  if (
    own(envelope, "protocolVersion") !== 1 ||
    typeof platform !== "string" ||
    !is_plain_object(platform_rules) ||
    own(platform_rules, "enabled") !== true ||
    page === undefined ||
    !hosts.includes(page.hostname) ||
    typeof scene !== "string" ||
    !CAPTURE_SCENES.has(scene) ||
    (layer !== L1_LAYER && layer !== L2_LAYER)
  ) {
    throw new Error(CAPTURE_REFUSED);
  }
  return { platform, scene, layer, page, rules: platform_rules, hosts };
}

function field_paths(rules: Record<string, unknown>, key: string): string[] {
  return string_list(own(own(rules, "fieldPaths"), key));
}

function item_work_id(item: unknown, work_id_paths: readonly string[]): string {
  return id_text(first_present(item, work_id_paths));
}

/** The list of works in an intercepted reply, along the rules' list paths. */
export function capture_item_list(payload: unknown, list_paths: readonly string[], work_id_paths: readonly string[]): unknown[] {
  let fallback: unknown[] | undefined;
  for (const path of list_paths) {
    const value = read_path(payload, path);
    let candidate: unknown[];
    if (Array.isArray(value)) {
      candidate = value;
    } else if (is_plain_object(value)) {
      candidate = first_present(value, work_id_paths) === undefined ? Object.values(value) : [value];
    } else {
      continue;
    }
    if (candidate.some((element) => item_work_id(element, work_id_paths) !== "")) return candidate;
    if (fallback === undefined || (fallback.length === 0 && candidate.length > 0)) fallback = candidate;
  }
  return fallback ?? [undefined];
}

const NON_WORK_MARKERS = ["cell_room", "room_data", "room_id", "banner_info", "card_unique_name", "sub_cards", "user_list"];

/** Douyin feed cells that are live rooms, banners or user lists rather than works. */
function is_douyin_non_work(item: unknown): boolean {
  if (!is_plain_object(item)) return false;
  if (own(item, "aweme_info") || own(item, "aweme") || own(item, "aweme_id")) return false;
  const type = own(item, "type");
  return (typeof type === "number" && type !== 1) || NON_WORK_MARKERS.some((key) => Boolean(own(item, key)));
}

/**
 * Xiaohongshu list cells that are not notes: search replies mix "related
 * search" and "hot search" cells (with an id of their own) among the notes.
 */
function is_xiaohongshu_non_work(item: unknown): boolean {
  if (!is_plain_object(item) || own(item, "note_card")) return false;
  const type = own(item, "model_type");
  return typeof type === "string" && type !== "" && type !== "note";
}

// Xiaohongshu gives a video's length in whole seconds here; the rules name
// the stream entries' milliseconds, and these are read only when those are
// missing.
const XIAOHONGSHU_SECONDS_PATHS = [
  "note.video.media.video.duration", "video.media.video.duration", "note_card.video.media.video.duration",
  "note.video.capa.duration", "video.capa.duration", "note_card.video.capa.duration",
];

function duration_ms(fields: Fields, item: unknown, platform: string, api: boolean): number | null {
  const millis = parse_count(fields.durationMs);
  if (millis !== undefined) return millis;
  if (!api || platform !== "xiaohongshu") return null;
  const seconds = parse_count(first_present(item, XIAOHONGSHU_SECONDS_PATHS));
  return seconds !== undefined && seconds <= MAX_SAFE / 1000 ? seconds * 1000 : null;
}

function tag_texts(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value.map((tag) => (is_plain_object(tag) ? text_of(own(tag, "name")) : text_of(tag))).filter((tag) => tag !== "");
}

function public_work_link(platform: string, work_id: string, picture_note: boolean): string {
  const id = encodeURIComponent(work_id);
  if (platform === "douyin") return `${DOUYIN_WEB_ORIGIN}${picture_note ? "/note/" : "/video/"}${id}`;
  if (platform === "xiaohongshu") return `${XIAOHONGSHU_WEB_ORIGIN}/explore/${id}`;
  return "";
}

/**
 * Turns a capture into asset records. Throws an Error with CAPTURE_REFUSED
 * when the capture is not from an allowed page; a card selector that the
 * selector engine rejects, or a Xiaohongshu work link that is not absolute
 * when a token must be added to it, also end the call with the parser's error.
 */
export function normalize_capture(envelope: CaptureEnvelope | unknown, rules: unknown, collection_id: string): NormalisedCapture {
  const capture = check_capture(envelope, rules);
  const { platform, scene, layer, page } = capture;
  const work_id_paths = field_paths(capture.rules, "workId");
  const raw = own(envelope, "rawPayload");
  const captured_at = own(envelope, "capturedAt");
  const timestamp = typeof captured_at === "string" ? captured_at : "";
  const page_work = page_work_link(page, platform).workId;

  let items: unknown[];
  const api = layer === L1_LAYER;
  if (api) {
    items = capture_item_list(raw, string_list(own(capture.rules, "listPaths")), work_id_paths);
    if (scene === "single" && page_work !== "" && items.some((item) => item_work_id(item, work_id_paths) !== "")) {
      items = items.filter((item) => item_work_id(item, work_id_paths) === page_work);
    }
  } else {
    const html = own(raw, "html");
    if (is_plain_object(raw) && typeof html === "string") {
      items = dom_cards(parse_capture_html(html), own(capture.rules, "l2DomFallback"));
    } else if (Array.isArray(raw)) {
      items = raw;
    } else if (Array.isArray(own(raw, "cards"))) {
      items = own(raw, "cards") as unknown[];
    } else {
      items = [undefined];
    }
  }

  const page_token = scene === "single" ? valid_xsec_token(page.searchParams.get("xsec_token")) : undefined;
  const page_source =
    valid_xsec_token(page.searchParams.get("xsec_token")) !== undefined
      ? valid_xsec_source(page.searchParams.get("xsec_source"))
      : undefined;

  const paths = Object.fromEntries(FIELD_KEYS.map((key) => [key, field_paths(capture.rules, key)])) as Record<FieldKey, string[]>;
  const links: MediaLinkCache = new Map();
  let empty = 0;
  let skipped = 0;
  const seen = new Set<string>();
  const assets: AssetDocument[] = [];
  for (const item of items) {
    if (api && ((platform === "douyin" && is_douyin_non_work(item)) || (platform === "xiaohongshu" && is_xiaohongshu_non_work(item)))) {
      skipped += 1;
      continue;
    }
    const fields: Fields = {};
    if (api) {
      for (const key of FIELD_KEYS) fields[key] = first_present(item, paths[key]);
    } else {
      Object.assign(fields, dom_card_fields(item, page, platform, capture.hosts));
    }
    const work_id = id_text(fields.workId);
    const description = clean_topic_text(fields.descText);
    const title = clean_topic_text(fields.title) || description;
    if (work_id === "" || title === "") empty += 1;
    if (work_id === "" || seen.has(work_id)) continue;
    seen.add(work_id);

    const media = choose_media(
      fields,
      api ? l1_video_candidates(item, paths.videoCandidates, links) : undefined,
      links,
      api && platform === "douyin" ? douyin_picture_hint(item) : "links",
    );
    let url = text_of(fields.url) || public_work_link(platform, work_id, media.is_picture_note);
    if (platform === "xiaohongshu" && !url.includes("xsec_token=")) {
      const own_page = page_work !== "" && work_id === page_work;
      const token = valid_xsec_token(text_of(fields.xsecToken)) ?? (own_page ? page_token : undefined);
      if (token !== undefined) {
        const link = new URL(url);
        link.searchParams.set("xsec_token", token);
        if (own_page && page_source !== undefined) link.searchParams.set("xsec_source", page_source);
        url = link.href;
      }
    }

    const cover_candidates: MediaCandidate[] = [];
    if (api) {
      for (const path of paths.coverUrl) {
        cover_candidates.push(...collect_media_candidates(read_path(item, path), false, undefined, links));
      }
    } else if (typeof fields.coverUrl === "string") {
      cover_candidates.push({ index: 0, url: fields.coverUrl });
    }
    cover_candidates.push(...media.pictures);
    const cover = cover_candidates.find((candidate) => candidate.url.startsWith("https:"));

    assets.push({
      id: random_uuid(),
      collectionId: collection_id,
      platform,
      workId: work_id,
      isPublicWork: true,
      contentType: media.is_picture_note ? "image_note" : "video",
      sourceScene: scene,
      captureLayer: layer,
      url,
      authorId: id_text(fields.authorId) || null,
      authorName: text_of(fields.authorName) || null,
      title,
      descText: description,
      tags: tag_texts(fields.tags),
      coverUrl: cover?.url ?? null,
      publishedAt: capture_time(fields.publishedAt),
      durationMs: duration_ms(fields, item, platform, api),
      metrics: capture_metrics(fields),
      mediaCandidates: media.is_picture_note ? media.pictures : media.videos,
      contentHash: null,
      mediaLocalPath: null,
      audioLocalPath: null,
      status: "queued",
      errorCode: null,
      errorMessage: null,
      createdAt: timestamp,
      updatedAt: timestamp,
    });
  }
  const total = items.length - skipped;
  return { assets, total, emptyRate: total > 0 ? empty / total : 0 };
}

// ---------------------------------------------------------------- comments

const MAX_DOM_COMMENTS = 50;

/**
 * The comments a capture carries. `recognized` is true for a pure comment
 * list (it carries no works). Never throws.
 */
export function extract_capture_comments(envelope: CaptureEnvelope | unknown): CaptureComments {
  const none: CaptureComments = { recognized: false, comments: [] };
  try {
    return read_comments(envelope) ?? none;
  } catch {
    return none;
  }
}

function read_comments(envelope: unknown): CaptureComments | undefined {
  const raw = own(envelope, "rawPayload");
  if (!is_plain_object(raw)) return undefined;
  const platform = own(envelope, "platform");
  const page = capture_url(own(envelope, "pageUrl"));
  const page_work = page !== undefined ? page_work_link(page, typeof platform === "string" ? platform : "").workId : "";
  const seen = new Set<string>();
  const comments: CapturedComment[] = [];
  const layer = own(envelope, "captureLayer");

  if (layer === L2_LAYER) {
    const list = own(raw, "domComments");
    if (!Array.isArray(list)) return undefined;
    for (const element of list.slice(0, MAX_DOM_COMMENTS)) {
      if (!is_plain_object(element)) continue;
      const id = id_text(own(element, "id"));
      const content = clean_topic_text(own(element, "content"));
      const work_id = id_text(own(element, "workId")) || page_work;
      if (id === "" || content === "" || work_id === "" || seen.has(id)) continue;
      seen.add(id);
      comments.push({
        id,
        workId: work_id,
        authorName: text_of(own(element, "authorName")) || ANONYMOUS_AUTHOR,
        content,
        likes: parse_count(own(element, "likes")) ?? 0,
        createdAt: capture_time(own(element, "createdAt")),
      });
    }
    return { recognized: true, comments };
  }
  if (layer !== L1_LAYER) return undefined;

  // Depth-first in document order, with an explicit stack: replies may nest
  // arbitrarily deep in outside input.
  const walk = (elements: readonly unknown[], inherited: string): void => {
    const stack: [unknown, string][] = [];
    for (let i = elements.length - 1; i >= 0; i--) stack.push([elements[i], inherited]);
    while (stack.length > 0) {
      const [element, parent_work] = stack.pop()!;
      if (!is_plain_object(element)) continue;
      const id = id_text(own(element, "id")) || id_text(own(element, "cid"));
      const content = clean_topic_text(own(element, "content")) || clean_topic_text(own(element, "text"));
      const work_id = id_text(first_member(element, ["note_id", "noteId", "aweme_id", "awemeId"])) || parent_work || page_work;
      if (id === "" || content === "" || work_id === "" || seen.has(id)) continue;
      seen.add(id);
      const author = ["user_info", "userInfo", "user"].map((key) => own(element, key)).find(is_plain_object);
      comments.push({
        id,
        workId: work_id,
        authorName: text_of(own(author, "nickname")) || text_of(own(author, "nick_name")) || ANONYMOUS_AUTHOR,
        content,
        likes: parse_count(first_member(element, ["like_count", "likeCount", "digg_count"])) ?? 0,
        createdAt: capture_time(first_member(element, ["create_time", "createTime"])),
      });
      const replies = first_member(element, ["sub_comments", "subComments", "reply_comment"]);
      if (Array.isArray(replies)) {
        for (let i = replies.length - 1; i >= 0; i--) stack.push([replies[i], work_id]);
      }
    }
  };

  const top = own(raw, "comments");
  if (Array.isArray(top) || (top === null && Object.prototype.hasOwnProperty.call(raw, "comments"))) {
    walk(Array.isArray(top) ? top : [], "");
    return { recognized: true, comments };
  }
  const data = own(raw, "data");
  if (is_plain_object(data) && Object.prototype.hasOwnProperty.call(data, "comments")) {
    const list = own(data, "comments");
    if (Array.isArray(list) || list === null) {
      walk(Array.isArray(list) ? list : [], id_text(own(data, "note_id")) || id_text(own(data, "noteId")));
      return { recognized: true, comments };
    }
  }
  const detail_map = own(own(raw, "note"), "noteDetailMap");
  if (is_plain_object(own(raw, "note")) && is_plain_object(detail_map)) {
    for (const key of Object.keys(detail_map)) {
      const list = own(own(own(detail_map, key), "comments"), "list");
      if (Array.isArray(list)) walk(list, key);
    }
    return { recognized: false, comments };
  }
  return undefined;
}
