// Records the engines read and produce. They follow the documents the back
// end sends and accepts (asset documents, transcript versions, details); the
// members an engine does not read are optional here so that callers can pass
// the full documents.

export interface MediaCandidate {
  index: number;
  url: string;
  width?: number;
  height?: number;
  bitrate?: number;
  codec?: "h264" | "h265" | "av1";
}

export interface AssetMetrics {
  likes: number | null;
  comments: number | null;
  collects: number | null;
  shares: number | null;
  authorFans: number | null;
  likeToFansRatio: number | null;
  collectToLikeRatio: number | null;
}

export interface AssetDocument {
  id: string;
  collectionId: string;
  collectionName?: string;
  platform: string;
  workId: string;
  isPublicWork: boolean;
  contentType: string;
  sourceScene: string;
  captureLayer: string;
  url: string;
  authorId: string | null;
  authorName: string | null;
  title: string;
  descText: string;
  tags: unknown[];
  coverUrl: string | null;
  publishedAt: string | null;
  durationMs: number | null;
  metrics: AssetMetrics;
  originalDetached?: boolean;
  mediaCandidates: MediaCandidate[];
  contentHash: string | null;
  mediaLocalPath: string | null;
  localImages?: string[];
  capturedComments?: number;
  audioLocalPath: string | null;
  status: string;
  errorCode: string | null;
  errorMessage: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface TranscriptSegment {
  seq: number;
  startMs: number;
  endMs: number;
  speaker?: string | null;
  text: string;
}

export interface TranscriptVersion {
  id: string;
  assetId?: string;
  versionNo: number;
  parentVersionId?: string | null;
  kind: string;
  engineName: string;
  fullText: string;
  createdAt?: string;
  segments: TranscriptSegment[];
}

export interface OcrBlock {
  frameIndex: number;
  timestampMs: number | null;
  imagePath?: string;
  text: string;
}

export interface DetailComment {
  id: string;
  authorName: string;
  content: string;
  likes: number;
  createdAt: string | null;
}

export interface Analysis {
  id: string;
  kind: string;
  content: string;
}

export interface AssetDetail {
  versions: TranscriptVersion[];
  ocr: OcrBlock[];
  comments: DetailComment[];
  analyses: Analysis[];
}

/** One platform's entry of a capture-rule package, as far as the front end reads it. */
export interface PlatformCaptureRules {
  enabled?: unknown;
  hosts?: unknown;
  listPaths?: unknown;
  fieldPaths?: unknown;
  l2DomFallback?: unknown;
  [member: string]: unknown;
}

export interface CaptureRulePackage {
  platforms?: unknown;
  [member: string]: unknown;
}

/** A raw capture as the browser extension posted it; every member is outside input. */
export interface CaptureEnvelope {
  protocolVersion?: unknown;
  platform?: unknown;
  scene?: unknown;
  captureLayer?: unknown;
  pageUrl?: unknown;
  rawPayload?: unknown;
  capturedAt?: unknown;
  [member: string]: unknown;
}

/** A comment read from a capture, as `applyCapture` stores it. */
export interface CapturedComment {
  id: string;
  workId: string;
  authorName: string;
  content: string;
  likes: number;
  createdAt: string | null;
}

export const PLATFORM_LABELS: Readonly<Record<string, string>> = Object.freeze({
  douyin: "抖音",
  xiaohongshu: "小红书",
  local: "本地",
  bilibili: "哔哩哔哩",
  wechat_channels: "视频号",
});

export const MAX_SAFE = Number.MAX_SAFE_INTEGER;

/** Reads an own member only: outside JSON may name `__proto__` or `constructor`. */
export function own(value: unknown, key: string): unknown {
  if (typeof value !== "object" || value === null) return undefined;
  return Object.prototype.hasOwnProperty.call(value, key) ? (value as Record<string, unknown>)[key] : undefined;
}

export function is_plain_object(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** A new random version-4 UUID in lower case. */
export function random_uuid(): string {
  return crypto.randomUUID();
}
