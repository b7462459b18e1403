// The back end in memory, for the front end's tests. It answers the same two
// commands as the program's window (`vantrel` and `read_media`) with the
// replies and error texts of the real operations, keeps a log of every call,
// and lets a test script dialog answers, force failures and hold replies back
// to decide the order in which they arrive.
//
//   const fake = new FakeBackend();
//   fake.install();            // defines window.__VANTREL_IPC__
//   fake.addAsset({ title: "火锅探店" });
//   ... render, act ...
//   expect(fake.calls("deleteAsset")).toEqual([{ assetId: "…" }]);
//   fake.uninstall();
import type {
  AssetDocument,
  BrandPersona,
  Collection,
  CreatorAccount,
  DetailComment,
  FeishuCliStatus,
  FeishuConfigView,
  FeishuResolvedUrl,
  GlossaryEntry,
  JobDocument,
  OcrBlock,
  PendingCapture,
  PublishDraft,
  SearchHit,
  TranscriptVersion,
  UpdateInfo,
  WorkspaceSnapshot,
  CaptureRulePackage,
  Analysis,
} from "../contract";
import { is_reserved_device_name } from "../../engines/zip";

export const NO_ROW = "Query returned no rows";
export const ASSET_BUSY = "该素材仍在处理中，请等待当前任务结束";

export interface LoggedCall {
  op: string;
  args: Record<string, unknown>;
}

interface StoredComment extends DetailComment {
  platform: string;
  workId: string;
}

interface StoredFeishuConfig {
  mode: string;
  baseToken: string;
  assetTableId: string;
  commentTableId: string;
  appId: string;
  appSecret: string;
  autoSync: boolean;
}

export interface SavedFile {
  path: string;
  filename: string;
  bytes: Uint8Array;
}

type Json = Record<string, unknown>;

let uuid_counter = 0;

/** A fresh, well-formed version-4 UUID (deterministic within a run). */
export function fake_uuid(): string {
  uuid_counter += 1;
  const hex = uuid_counter.toString(16).padStart(12, "0");
  return `00000000-0000-4000-8000-${hex}`;
}

const BASE_TIME = Date.parse("2026-03-01T08:00:00.000Z");

/** An asset document with every member the back end sends; `fields` override. */
export function make_asset(fields: Partial<AssetDocument> = {}): AssetDocument {
  const id = fields.id ?? fake_uuid();
  return {
    id,
    collectionId: "douyin-single",
    platform: "douyin",
    workId: `w${id.slice(-6)}`,
    isPublicWork: true,
    contentType: "video",
    sourceScene: "single",
    captureLayer: "L1_PASSIVE_INTERCEPT",
    url: "",
    authorId: null,
    authorName: null,
    title: "",
    descText: "",
    tags: [],
    coverUrl: null,
    publishedAt: null,
    durationMs: null,
    metrics: {
      likes: null,
      comments: null,
      collects: null,
      shares: null,
      authorFans: null,
      likeToFansRatio: null,
      collectToLikeRatio: null,
    },
    originalDetached: false,
    mediaCandidates: [],
    contentHash: null,
    mediaLocalPath: null,
    localImages: [],
    capturedComments: 0,
    audioLocalPath: null,
    status: "queued",
    errorCode: null,
    errorMessage: null,
    createdAt: "2026-03-01T08:00:00+00:00",
    updatedAt: "2026-03-01T08:00:00+00:00",
    ...fields,
  };
}

export const BUILT_IN_RULE_VERSION = "builtin-2026.03.01";

const CREATOR_PLATFORMS = ["douyin", "xiaohongshu", "wechat_channels"];
const MEDIA_EXTENSIONS = ["mp4", "mov", "m4v", "mkv", "webm", "mp3", "wav", "m4a", "png", "jpeg", "jpg", "webp"];

class OpFailure {
  constructor(readonly text: string) {}
}

function fail(text: string): never {
  throw new OpFailure(text);
}

function is_object(value: unknown): value is Json {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function required_str(args: Json, key: string): string {
  const value = args[key];
  if (typeof value !== "string") fail(`Missing ${key}`);
  return value;
}

function optional_str(args: Json, key: string): string | undefined {
  const value = args[key];
  return typeof value === "string" ? value : undefined;
}

function required_bool(args: Json, key: string): boolean {
  const value = args[key];
  if (typeof value !== "boolean") fail(key);
  return value;
}

function optional_index(args: Json, key: string): number | undefined {
  const value = args[key];
  return typeof value === "number" && Number.isInteger(value) && value >= 0 ? value : undefined;
}

function valid_export_name(name: string): boolean {
  // eslint-disable-next-line no-control-regex -- control characters are what it refuses
  if (/[\u0000-\u001f\u007f-\u009f"*/:<>?\\|]/.test(name)) return false;
  if (name === "." || name === ".." || name.startsWith(".") || name.endsWith(" ") || name.endsWith(".")) return false;
  return !is_reserved_device_name(name);
}

function decode_base64(text: string): Uint8Array {
  if (!/^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/.test(text)) fail("Invalid Base64 input");
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function feishu_view(config: StoredFeishuConfig | null, cliAvailable: boolean, keyringLocked = false): FeishuConfigView {
  return {
    mode: config?.mode || "cli",
    baseToken: config?.baseToken ?? "",
    assetTableId: config?.assetTableId ?? "",
    commentTableId: config?.commentTableId ?? "",
    appId: config?.appId ?? "",
    hasSecret: Boolean(config?.appSecret),
    secretLocked: Boolean(config?.appSecret) && keyringLocked,
    autoSync: Boolean(config?.autoSync && config.baseToken && config.assetTableId),
    cliAvailable,
  };
}

function feishu_link_ok(url: string, invalid: string, foreign: string): void {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    fail(invalid);
  }
  if (parsed.protocol !== "https:") fail(invalid);
  if (!/(^|\.)(feishu\.cn|larksuite\.com|larkoffice\.com|feishu\.net)$/.test(parsed.hostname)) fail(foreign);
}

export class FakeBackend {
  assets: AssetDocument[] = [];
  versions = new Map<string, TranscriptVersion[]>();
  ocr = new Map<string, OcrBlock[]>();
  analyses = new Map<string, Analysis[]>();
  comments: StoredComment[] = [];
  jobs: JobDocument[] = [];
  /** Per job key: the failures reported in a row (the `jobs` row's attempts and last_error). */
  jobFailures = new Map<string, { attempts: number; lastError: string | null }>();
  collections: Collection[] = [];
  glossary: GlossaryEntry[] = [];
  personas: BrandPersona[] = [];
  creatorAccounts: CreatorAccount[] = [];
  publishDrafts: PublishDraft[] = [];
  pairings: string[] = [];
  captures: PendingCapture[] = [];
  rules: CaptureRulePackage = { schemaVersion: 1, ruleVersion: BUILT_IN_RULE_VERSION, publishedAt: "2026-03-01T00:00:00Z", platforms: {} };
  port = 47321;
  settings: { cache: string | null; autoDelete: boolean; hotFolder: string | null } = {
    cache: "/data/Vantrel/media",
    autoDelete: false,
    hotFolder: null,
  };
  feishuConfig: StoredFeishuConfig | null = null;
  feishuSyncLog = new Map<string, string>();
  cli: FeishuCliStatus = { installed: false, brand: "", userReady: false, botReady: false, userName: "" };
  /** The keyring holding the App Secret's key is locked; `unlockFeishuSecret` opens it unless `unlockFails` names its error. */
  keyringLocked = false;
  unlockFails: string | null = null;
  cliLoginPending = false;
  resolvedUrl: FeishuResolvedUrl = {
    baseToken: "bascnAAAAAAAAAAAAAAA",
    tableId: "",
    assetTableId: "",
    commentTableId: "",
    compatible: false,
    tableNames: [],
  };
  update: UpdateInfo = { currentVersion: "1.5.3", latestVersion: "1.5.3", hasUpdate: false, downloadUrl: null, notes: "" };
  /** Answers of the next file and folder dialogs, in order; null or none: cancelled. */
  dialogs: (string | null)[] = [];
  /** Pictures the next `media` frames call returns. */
  frames: { paths: string[]; timestampsMs: number[] } = { paths: [], timestampsMs: [] };
  /** Folders and links the program was asked to open, and files it saved. */
  opened: string[] = [];
  saved: SavedFile[] = [];
  hotFolderImports = 0;
  /** Operations that answer as not built yet. */
  unavailable = new Set<string>();
  log: LoggedCall[] = [];

  private failures = new Map<string, string>();
  private onceFailures = new Map<string, string[]>();
  private gates = new Map<string, { promise: Promise<void>; release: () => void }>();
  private onceGates = new Map<string, Promise<void>[]>();
  private clock = 0;
  private previousIpc: unknown;

  // -- set-up ---------------------------------------------------------------

  /** A time later than every earlier one, in the back end's RFC 3339 form. */
  now(): string {
    this.clock += 1;
    return new Date(BASE_TIME + this.clock * 1000).toISOString().replace("Z", "+00:00");
  }

  addAsset(fields: Partial<AssetDocument> = {}): AssetDocument {
    const stamp = this.now();
    const asset = make_asset({ createdAt: stamp, updatedAt: stamp, ...fields });
    this.assets.push(asset);
    if (!this.collections.some((c) => c.id === asset.collectionId)) {
      this.collections.push({ id: asset.collectionId, name: fields.collectionName ?? asset.collectionId });
    }
    return asset;
  }

  /** Changes an asset as a later capture or download would, moving `updatedAt`. */
  touchAsset(id: string, fields: Partial<AssetDocument> = {}): AssetDocument {
    const asset = this.asset(id);
    Object.assign(asset, fields, { updatedAt: fields.updatedAt ?? this.now() });
    return asset;
  }

  addComment(asset: AssetDocument, comment: Partial<DetailComment> = {}): void {
    this.comments.push({
      id: comment.id ?? fake_uuid(),
      authorName: comment.authorName ?? "匿名用户",
      content: comment.content ?? "",
      likes: comment.likes ?? 0,
      createdAt: comment.createdAt ?? null,
      platform: asset.platform,
      workId: asset.workId,
    });
  }

  addVersion(assetId: string, fields: Partial<TranscriptVersion> = {}): TranscriptVersion {
    const list = this.versions.get(assetId) ?? [];
    const version: TranscriptVersion = {
      id: fake_uuid(),
      assetId,
      versionNo: list.length + 1,
      parentVersionId: list.at(-1)?.id ?? null,
      kind: "machine_raw",
      engineName: "asr",
      fullText: "",
      createdAt: this.now(),
      segments: [],
      ...fields,
    };
    list.push(version);
    this.versions.set(assetId, list);
    return version;
  }

  configureFeishu(config: Partial<StoredFeishuConfig> = {}): void {
    this.feishuConfig = {
      mode: "cli",
      baseToken: "bascnAAAAAAAAAAAAAAA",
      assetTableId: "tblAAAAAAAAAAAA",
      commentTableId: "",
      appId: "",
      appSecret: "",
      autoSync: true,
      ...config,
    };
    this.cli = { ...this.cli, installed: true, brand: "feishu" };
  }

  /** Every later call of `op` fails with `text` (until `clearFailure`). */
  failWith(op: string, text: string): void {
    this.failures.set(op, text);
  }

  /** The next call of `op` fails with `text`. */
  failOnce(op: string, text: string): void {
    this.onceFailures.set(op, [...(this.onceFailures.get(op) ?? []), text]);
  }

  clearFailure(op: string): void {
    this.failures.delete(op);
  }

  /** Replies of `op` wait until the returned release is called. */
  hold(op: string): () => void {
    let release = () => {};
    const promise = new Promise<void>((resolve) => {
      release = resolve;
    });
    const gate = { promise, release: () => {} };
    gate.release = () => {
      if (this.gates.get(op) === gate) this.gates.delete(op);
      release();
    };
    this.gates.set(op, gate);
    return gate.release;
  }

  /** Only the next call of `op` waits until the returned release is called. */
  holdOnce(op: string): () => void {
    let release = () => {};
    const promise = new Promise<void>((resolve) => {
      release = resolve;
    });
    this.onceGates.set(op, [...(this.onceGates.get(op) ?? []), promise]);
    return release;
  }

  /** Arguments of every call of `op`, in order. */
  calls(op: string): Record<string, unknown>[] {
    return this.log.filter((call) => call.op === op).map((call) => call.args);
  }

  asset(id: string): AssetDocument {
    const asset = this.assets.find((a) => a.id === id);
    if (!asset) fail(NO_ROW);
    return asset;
  }

  install(): this {
    this.previousIpc = window.__VANTREL_IPC__;
    Object.defineProperty(window, "__VANTREL_IPC__", {
      value: {
        invoke: (command: string, payload?: unknown) => this.invoke(command, payload),
        assetUrl: (path: string) => `http://127.0.0.1:1/asset/${encodeURIComponent(path)}`,
      },
      configurable: true,
      writable: true,
    });
    return this;
  }

  uninstall(): void {
    if (this.previousIpc === undefined) delete window.__VANTREL_IPC__;
    else window.__VANTREL_IPC__ = this.previousIpc as typeof window.__VANTREL_IPC__;
  }

  // -- the commands -----------------------------------------------------------

  async invoke(command: string, payload?: unknown): Promise<unknown> {
    const body = is_object(payload) ? payload : {};
    if (command === "read_media") {
      const path = typeof body.path === "string" ? body.path : fail("Missing path");
      return new TextEncoder().encode(`media:${path}`).buffer;
    }
    if (command !== "vantrel") throw `Unknown command: ${command}`;
    const op = typeof body.op === "string" ? body.op : fail("invalid args `op`");
    const args = is_object(body.args) ? body.args : {};
    this.log.push({ op, args });
    // The reply is made when the call arrives; a held operation only delivers
    // it late, as a slow transport would.
    let outcome: { reply: unknown } | { failure: string };
    try {
      const once = this.onceFailures.get(op);
      if (once && once.length > 0) fail(once.shift() as string);
      const forced = this.failures.get(op);
      if (forced !== undefined) fail(forced);
      if (this.unavailable.has(op)) fail(`Operation not available yet: ${op}`);
      const reply = this.dispatch(op, args);
      outcome = { reply: reply === undefined ? null : structuredClone(reply) };
    } catch (error) {
      if (!(error instanceof OpFailure)) throw error;
      outcome = { failure: error.text };
    }
    const onceGate = this.onceGates.get(op)?.shift();
    await Promise.resolve();
    if (onceGate) await onceGate;
    const gate = this.gates.get(op);
    if (gate) await gate.promise;
    if ("failure" in outcome) throw outcome.failure;
    return outcome.reply;
  }

  snapshot(): WorkspaceSnapshot {
    const assets = [...this.assets]
      .sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0))
      .map((asset) => ({
        ...asset,
        capturedComments: this.comments.filter((c) => c.platform === asset.platform && c.workId === asset.workId).length,
      }));
    return {
      assets,
      rules: this.rules,
      port: this.port,
      appVersion: "1.5.3",
      settings: { ...this.settings },
      feishu: feishu_view(this.feishuConfig, this.cli.installed, this.keyringLocked),
      collections: [...this.collections].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0)),
      glossary: this.glossary,
      creatorAccounts: this.creatorAccounts,
      publishDrafts: [...this.publishDrafts].sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : -1)).slice(0, 200),
      pairings: this.pairings,
      captures: this.captures.slice(0, 20),
      personas: this.personas,
      jobs: this.jobs,
    };
  }

  private detail(assetId: string) {
    const asset = this.assets.find((a) => a.id === assetId);
    const comments = asset
      ? this.comments
          .map((c, order) => ({ c, order }))
          .filter(({ c }) => c.platform === asset.platform && c.workId === asset.workId)
          .sort((x, y) => y.c.likes - x.c.likes || x.order - y.order)
          .slice(0, 200)
          .map(({ c }) => ({ id: c.id, authorName: c.authorName, content: c.content, likes: c.likes, createdAt: c.createdAt }))
      : [];
    return {
      versions: this.versions.get(assetId) ?? [],
      ocr: [...(this.ocr.get(assetId) ?? [])].sort((a, b) => a.frameIndex - b.frameIndex),
      comments,
      analyses: [...(this.analyses.get(assetId) ?? [])].reverse(),
    };
  }

  private dialog(): string | null {
    return this.dialogs.length > 0 ? (this.dialogs.shift() ?? null) : null;
  }

  private cache(): string {
    return this.settings.cache ?? fail("Cache unavailable");
  }

  private search(query: string): SearchHit[] {
    if (query.trim() === "") return [];
    const needle = query.toLowerCase();
    const hits = new Map<string, SearchHit>();
    for (const asset of this.assets) {
      const lines: [string, number][] = [[`${asset.title} ${asset.descText}`, 0]];
      for (const version of this.versions.get(asset.id) ?? []) {
        for (const segment of version.segments) lines.push([segment.text, segment.startMs]);
        if (!version.segments.some((s) => s.text.includes(query))) lines.push([version.fullText, 0]);
      }
      for (const block of this.ocr.get(asset.id) ?? []) lines.push([block.text, block.timestampMs ?? 0]);
      for (const [line, startMs] of lines) {
        const chars = Array.from(line);
        const at = Array.from(line.toLowerCase().slice(0, Math.max(0, line.toLowerCase().indexOf(needle)))).length;
        if (!line.toLowerCase().includes(needle)) continue;
        const start = Math.max(0, at - 20);
        const hit = { assetId: asset.id, title: asset.title, text: chars.slice(start, start + 120).join(""), startMs };
        hits.set(JSON.stringify(hit), hit);
      }
    }
    return [...hits.entries()]
      .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
      .slice(0, 100)
      .map(([, hit]) => hit);
  }

  private saveDraft(args: Json): PublishDraft {
    const platform = required_str(args, "platform");
    if (!CREATOR_PLATFORMS.includes(platform)) fail("不支持的创作者平台");
    const publishType = optional_str(args, "publishType") ?? "video";
    if (publishType !== "video" && publishType !== "image") fail("不支持的发布形态");
    const title = required_str(args, "title");
    const body = required_str(args, "body");
    if (title.trim() === "" && body.trim() === "") fail("草稿为空");
    if (Array.from(title).length > 200 || Array.from(body).length > 10000) fail("草稿过长");
    if (!Array.isArray(args.tags)) fail("tags");
    if (args.tags.length > 30) fail("话题过多");
    const tags: string[] = [];
    for (const tag of args.tags) {
      if (typeof tag !== "string") fail("tag");
      const clean = tag.trim().replace(/^#+/, "").trim();
      if (Array.from(clean).length > 40) fail("话题过长");
      if (clean !== "") tags.push(clean);
    }
    const aiDeclared = required_bool(args, "aiDeclared");
    const status = optional_str(args, "status") ?? "ready";
    if (status !== "ready" && status !== "published") fail("无效草稿状态");
    const id = optional_str(args, "id") ?? fake_uuid();
    const stamp = this.now();
    const existing = this.publishDrafts.find((d) => d.id === id);
    const draft: PublishDraft = {
      id,
      assetId: optional_str(args, "assetId") ?? null,
      platform,
      publishType,
      title,
      body,
      tags,
      aiDeclared,
      status,
      createdAt: existing?.createdAt ?? stamp,
      updatedAt: stamp,
    };
    this.publishDrafts = [...this.publishDrafts.filter((d) => d.id !== id), draft];
    return draft;
  }

  private saveAsset(doc: AssetDocument, collectionName?: string): void {
    if (typeof doc.collectionId !== "string") fail("Missing collectionId");
    if (typeof doc.platform !== "string") fail("Missing platform");
    if (!this.collections.some((c) => c.id === doc.collectionId)) {
      this.collections.push({ id: doc.collectionId, name: collectionName ?? doc.collectionId });
    }
    const existing = this.assets.find(
      (a) => a.collectionId === doc.collectionId && a.platform === doc.platform && a.workId === doc.workId,
    );
    const stamp = this.now();
    if (existing) {
      Object.assign(existing, { ...doc, id: existing.id, createdAt: existing.createdAt, updatedAt: stamp });
    } else {
      this.assets.push(make_asset({ ...doc, localImages: [], originalDetached: false, createdAt: stamp, updatedAt: stamp }));
    }
  }

  private dispatch(op: string, args: Json): unknown {
    switch (op) {
      case "snapshot":
        return this.snapshot();
      case "detail":
        return this.detail(required_str(args, "assetId"));
      case "search":
        return this.search(required_str(args, "query"));
      case "import": {
        const picked = this.dialog();
        if (picked === null) return null;
        const name = picked.split("/").pop() ?? "";
        const dot = name.lastIndexOf(".");
        const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : "";
        const cache = this.cache();
        if (!MEDIA_EXTENSIONS.includes(ext)) fail("Unsupported file type");
        const id = fake_uuid();
        const kind = ["jpg", "jpeg", "png", "webp"].includes(ext) ? "image_note" : ["mp3", "wav", "m4a"].includes(ext) ? "audio" : "video";
        const path = `${cache}/${id}.${ext}`;
        const asset = this.addAsset({
          id,
          workId: id,
          collectionId: "本地素材",
          collectionName: "本地素材",
          platform: "local",
          isPublicWork: false,
          contentType: kind,
          captureLayer: "L3_LOCAL_IMPORT",
          sourceScene: "local_upload",
          title: dot >= 0 ? name.slice(0, dot) : name,
          mediaLocalPath: path,
          localImages: kind === "image_note" ? [path] : [],
        });
        delete asset.collectionName;
        return asset;
      }
      case "deleteAsset": {
        const assetId = required_str(args, "assetId");
        const asset = this.assets.find((a) => a.id === assetId);
        if (!asset) return null;
        const busy =
          ["running", "fetching", "extracting", "polishing"].includes(asset.status) ||
          this.jobs.some((j) => j.assetId === assetId && j.status === "running");
        if (busy) fail(ASSET_BUSY);
        this.assets = this.assets.filter((a) => a.id !== assetId);
        this.jobs = this.jobs.filter((j) => j.assetId !== assetId);
        this.versions.delete(assetId);
        this.ocr.delete(assetId);
        this.analyses.delete(assetId);
        return null;
      }
      case "applyCapture": {
        const id = required_str(args, "id");
        const capture = this.captures.find((c) => c.id === id) ?? fail(NO_ROW);
        const ruleVersion = required_str(args, "ruleVersion");
        if (ruleVersion !== this.rules.ruleVersion) fail("Active rules changed, retry");
        if (typeof args.emptyRate !== "number") fail("emptyRate");
        if (!Array.isArray(args.assets)) fail("assets");
        for (const doc of args.assets as AssetDocument[]) {
          if (doc.platform !== capture.envelope.platform || doc.platform === "local") fail("Capture mismatch");
        }
        for (const doc of args.assets as AssetDocument[]) this.saveAsset(doc, doc.collectionName);
        this.captures = this.captures.filter((c) => c.id !== id);
        return { retry: false };
      }
      case "job": {
        const key = required_str(args, "key");
        const assetId = required_str(args, "assetId");
        const type = required_str(args, "type");
        const status = required_str(args, "status");
        if (!["media_fetch", "audio_extract", "asr_cloud", "ocr_cloud", "ai_polish", "ai_breakdown"].includes(type))
          fail("CHECK constraint failed: job_type");
        if (!["queued", "running", "completed", "failed", "cancelled"].includes(status)) fail("CHECK constraint failed: status");
        this.asset(assetId);
        const existing = this.jobs.find((j) => j.key === key);
        let written = true;
        if (!existing) {
          this.jobs.push({ id: fake_uuid(), assetId, type, key, status, checkpoint: args.checkpoint ?? {} });
        } else if (existing.assetId !== assetId || existing.type !== type) {
          fail(NO_ROW);
        } else if (existing.status !== "completed") {
          existing.status = status;
          if (args.checkpoint !== undefined && args.checkpoint !== null) existing.checkpoint = args.checkpoint;
        } else {
          written = false;
        }
        const failures = this.jobFailures.get(key) ?? { attempts: 0, lastError: null };
        if (written && typeof args.error === "string") {
          failures.attempts = failures.lastError === args.error ? failures.attempts + 1 : 1;
          failures.lastError = args.error;
        }
        this.jobFailures.set(key, failures);
        return { ...this.jobs.find((j) => j.key === key), ...failures };
      }
      case "saveVersion": {
        const assetId = required_str(args, "assetId");
        const jobKey = optional_str(args, "jobKey");
        // Completed only once everything else is accepted: the real call rolls back.
        let job: JobDocument | undefined;
        if (jobKey !== undefined) {
          job = this.jobs.find((j) => j.key === jobKey && j.assetId === assetId) ?? fail(NO_ROW);
          if (job.status === "completed") return this.detail(assetId);
        }
        const parent = optional_str(args, "parentVersionId");
        const list = this.versions.get(assetId) ?? [];
        if (parent !== undefined && !list.some((v) => v.id === parent)) fail(NO_ROW);
        const kind = required_str(args, "kind");
        const engineName = required_str(args, "engineName");
        const fullText = required_str(args, "fullText");
        if (!["machine_raw", "ai_polished", "manual_edit"].includes(kind)) fail("CHECK constraint failed: kind");
        const asset = this.asset(assetId);
        if (!Array.isArray(args.segments)) fail("segments");
        const segments = (args.segments as Json[]).map((s) => {
          if (typeof s.text !== "string") fail("Missing text");
          // The table's constraints: whole numbers, a start of at least 0, an end not before it.
          for (const member of ["seq", "startMs", "endMs"]) {
            if (!Number.isInteger(s[member])) fail(`NOT NULL constraint failed: asset_segments.${member}`);
          }
          if ((s.startMs as number) < 0 || (s.endMs as number) < (s.startMs as number)) {
            fail("CHECK constraint failed: asset_segments");
          }
          return { seq: s.seq as number, startMs: s.startMs as number, endMs: s.endMs as number, speaker: (s.speaker as string) ?? null, text: s.text };
        });
        if (new Set(segments.map((s) => s.seq)).size !== segments.length) {
          fail("UNIQUE constraint failed: asset_segments.version_id, asset_segments.seq");
        }
        if (job) job.status = "completed";
        this.addVersion(assetId, { kind, engineName, fullText, segments, parentVersionId: parent ?? list.at(-1)?.id ?? null });
        if (Array.isArray(args.ocr)) {
          const blocks = this.ocr.get(assetId) ?? [];
          for (const block of args.ocr as Json[]) {
            if (typeof block.text !== "string") fail("Missing text");
            const entry: OcrBlock = {
              frameIndex: block.frameIndex as number,
              timestampMs: typeof block.timestampMs === "number" ? block.timestampMs : null,
              imagePath: typeof block.imagePath === "string" ? block.imagePath : "",
              text: block.text,
            };
            const at = blocks.findIndex((b) => b.frameIndex === entry.frameIndex);
            if (at >= 0) blocks[at] = entry;
            else blocks.push(entry);
          }
          this.ocr.set(assetId, blocks);
        }
        asset.status = "completed";
        asset.updatedAt = this.now();
        return this.detail(assetId);
      }
      case "glossary": {
        const wrong = required_str(args, "wrong");
        const right = required_str(args, "right");
        if (wrong.trim() === "" || right.trim() === "") fail("Empty glossary entry");
        this.glossary = [...this.glossary.filter((g) => g.wrong !== wrong), { wrong, right }];
        return null;
      }
      case "saveAnalysis": {
        const assetId = required_str(args, "assetId");
        const kind = required_str(args, "kind");
        const content = required_str(args, "content");
        if (!["breakdown", "rewrite", "comment_cluster", "chapters"].includes(kind)) fail("CHECK constraint failed: kind");
        this.asset(assetId);
        this.analyses.set(assetId, [...(this.analyses.get(assetId) ?? []), { id: fake_uuid(), kind, content }]);
        return null;
      }
      case "savePersona": {
        if ("id" in args && typeof args.id !== "string") fail("Missing id");
        const id = (args.id as string | undefined) ?? fake_uuid();
        const persona = args.persona;
        if (!is_object(persona) || typeof persona.name !== "string") fail("Missing name");
        if (id.trim() === "" || persona.name.trim() === "") fail("人设 ID 和名称不能为空");
        this.personas = [{ id, profile: persona as BrandPersona["profile"] }, ...this.personas.filter((p) => p.id !== id)];
        return id;
      }
      case "deletePersona": {
        const id = required_str(args, "id");
        this.personas = this.personas.filter((p) => p.id !== id);
        return null;
      }
      case "acceptRules":
        return this.rules;
      case "pair": {
        const extensionId = required_str(args, "extensionId");
        if (!/^[a-p]{32}$/.test(extensionId)) fail("Invalid Chromium extension ID");
        if (!this.pairings.includes(extensionId)) this.pairings.push(extensionId);
        let token = "";
        for (let i = 0; i < 64; i += 1) token += "0123456789abcdef"[Math.floor(Math.random() * 16)];
        return token;
      }
      case "media": {
        const assetId = required_str(args, "assetId");
        const kind = required_str(args, "kind");
        const asset = this.asset(assetId);
        if (kind === "audio") {
          if (asset.contentType === "image_note") fail("NO_AUDIO_STREAM");
          asset.audioLocalPath = `${this.cache()}/${fake_uuid()}.mp3`;
          return { paths: [asset.audioLocalPath] };
        }
        if (kind === "frames") return this.frames;
        fail("Unknown extraction");
        break;
      }
      case "ensureOriginal": {
        const asset = this.asset(required_str(args, "assetId"));
        if (asset.mediaLocalPath && asset.contentType !== "image_note") return asset;
        if (asset.mediaCandidates.length === 0) fail("原片链接已过期或不可直连，请打开原作品页用扩展补采原片");
        const cache = this.cache();
        if (asset.contentType === "image_note") {
          const indexes = [...new Set(asset.mediaCandidates.map((c) => c.index))].sort((a, b) => a - b);
          const images = indexes.map((i) => `${cache}/${asset.id}-${i}.jpg`);
          Object.assign(asset, { localImages: images, mediaLocalPath: images[0] ?? null, updatedAt: this.now() });
        } else {
          Object.assign(asset, { mediaLocalPath: `${cache}/${fake_uuid()}.mp4`, updatedAt: this.now() });
        }
        return asset;
      }
      case "cacheCover": {
        const asset = this.asset(required_str(args, "assetId"));
        if (!asset.coverUrl && asset.mediaCandidates.length === 0) fail("封面缓存失败");
        return `${this.cache()}/cover-${asset.id}.jpg`;
      }
      case "removeOriginal": {
        const asset = this.asset(required_str(args, "assetId"));
        Object.assign(asset, { mediaLocalPath: null, localImages: [], audioLocalPath: null, originalDetached: true });
        return null;
      }
      case "revealOriginal": {
        const asset = this.asset(required_str(args, "assetId"));
        const index = optional_index(args, "index") ?? 0;
        const path = asset.localImages?.[index] ?? (index === 0 ? asset.mediaLocalPath : null);
        if (!path) fail("本地原片不存在");
        this.opened.push(path);
        return path;
      }
      case "saveOriginal": {
        const asset = this.asset(required_str(args, "assetId"));
        const index = optional_index(args, "index") ?? 0;
        const source = asset.localImages?.[index] ?? (index === 0 ? asset.mediaLocalPath : null);
        if (!source) fail("本地原片不存在");
        const proposed = optional_str(args, "filename") || source.split("/").pop() || "";
        if (!valid_export_name(proposed)) fail("Invalid export filename");
        const chosen = this.dialog();
        if (chosen === null) return null;
        if (chosen === source) fail("Choose another destination");
        this.saved.push({ path: chosen, filename: proposed, bytes: new Uint8Array() });
        return chosen;
      }
      case "saveExport": {
        const filename = optional_str(args, "filename") || "export.zip";
        if (!valid_export_name(filename)) fail("Invalid export filename");
        const chosen = this.dialog();
        if (chosen === null) return null;
        const bytes = decode_base64(required_str(args, "base64"));
        this.saved.push({ path: chosen, filename, bytes });
        return chosen;
      }
      case "openOriginalPage": {
        const asset = this.asset(required_str(args, "assetId"));
        if (!asset.url) fail("无可打开的安全作品链接");
        this.opened.push(asset.url);
        return null;
      }
      case "openCreatorProfile": {
        const platform = required_str(args, "platform");
        const authorId = required_str(args, "authorId");
        if (authorId.length < 3 || authorId.length > 128 || /[^A-Za-z0-9_-]/.test(authorId)) fail("无效博主主页标识");
        if (platform === "douyin") this.opened.push(`https://www.douyin.com/user/${authorId}`);
        else if (platform === "xiaohongshu") this.opened.push(`https://www.xiaohongshu.com/user/profile/${authorId}`);
        else fail("当前平台暂不支持直开主页");
        return null;
      }
      case "cachePick": {
        const chosen = this.dialog();
        if (chosen !== null) {
          if (this.settings.hotFolder && (chosen.startsWith(this.settings.hotFolder) || this.settings.hotFolder.startsWith(chosen)))
            fail("媒体缓存目录不能与视频号热目录重叠");
          this.settings.cache = `${chosen}/Vantrel-Media`;
        }
        return this.cache();
      }
      case "openCache":
        this.opened.push(this.cache());
        return null;
      case "autoDelete":
        this.settings.autoDelete = required_bool(args, "enabled");
        return null;
      case "hotFolderPick": {
        const chosen = this.dialog();
        if (chosen === null) return null;
        const cache = this.settings.cache ?? "";
        if (cache && (cache.startsWith(chosen) || chosen.startsWith(cache))) fail("热目录不能与媒体缓存目录重叠");
        this.settings.hotFolder = chosen;
        return { hotFolder: chosen, imported: this.hotFolderImports };
      }
      case "hotFolderScan":
        if (!this.settings.hotFolder) fail("尚未设置热目录");
        return { imported: this.hotFolderImports };
      case "openHotFolder":
        if (!this.settings.hotFolder) fail("尚未设置热目录");
        this.opened.push(this.settings.hotFolder);
        return null;
      case "hotFolderClear":
        this.settings.hotFolder = null;
        return null;
      case "openBundledExtension":
        this.opened.push("/data/Vantrel/extension");
        return null;
      case "syncFeishu":
        return this.syncFeishu(args);
      case "saveFeishuConfig":
        return this.saveFeishuConfig(args);
      case "feishuCliStatus":
        return this.cli.installed ? this.cli : { installed: false, brand: "", userReady: false, botReady: false, userName: "" };
      case "feishuCliLoginStart":
        if (!this.cli.installed) fail("未找到飞书 CLI（lark-cli），请先安装飞书官方 CLI 工具");
        this.cliLoginPending = true;
        this.opened.push("https://accounts.feishu.cn/oauth/v1/device/verify?code=ABCD-EFGH");
        return { started: true, url: "https://accounts.feishu.cn/oauth/v1/device/verify?code=ABCD-EFGH", userCode: "ABCD-EFGH" };
      case "feishuCliLoginFinish":
        if (!this.cli.installed) fail("未找到飞书 CLI（lark-cli），请先安装飞书官方 CLI 工具");
        if (!this.cliLoginPending) fail("请先点击「一键授权飞书」发起登录");
        this.cliLoginPending = false;
        this.cli = { ...this.cli, userReady: true, userName: this.cli.userName || "创作者" };
        return { authorized: true, status: this.cli };
      case "feishuCliResolveUrl": {
        const url = required_str(args, "url");
        feishu_link_ok(url, "无效飞书表格链接", "仅支持官方飞书多维表格域名");
        if (!this.cli.installed) fail("未找到飞书 CLI（lark-cli），请先安装飞书官方 CLI 工具");
        return this.resolvedUrl;
      }
      case "feishuCliBootstrap": {
        if (!this.cli.installed || !this.cli.userReady) fail("请先点击「一键授权飞书」完成飞书账号登录");
        const baseToken = optional_str(args, "baseToken") ?? "bascnBOOTSTRAPPED0001";
        this.feishuConfig = {
          mode: "cli",
          baseToken,
          assetTableId: "tblASSETS000001",
          commentTableId: "tblCOMMENTS0001",
          appId: this.feishuConfig?.appId ?? "",
          appSecret: this.feishuConfig?.appSecret ?? "",
          autoSync: true,
        };
        return { summary: feishu_view(this.feishuConfig, true), baseUrl: `https://feishu.cn/base/${baseToken}`, warning: null };
      }
      case "unlockFeishuSecret":
        if (this.unlockFails) fail(this.unlockFails);
        this.keyringLocked = false;
        return null;
      case "savePublishDraft":
        return this.saveDraft(args);
      case "prepareCreatorDraft": {
        required_str(args, "platform");
        const revealMedia = required_bool(args, "revealMedia");
        const draft = this.saveDraft(args);
        let revealed = false;
        if (revealMedia && draft.assetId) {
          const asset = this.assets.find((a) => a.id === draft.assetId);
          const path = asset?.localImages?.[0] ?? asset?.mediaLocalPath;
          if (path) {
            this.opened.push(path);
            revealed = true;
          }
        }
        return { revealed };
      }
      case "markPublishDraftStatus": {
        const id = required_str(args, "id");
        const status = required_str(args, "status");
        if (status !== "ready" && status !== "published") fail("无效草稿状态");
        const draft = this.publishDrafts.find((d) => d.id === id);
        if (draft) Object.assign(draft, { status, updatedAt: this.now() });
        return null;
      }
      case "deletePublishDraft": {
        const id = required_str(args, "id");
        this.publishDrafts = this.publishDrafts.filter((d) => d.id !== id);
        return null;
      }
      case "unbindCreatorAccount": {
        const id = required_str(args, "id");
        this.creatorAccounts = this.creatorAccounts.filter((a) => a.id !== id);
        return null;
      }
      case "openCreatorCenter": {
        const platform = required_str(args, "platform");
        if (!CREATOR_PLATFORMS.includes(platform)) fail("不支持的创作者平台");
        this.opened.push(`creator-center:${platform}`);
        return null;
      }
      case "saveJianyingDraft": {
        const chosen = this.dialog();
        if (chosen === null) return null;
        const folderName = required_str(args, "folderName");
        const path = `${chosen}/${folderName}`;
        return args.reportMedia === true ? { path, hasVideo: false } : path;
      }
      case "checkUpdate":
        return this.update;
      case "openUpdateUrl": {
        const url = required_str(args, "url");
        if (!url.startsWith("https://")) fail("下载链接必须为标准 HTTPS");
        this.opened.push(url);
        return null;
      }
      default:
        fail("Unknown desktop command");
    }
  }

  private saveFeishuConfig(args: Json): FeishuConfigView {
    const mode = required_str(args, "mode");
    if (mode !== "cli" && mode !== "https") fail("同步通道仅支持 cli 或 https");
    const baseToken = required_str(args, "baseToken");
    if (!/^[A-Za-z0-9]{10,64}$/.test(baseToken)) fail("多维表格 App Token 格式无效");
    const assetTableId = required_str(args, "assetTableId");
    if (!/^tbl[A-Za-z0-9]{6,61}$/.test(assetTableId)) fail("作品主表 ID 格式无效（需以 tbl 开头）");
    const commentTableId = optional_str(args, "commentTableId") ?? "";
    if (commentTableId !== "" && !/^tbl[A-Za-z0-9]{6,61}$/.test(commentTableId)) fail("评论子表 ID 格式无效（需以 tbl 开头）");
    const stored = this.feishuConfig;
    const givenId = optional_str(args, "appId");
    const appId = givenId !== undefined ? givenId.trim() : (stored?.appId ?? "");
    const givenSecret = (optional_str(args, "appSecret") ?? "").trim();
    let appSecret = givenSecret !== "" ? givenSecret : (stored?.appSecret ?? "");
    if (args.clearSecret === true) appSecret = "";
    if (mode === "https") {
      if (appId === "" || appId.length > 128) fail("HTTPS 模式需要填写飞书 App ID");
      if (appSecret === "" || appSecret.length > 256) fail("HTTPS 模式需要填写飞书 App Secret");
    }
    const autoSync = typeof args.autoSync === "boolean" ? args.autoSync : true;
    this.feishuConfig = { mode, baseToken, assetTableId, commentTableId, appId, appSecret, autoSync };
    return feishu_view(this.feishuConfig, this.cli.installed, this.keyringLocked);
  }

  private syncFeishu(args: Json) {
    const items = args.items;
    if (!Array.isArray(items)) fail("Missing sync items");
    if (items.length < 1 || items.length > 100) fail("单次同步支持 1 至 100 条素材");
    const config = this.feishuConfig ?? fail("请先在「设置与诊断」配置飞书多维表格");
    if (config.mode === "cli" && !this.cli.installed) fail("未找到飞书 CLI（lark-cli），请先安装登录或切换至 HTTPS 模式");
    if (config.mode === "https" && (!config.appId || !config.appSecret)) fail("请完善飞书 App ID 与 App Secret");
    let created = 0;
    let updated = 0;
    let comments = 0;
    for (const item of items as Json[]) {
      const syncKey = required_str(item, "syncKey");
      if (syncKey.length < 1 || new TextEncoder().encode(syncKey).length > 300) fail("Invalid syncKey");
      if (!is_object(item.assetFields)) fail("Invalid assetFields");
      if (this.feishuSyncLog.has(`asset:${syncKey}`)) updated += 1;
      else {
        this.feishuSyncLog.set(`asset:${syncKey}`, fake_uuid());
        created += 1;
      }
      if (config.commentTableId && Array.isArray(item.comments)) {
        for (const comment of (item.comments as Json[]).slice(0, 100)) {
          const key = comment.syncKey;
          if (typeof key !== "string" || !key.startsWith("comment:") || key.length < 8) fail("Invalid comment syncKey");
          if (!is_object(comment.fields)) fail("Invalid comment fields");
          if (this.feishuSyncLog.has(key)) continue;
          this.feishuSyncLog.set(key, fake_uuid());
          comments += 1;
        }
      }
    }
    return { created, updated, comments, mode: config.mode };
  }
}
