// The back end's contract as the page sees it: the documents that cross the
// command channel and, in `OpTable`, every operation's arguments and reply.
// `call_op` is typed by `OpTable`, so a misspelt operation or member fails
// the type check instead of failing at run time with "Unknown desktop command".
//
// Members that the back end may leave out, or that older libraries lack, are
// optional here; every reader of them supplies its own default.

export type Platform = "douyin" | "xiaohongshu" | "wechat_channels" | "local" | "bilibili" | (string & {});
export type ContentType = "video" | "audio" | "image_note" | (string & {});
export type CaptureLayer = "L1_PASSIVE_INTERCEPT" | "L2_DOM_FALLBACK" | "L3_LOCAL_IMPORT" | (string & {});
export type CreatorPlatform = "douyin" | "xiaohongshu" | "wechat_channels";

export interface MediaCandidate {
  index: number;
  url: string;
  width?: number;
  height?: number;
  bitrate?: number;
  codec?: string;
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
  /** Only on the way in (`applyCapture`, `save_asset`): names a new collection. */
  collectionName?: string;
  platform: Platform;
  workId: string;
  isPublicWork: boolean;
  contentType: ContentType;
  sourceScene: string;
  captureLayer: CaptureLayer;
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

export type VersionKind = "machine_raw" | "ai_polished" | "manual_edit";

export interface TranscriptVersion {
  id: string;
  assetId: string;
  versionNo: number;
  parentVersionId: string | null;
  kind: VersionKind | (string & {});
  engineName: string;
  fullText: string;
  createdAt: string;
  segments: TranscriptSegment[];
}

export interface OcrBlock {
  frameIndex: number;
  timestampMs: number | null;
  imagePath: string;
  text: string;
}

export interface DetailComment {
  id: string;
  authorName: string;
  content: string;
  likes: number;
  createdAt: string | null;
}

export type AnalysisKind = "breakdown" | "rewrite" | "comment_cluster" | "chapters";

export interface Analysis {
  id: string;
  kind: AnalysisKind | (string & {});
  content: string;
}

export interface AssetDetail {
  versions: TranscriptVersion[];
  ocr: OcrBlock[];
  comments: DetailComment[];
  analyses: Analysis[];
}

export type JobType = "media_fetch" | "audio_extract" | "asr_cloud" | "ocr_cloud" | "ai_polish" | "ai_breakdown";
export type JobStatus = "queued" | "running" | "completed" | "failed" | "cancelled";

export interface JobDocument {
  id: string;
  assetId: string;
  type: JobType | (string & {});
  key: string;
  status: JobStatus | (string & {});
  /** Whatever the cloud job runner stored; `{}` when nothing was. */
  checkpoint: unknown;
  /** In the reply of `job` only: how often `lastError` came in a row. */
  attempts?: number;
  /** In the reply of `job` only: the error of the last failure recorded. */
  lastError?: string | null;
}

export interface SearchHit {
  assetId: string;
  title: string;
  text: string;
  startMs: number;
}

export interface PlatformCaptureRules {
  enabled: boolean;
  minDesktopVersion?: string;
  hosts?: string[];
  mediaHosts?: string[];
  l1InterceptUrlPatterns?: string[];
  listPaths?: string[];
  fieldPaths?: Record<string, string[]>;
  l2DomFallback?: {
    cardSelectors?: string[];
    linkSelectors?: string[];
    titleSelectors?: string[];
    imageSelectors?: string[];
  };
  safetyLimits?: {
    scrollDelayMsMin?: number;
    scrollDelayMsMax?: number;
    maxConsecutiveErrors?: number;
    captchaKeywords?: string[];
  };
}

export interface CaptureRulePackage {
  schemaVersion?: number;
  ruleVersion: string;
  publishedAt?: string;
  platforms?: Record<string, PlatformCaptureRules>;
}

export interface SignedEnvelope {
  keyId: string;
  payloadBase64: string;
  signature: string;
}

export interface FeishuConfigView {
  mode: "cli" | "https" | (string & {});
  baseToken: string;
  assetTableId: string;
  commentTableId: string;
  appId: string;
  hasSecret: boolean;
  /** The secret is stored, but its key is in a locked keyring. */
  secretLocked?: boolean;
  autoSync: boolean;
  cliAvailable: boolean;
}

export interface Collection {
  id: string;
  name: string;
}

export interface GlossaryEntry {
  wrong: string | null;
  right: string;
}

export interface CreatorAccount {
  id: string;
  platform: CreatorPlatform | (string & {});
  nickname: string;
  /** May be empty. */
  handle: string;
  /** The public avatar link as sent; null when none was sent. */
  avatarUrl: string | null;
  updatedAt: string;
}

export type PublishType = "video" | "image";
export type DraftStatus = "ready" | "published";

export interface PublishDraft {
  id: string;
  assetId: string | null;
  platform: CreatorPlatform | (string & {});
  publishType: PublishType;
  title: string;
  body: string;
  tags: string[];
  aiDeclared: boolean;
  status: DraftStatus;
  createdAt: string;
  updatedAt: string;
}

/** A raw capture as the browser extension posted it; the normaliser reads it. */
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

export interface PendingCapture {
  id: string;
  envelope: CaptureEnvelope;
}

export interface PersonaProfile {
  name: string;
  product?: string;
  audience?: string;
  tone?: string;
  taboo?: string;
  [member: string]: unknown;
}

export interface BrandPersona {
  id: string;
  profile: PersonaProfile;
}

export interface SnapshotSettings {
  cache: string | null;
  autoDelete: boolean;
  hotFolder?: string | null;
}

export interface WorkspaceSnapshot {
  assets: AssetDocument[];
  rules: CaptureRulePackage;
  port: number;
  appVersion?: string;
  settings: SnapshotSettings;
  feishu?: FeishuConfigView;
  collections: Collection[];
  glossary: GlossaryEntry[];
  creatorAccounts?: CreatorAccount[];
  publishDrafts: PublishDraft[];
  pairings: string[];
  captures?: PendingCapture[];
  personas?: BrandPersona[];
  jobs: JobDocument[];
}

/**
 * Where the works of a `snapshot` reply that carries only what changed go:
 * the reply names (`base`) the tag of the snapshot the page holds; its
 * `assets` are the works that changed or were added, at the indices `at`
 * (ascending) of the whole list of `count` works; `removed` are the ids of
 * works gone since. `from`, when sent, are the indices (ascending) in the
 * held list of the works it drops (the removed and the sent ones it holds).
 */
export interface SnapshotDelta {
  base: string;
  count: number;
  at: number[];
  from?: number[];
  removed: string[];
}

/** A `snapshot` reply asked for with `since`: every member as always, `assets` only what changed. */
export type SnapshotChanges = WorkspaceSnapshot & { delta: SnapshotDelta };

export interface CapturedComment {
  id: string;
  workId: string;
  content: string;
  authorName?: string;
  likes?: number;
  createdAt?: string;
}

export interface SaveVersionSegment {
  seq: number;
  startMs: number;
  endMs: number;
  speaker?: string;
  text: string;
}

export interface SaveVersionOcr {
  frameIndex: number;
  timestampMs?: number;
  imagePath?: string;
  text: string;
}

/** One record of the Feishu sync; built by the Feishu records engine. */
export interface FeishuSyncItem {
  syncKey: string;
  assetFields: Record<string, unknown>;
  comments?: { syncKey: string; fields: Record<string, unknown> }[];
}

export interface FeishuSyncReply {
  created: number;
  updated: number;
  comments: number;
  mode: "cli" | "https" | (string & {});
}

export interface FeishuCliStatus {
  installed: boolean;
  brand: string;
  userReady: boolean;
  botReady: boolean;
  userName: string;
}

export interface FeishuResolvedUrl {
  baseToken: string;
  tableId: string;
  assetTableId: string;
  commentTableId: string;
  compatible: boolean;
  tableNames: string[];
}

export interface UpdateInfo {
  currentVersion: string;
  latestVersion: string;
  hasUpdate: boolean;
  /** Null when the release has no link or its link was refused. */
  downloadUrl: string | null;
  notes: string;
}

export interface DraftArgs {
  platform: string;
  title: string;
  body: string;
  tags: string[];
  aiDeclared: boolean;
  id?: string;
  assetId?: string;
  status?: DraftStatus;
  publishType?: PublishType;
}

type NoArgs = Record<never, never>;

/** Every operation of the back end: its arguments and its reply. */
export interface OpTable {
  snapshot: { args: NoArgs; reply: WorkspaceSnapshot };
  detail: { args: { assetId: string }; reply: AssetDetail };
  search: { args: { query: string }; reply: SearchHit[] };
  import: { args: NoArgs; reply: AssetDocument | null };
  deleteAsset: { args: { assetId: string }; reply: null };
  applyCapture: {
    args: {
      id: string;
      ruleVersion: string;
      emptyRate: number;
      total: number;
      assets: AssetDocument[];
      comments?: CapturedComment[];
    };
    reply: { retry: boolean };
  };
  job: {
    /** `error`: the failure that ended this run of the job (counted in `attempts`). */
    args: { key: string; assetId: string; type: JobType; status: JobStatus; checkpoint?: unknown; error?: string };
    reply: JobDocument;
  };
  saveVersion: {
    args: {
      assetId: string;
      kind: VersionKind;
      engineName: string;
      fullText: string;
      segments: SaveVersionSegment[];
      ocr?: SaveVersionOcr[];
      parentVersionId?: string;
      jobKey?: string;
    };
    reply: AssetDetail;
  };
  glossary: { args: { wrong: string; right: string }; reply: null };
  saveAnalysis: { args: { assetId: string; kind: AnalysisKind; content: string }; reply: null };
  savePersona: { args: { id?: string; persona: PersonaProfile }; reply: string };
  deletePersona: { args: { id: string }; reply: null };
  acceptRules: { args: { envelope: unknown }; reply: CaptureRulePackage };
  pair: { args: { extensionId: string }; reply: string };
  media: {
    args: { assetId: string; kind: "audio" | "frames" };
    reply: { paths: string[]; timestampsMs?: number[] };
  };
  ensureOriginal: { args: { assetId: string }; reply: AssetDocument };
  cacheCover: { args: { assetId: string }; reply: string };
  removeOriginal: { args: { assetId: string; force?: boolean }; reply: null };
  revealOriginal: { args: { assetId: string; index?: number }; reply: string };
  saveOriginal: { args: { assetId: string; index?: number; filename?: string }; reply: string | null };
  saveExport: { args: { filename?: string; base64: string }; reply: string | null };
  openOriginalPage: { args: { assetId: string }; reply: null };
  openCreatorProfile: { args: { platform: string; authorId: string }; reply: null };
  cachePick: { args: NoArgs; reply: string };
  openCache: { args: NoArgs; reply: null };
  autoDelete: { args: { enabled: boolean }; reply: null };
  hotFolderPick: { args: NoArgs; reply: { hotFolder: string; imported: number } | null };
  hotFolderScan: { args: NoArgs; reply: { imported: number } };
  openHotFolder: { args: NoArgs; reply: null };
  hotFolderClear: { args: NoArgs; reply: null };
  openBundledExtension: { args: NoArgs; reply: null };
  syncFeishu: { args: { items: FeishuSyncItem[] }; reply: FeishuSyncReply };
  saveFeishuConfig: {
    args: {
      mode: string;
      baseToken: string;
      assetTableId: string;
      commentTableId?: string;
      appId?: string;
      appSecret?: string;
      clearSecret?: boolean;
      autoSync?: boolean;
    };
    reply: FeishuConfigView;
  };
  feishuCliStatus: { args: NoArgs; reply: FeishuCliStatus };
  feishuCliLoginStart: { args: NoArgs; reply: { started: boolean; url: string; userCode: string } };
  feishuCliLoginFinish: { args: NoArgs; reply: { authorized: boolean; status: FeishuCliStatus } };
  feishuCliResolveUrl: { args: { url: string }; reply: FeishuResolvedUrl };
  feishuCliBootstrap: {
    args: { baseToken?: string };
    reply: { summary: FeishuConfigView; baseUrl: string; warning: string | null };
  };
  unlockFeishuSecret: { args: NoArgs; reply: null };
  savePublishDraft: { args: DraftArgs; reply: PublishDraft };
  prepareCreatorDraft: { args: DraftArgs & { revealMedia: boolean }; reply: { revealed: boolean } };
  markPublishDraftStatus: { args: { id: string; status: DraftStatus }; reply: null };
  deletePublishDraft: { args: { id: string }; reply: null };
  unbindCreatorAccount: { args: { id: string }; reply: null };
  openCreatorCenter: { args: { platform: string }; reply: null };
  saveJianyingDraft: {
    args: {
      folderName: string;
      contentJson: string;
      metaJson: string;
      assetId?: string;
      reportMedia?: boolean;
    };
    reply: string | { path: string; hasVideo: boolean } | null;
  };
  checkUpdate: { args: NoArgs; reply: UpdateInfo };
  openUpdateUrl: { args: { url: string }; reply: null };
}

export type OpName = keyof OpTable;
export type OpArgs<K extends OpName> = OpTable[K]["args"];
export type OpReply<K extends OpName> = OpTable[K]["reply"];

/** The operations in the back end's table, in its order. */
export const OP_NAMES: readonly OpName[] = [
  "snapshot", "detail", "search", "import", "deleteAsset", "applyCapture", "job", "saveVersion", "glossary",
  "saveAnalysis", "savePersona", "deletePersona", "acceptRules", "pair", "media", "ensureOriginal", "cacheCover",
  "removeOriginal", "revealOriginal", "saveOriginal", "saveExport", "openOriginalPage", "openCreatorProfile",
  "cachePick", "openCache", "autoDelete", "hotFolderPick", "hotFolderScan", "openHotFolder", "hotFolderClear",
  "openBundledExtension", "syncFeishu", "saveFeishuConfig", "feishuCliStatus", "feishuCliLoginStart",
  "feishuCliLoginFinish", "feishuCliResolveUrl", "feishuCliBootstrap", "unlockFeishuSecret", "savePublishDraft",
  "prepareCreatorDraft", "markPublishDraftStatus", "deletePublishDraft", "unbindCreatorAccount", "openCreatorCenter",
  "saveJianyingDraft", "checkUpdate", "openUpdateUrl",
];

/** The page's bridge object, defined by the window before the page runs. */
/** A reply of `invokeTagged`: `unchanged` when it is the text `tag` named (no value is sent). */
export interface TaggedReply {
  tag: string;
  unchanged: boolean;
  value: unknown;
}

export interface VantrelIpc {
  invoke(command: string, payload?: unknown): Promise<unknown>;
  /** As `invoke`, but a JSON reply whose text is the one `tag` names is not sent again. */
  invokeTagged?(command: string, payload: unknown, tag: string): Promise<TaggedReply>;
  assetUrl(path: string): string;
  /** The control plane this window talks to (a test window's loopback stand-in). */
  controlPlaneBase?: string;
}

declare global {
  interface Window {
    __VANTREL_IPC__?: VantrelIpc;
  }
}
