// The cloud job runner: transcription (speech, or text recognition in
// pictures and key frames when there is no speech), AI polishing, one-off AI
// texts, and the intake step of every poll (captures, rules, one resumed job).
//
// Transcription and polishing run as cloud jobs whose status and checkpoint
// the back end keeps (op `job`), so a job cut short resumes from its
// checkpoint under the same idempotency key and the control plane never does
// the same work twice. Nothing of the runner's own memory is stored: tasks
// under way, keys started in this run, and the rules' ETag and due time.
import type {
  AssetDocument,
  JobDocument,
  JobStatus,
  JobType,
  OpArgs,
  OpName,
  OpReply,
  SaveVersionOcr,
  SaveVersionSegment,
  TranscriptVersion,
  WorkspaceSnapshot,
} from "../lib/contract";
import { has_local_media, needs_original } from "../lib/media";
import { is_coordinate_junk } from "../lib/text";
import { CAPTURE_REFUSED, extract_capture_comments, normalize_capture } from "../engines/capture";
import {
  ControlPlaneError,
  type AsrPrepareBody,
  type ControlPlaneClient,
  type PolishBody,
  type UploadCheckpoint,
} from "./control_plane_client";

export const ORIGINAL_EXPIRED = "原片链接已过期或不可直连，请打开原作品页用扩展补采原片";
export const MAX_AUDIO_BYTES = 52_428_800;
export const OCR_BATCH = 8;
export const RULES_RETRY_MS = 60_000;
export const RULES_REFRESH_MS = 480_000;
/** The same failure this many times in a row ends a job as "failed". */
export const MAX_SAME_FAILURES = 3;
const MAX_CAPTURES_PER_POLL = 20;

/** A failure that ends its job as "failed" instead of leaving it queued. */
export class FatalJobError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "FatalJobError";
  }
}

export interface JobCheckpoint {
  upload?: UploadCheckpoint;
  ocrReason?: "no_audio" | "empty_speech";
  frames?: string[];
  times?: number[];
  source?: string;
  glossary?: string[];
  [member: string]: unknown;
}

interface OcrRecord {
  frameIndex: number;
  text: string;
  imagePath: string;
  timestampMs: number | null;
}

export type CallOp = <K extends OpName>(op: K, args: OpArgs<K>) => Promise<OpReply<K>>;

export interface RunnerDeps {
  call_op: CallOp;
  client: ControlPlaneClient;
  read_media: (path: string) => Promise<ArrayBuffer>;
  compress_image_for_ocr: (bytes: ArrayBuffer) => Promise<string>;
  now?: () => number;
  uuid?: () => string;
}

const PLATFORM_LABEL = (platform: unknown) => (platform === "douyin" ? "抖音" : "小红书");
const SCENE_LABELS: Record<string, string> = {
  creator: "作者主页",
  search: "搜索",
  single: "单篇作品",
  like: "喜欢",
  collection: "收藏",
  local_upload: "本地",
  hot_folder: "本地",
};

function error_text(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

function is_blank(text: unknown): boolean {
  return typeof text !== "string" || text.trim() === "";
}

async function sha256_hex(bytes: Uint8Array<ArrayBuffer>): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", bytes);
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

/** Seconds from the duration when known, else from the byte length at 4000 bytes a second; 1..14,400. */
export function estimated_duration_sec(duration_ms: number | null | undefined, byte_length: number): number {
  const seconds = duration_ms ? Math.ceil(duration_ms / 1000) : Math.ceil(byte_length / 4000);
  return Math.min(14_400, Math.max(1, seconds));
}

/** Segments from OCR records: sorted by frame, non-blank texts, five seconds each within the duration. */
export function ocr_segments(records: OcrRecord[], duration_ms: number | null | undefined): SaveVersionSegment[] {
  const sorted = [...records].sort((a, b) => a.frameIndex - b.frameIndex);
  const segments: SaveVersionSegment[] = [];
  for (const record of sorted) {
    if (is_blank(record.text)) continue;
    const time = record.timestampMs;
    let end = 0;
    if (time !== null) {
      const limit = duration_ms ? Math.min(duration_ms, time + 5000) : time + 5000;
      end = Math.max(time, limit);
    }
    segments.push({ seq: segments.length, startMs: time ?? 0, endMs: end, text: record.text });
  }
  return segments;
}

/** A whole, non-negative number of milliseconds, or null for anything else. */
function whole_ms(value: unknown): number | null {
  if (typeof value !== "number" || !Number.isFinite(value)) return null;
  return Math.min(Number.MAX_SAFE_INTEGER, Math.max(0, Math.round(value)));
}

/**
 * The speech segments of a receipt as the library stores them: non-blank
 * texts in the receipt's order, numbered 0, 1, ...; times rounded to whole
 * milliseconds, a missing start taken as 0 and an end before its start moved
 * up to it. The service's own numbers and times are not trusted to be whole,
 * ordered or unique.
 */
export function receipt_segments(list: unknown): SaveVersionSegment[] {
  if (!Array.isArray(list)) return [];
  const segments: SaveVersionSegment[] = [];
  for (const item of list as unknown[]) {
    if (item === null || typeof item !== "object") continue;
    const segment = item as Record<string, unknown>;
    if (is_blank(segment.text)) continue;
    const start = whole_ms(segment.startMs) ?? 0;
    const end = Math.max(start, whole_ms(segment.endMs) ?? start);
    const out: SaveVersionSegment = { seq: segments.length, startMs: start, endMs: end, text: segment.text as string };
    if (typeof segment.speaker === "string" && segment.speaker !== "") out.speaker = segment.speaker;
    segments.push(out);
  }
  return segments;
}

/** Polished lines replace the source's texts when they match its segments one for one. */
export function polished_segments(reply_text: string, source: TranscriptVersion): SaveVersionSegment[] {
  const lines = reply_text
    .trim()
    .split(/\r?\n/)
    .filter((line) => line !== "");
  if (lines.length !== source.segments.length) return [];
  return source.segments.map((segment, i) => {
    const out: SaveVersionSegment = { seq: segment.seq, startMs: segment.startMs, endMs: segment.endMs, text: lines[i] };
    if (segment.speaker) out.speaker = segment.speaker;
    return out;
  });
}

export class CloudJobRunner {
  private readonly tasks = new Map<string, Promise<unknown>>();
  private readonly started_keys = new Set<string>();
  /** The job the poll resumed, while it runs: the poll resumes one at a time. */
  private resumed: Promise<void> | null = null;
  private rules_etag: string | null = null;
  private rules_due = 0;
  private readonly now: () => number;
  private readonly uuid: () => string;

  constructor(private readonly deps: RunnerDeps) {
    this.now = deps.now ?? Date.now;
    this.uuid = deps.uuid ?? (() => crypto.randomUUID());
  }

  /** The task under way for an asset, if any (the shell shows it as busy). */
  busy(asset_id: string): boolean {
    return this.tasks.has(asset_id);
  }

  private run_asset_task<T>(asset_id: string, body: () => Promise<T>): Promise<T> {
    const running = this.tasks.get(asset_id);
    if (running) return running as Promise<T>;
    const task = body().finally(() => this.tasks.delete(asset_id));
    this.tasks.set(asset_id, task);
    return task;
  }

  private pick_job(asset_id: string, type: JobType, snapshot: WorkspaceSnapshot, checkpoint: JobCheckpoint): JobDocument {
    const found = snapshot.jobs.find((job) => {
      if (job.assetId !== asset_id || job.type !== type) return false;
      if (job.status !== "queued" && job.status !== "running") return false;
      if (checkpoint.source === undefined) return true;
      return (job.checkpoint as JobCheckpoint | null)?.source === checkpoint.source;
    });
    if (found) return { ...found, checkpoint: { ...((found.checkpoint as object | null) ?? {}) } };
    return { id: "", assetId: asset_id, type, key: this.uuid(), checkpoint, status: "queued" };
  }

  private store(job: JobDocument, status: JobStatus, error?: string): Promise<JobDocument> {
    const args: OpArgs<"job"> = {
      assetId: job.assetId,
      type: job.type as JobType,
      key: job.key,
      checkpoint: job.checkpoint,
      status,
    };
    if (error !== undefined) args.error = error;
    return this.deps.call_op("job", args);
  }

  /**
   * Runs the body as the job. A failure is recorded with the job (the back
   * end counts how often the same error came in a row); a failure that is
   * fatal, or the same one for the third time, ends the job as "failed", so
   * that the next request starts a new job instead of repeating it forever.
   */
  private async run_job<T>(job: JobDocument, body: (save: () => Promise<unknown>) => Promise<T>): Promise<T> {
    await this.store(job, "running");
    try {
      return await body(() => this.store(job, "running"));
    } catch (error) {
      const fatal =
        error instanceof FatalJobError ||
        (error instanceof ControlPlaneError && [400, 413, 422].includes(error.status));
      const stored = await this.store(job, fatal ? "failed" : "queued", error_text(error));
      if (stored.status === "queued" && (stored.attempts ?? 0) >= MAX_SAME_FAILURES) await this.store(job, "failed");
      throw error;
    }
  }

  transcribe(asset: AssetDocument, progress?: (text: string) => void, resume?: JobDocument): Promise<void> {
    return this.run_asset_task(asset.id, () => this.transcribe_now(asset, progress ?? (() => {}), resume));
  }

  private async transcribe_now(asset: AssetDocument, progress: (text: string) => void, resume?: JobDocument) {
    const picture_note = asset.contentType === "image_note";
    if (needs_original(asset) && (picture_note || !asset.audioLocalPath)) {
      if (asset.mediaCandidates.length === 0) throw new Error(ORIGINAL_EXPIRED);
      progress("正在拉取原片");
      asset = await this.deps.call_op("ensureOriginal", { assetId: asset.id });
    }
    const snapshot = await this.deps.call_op("snapshot", {});
    const job = resume
      ? { ...resume, checkpoint: { ...((resume.checkpoint as object | null) ?? {}) } }
      : this.pick_job(asset.id, picture_note ? "ocr_cloud" : "asr_cloud", snapshot, {});
    this.started_keys.add(job.key);
    const checkpoint = job.checkpoint as JobCheckpoint;

    await this.run_job(job, async (save) => {
      const public_work =
        asset.platform !== "local" && asset.captureLayer !== "L3_LOCAL_IMPORT" && asset.isPublicWork === true;
      let engine = "paraformer_v2";
      let segments: SaveVersionSegment[] = [];
      let records: OcrRecord[] = [];

      let audio: Uint8Array<ArrayBuffer> | null = null;
      if (!picture_note && checkpoint.ocrReason !== "empty_speech" && checkpoint.ocrReason !== "no_audio") {
        progress("提取音频");
        try {
          const extracted = await this.deps.call_op("media", { assetId: asset.id, kind: "audio" });
          progress("读取本机音轨");
          audio = new Uint8Array(await this.deps.read_media(extracted.paths[0]));
        } catch (error) {
          if (error_text(error) === "NO_AUDIO_STREAM" && asset.contentType === "video") {
            checkpoint.ocrReason = "no_audio";
          } else {
            throw error;
          }
        }
      }

      if (audio) {
        if (audio.length === 0 || audio.length > MAX_AUDIO_BYTES) throw new Error("音频超过 50 MiB 或内容为空");
        progress("校验音频摘要");
        const body: AsrPrepareBody = {
          idempotencyKey: job.key,
          audioSha256: await sha256_hex(audio),
          fileSizeBytes: audio.length,
          estimatedDurationSec: estimated_duration_sec(asset.durationMs, audio.length),
          isPublicWork: public_work,
          platform: asset.platform,
          workId: asset.workId,
          engine,
          language: "zh",
        };
        progress("云端转写");
        const receipt = await this.deps.client.asr(body, audio, checkpoint.upload, async (upload) => {
          if (upload) checkpoint.upload = upload;
          else delete checkpoint.upload;
          await save();
        });
        if (receipt.ledgerState === "released") {
          if (receipt.releaseReason !== "empty_speech") throw new FatalJobError("云端转写失败，额度已退还，请重试");
          checkpoint.ocrReason = "empty_speech";
        } else {
          segments = receipt_segments(receipt.segments);
          if (receipt.ledgerState !== "committed" || segments.length === 0) {
            throw new FatalJobError("云端转写回执无有效文稿，请重试");
          }
        }
      }

      if (segments.length === 0) {
        if (asset.contentType === "audio") throw new FatalJobError("未取得口播文稿，转写额度已退还");
        progress(picture_note ? "识别图文" : "无口播文稿，提取画面文字");
        records = await this.recognise(asset, job, checkpoint, public_work, save);
        segments = ocr_segments(records, asset.durationMs);
        if (segments.length === 0) throw new FatalJobError("图片中未识别出文字");
        engine = "qwen-vl-ocr";
      }

      const ocr: SaveVersionOcr[] = records.map((record) => {
        const out: SaveVersionOcr = { frameIndex: record.frameIndex, imagePath: record.imagePath, text: record.text };
        if (record.timestampMs !== null) out.timestampMs = record.timestampMs;
        return out;
      });
      await this.deps.call_op("saveVersion", {
        assetId: asset.id,
        kind: "machine_raw",
        engineName: engine,
        segments,
        ocr,
        fullText: segments.map((segment) => segment.text).join("\n"),
        jobKey: job.key,
      });
      if (
        snapshot.settings.autoDelete === true &&
        asset.contentType === "video" &&
        (records.length === 0 || checkpoint.upload !== undefined)
      ) {
        await this.deps.call_op("removeOriginal", { assetId: asset.id });
      }
    });
  }

  private async recognise(
    asset: AssetDocument,
    job: JobDocument,
    checkpoint: JobCheckpoint,
    public_work: boolean,
    save: () => Promise<unknown>,
  ): Promise<OcrRecord[]> {
    if (!checkpoint.frames) {
      if (!has_local_media(asset)) throw new FatalJobError(ORIGINAL_EXPIRED);
      let paths: string[];
      let times: number[] = [];
      if (asset.contentType === "image_note") {
        paths = asset.localImages && asset.localImages.length > 0 ? asset.localImages : asset.mediaLocalPath ? [asset.mediaLocalPath] : [];
      } else {
        const frames = await this.deps.call_op("media", { assetId: asset.id, kind: "frames" });
        paths = frames.paths;
        times = frames.timestampsMs ?? [];
      }
      if (paths.length === 0) throw new Error("尚未收到图片媒体");
      checkpoint.frames = paths;
      checkpoint.times = times;
      await save();
    }
    const frames = checkpoint.frames;
    const times = checkpoint.times ?? [];
    const records: OcrRecord[] = [];
    for (let start = 0; start < frames.length; start += OCR_BATCH) {
      const batch = frames.slice(start, start + OCR_BATCH);
      const images = await Promise.all(
        batch.map(async (path, i) => ({
          frameIndex: start + i,
          dataUrl: await this.deps.compress_image_for_ocr(await this.deps.read_media(path)),
        })),
      );
      const reply = await this.deps.client.ocr({
        idempotencyKey: `${job.key}-ocr-${start}`,
        isPublicWork: public_work,
        images,
      });
      for (const block of reply.blocks ?? []) {
        const index = block.frameIndex;
        if (!Number.isInteger(index) || index < start || index >= start + batch.length) {
          throw new Error("OCR 帧号与请求不匹配");
        }
        const text = typeof block.text === "string" && !is_coordinate_junk(block.text) ? block.text : "";
        records.push({ frameIndex: index, text, imagePath: frames[index], timestampMs: times[index] ?? null });
      }
    }
    return records.sort((a, b) => a.frameIndex - b.frameIndex);
  }

  polishAsset(asset: AssetDocument, source: TranscriptVersion, glossary: string[], resume?: JobDocument): Promise<void> {
    return this.run_asset_task(asset.id, async () => {
      const snapshot = await this.deps.call_op("snapshot", {});
      const job = resume
        ? { ...resume, checkpoint: { ...((resume.checkpoint as object | null) ?? {}) } }
        : this.pick_job(asset.id, "ai_polish", snapshot, { source: source.id, glossary });
      this.started_keys.add(job.key);
      const checkpoint = job.checkpoint as JobCheckpoint;
      await this.run_job(job, async () => {
        const reply = await this.deps.client.polish({
          idempotencyKey: job.key,
          mode: "polish",
          transcriptText: source.fullText,
          glossaryTerms: checkpoint.glossary ?? [],
        });
        if (is_blank(reply.text)) throw new FatalJobError("AI 精修返回为空，请重试");
        const text = reply.text as string;
        await this.deps.call_op("saveVersion", {
          assetId: asset.id,
          kind: "ai_polished",
          engineName: "cloud-polish",
          segments: polished_segments(text, source),
          fullText: text,
          parentVersionId: source.id,
          jobKey: job.key,
        });
      });
    });
  }

  async createText(body: Omit<PolishBody, "idempotencyKey">): Promise<string> {
    const reply = await this.deps.client.polish({ ...body, idempotencyKey: this.uuid() });
    if (is_blank(reply.text)) throw new Error("AI 返回为空");
    return reply.text as string;
  }

  /**
   * One intake step of the poll. The resumed job is started, not awaited: a
   * resumed transcription may wait up to two hours, and the poll and capture
   * intake must go on meanwhile. Its failure reaches `on_job_error`.
   */
  async syncCaptures(
    on_snapshot?: (snapshot: WorkspaceSnapshot) => void,
    on_job_error?: (error: unknown) => void,
  ): Promise<boolean> {
    const snapshot = await this.deps.call_op("snapshot", {});
    on_snapshot?.(snapshot);
    let changed = false;

    for (const capture of (snapshot.captures ?? []).slice(0, MAX_CAPTURES_PER_POLL)) {
      const envelope = capture.envelope as Record<string, unknown>;
      const platform = envelope?.platform;
      const scene = typeof envelope?.scene === "string" ? envelope.scene : "";
      const base = `${String(platform)}-${scene}`;
      let assets: AssetDocument[] = [];
      let comments: OpArgs<"applyCapture">["comments"] = [];
      let total = 0;
      let empty_rate = 0;
      // A note page's state carries its work and its comments: the comments
      // go along whenever there are any, and only a pure comment list skips
      // the works.
      const extracted = extract_capture_comments(envelope);
      comments = extracted.comments as OpArgs<"applyCapture">["comments"];
      if (!extracted.recognized) {
        try {
          const normalised = normalize_capture(envelope, snapshot.rules, base);
          assets = normalised.assets as AssetDocument[];
          total = normalised.total;
          empty_rate = normalised.emptyRate;
        } catch (error) {
          empty_rate = error_text(error) === CAPTURE_REFUSED ? 0 : 1;
        }
      }
      for (const asset of assets) {
        if (scene === "creator") {
          const author = asset.authorId || asset.authorName;
          asset.collectionId = author ? `${base}-${author}` : base;
          asset.collectionName = `${PLATFORM_LABEL(platform)} · ${asset.authorName || SCENE_LABELS.creator}`;
        } else {
          asset.collectionId = base;
          asset.collectionName = `${PLATFORM_LABEL(platform)} · ${SCENE_LABELS[scene] ?? scene}`;
        }
      }
      const reply = await this.deps.call_op("applyCapture", {
        id: capture.id,
        assets,
        comments,
        emptyRate: empty_rate,
        total,
        ruleVersion: snapshot.rules.ruleVersion,
      });
      changed = true;
      if (reply.retry || (empty_rate > 0.4 && total >= 3)) break;
    }

    if (this.now() >= this.rules_due) {
      this.rules_due = this.now() + RULES_RETRY_MS;
      try {
        const fresh = await this.deps.client.rules(this.rules_etag);
        if (fresh) {
          try {
            await this.deps.call_op("acceptRules", { envelope: fresh.envelope });
          } catch (error) {
            if (!error_text(error).includes("Older manifest")) throw error;
          }
          this.rules_etag = fresh.etag;
        }
        this.rules_due = this.now() + RULES_REFRESH_MS;
        changed = true;
      } catch {
        // Tried again when due.
      }
    }

    // One resumed job at a time: each holds its audio in the page and
    // uploads it, so a queue of them must not all start on one poll after
    // another.
    const job =
      this.resumed === null
        ? snapshot.jobs.find(
            (candidate) =>
              candidate.status === "queued" && !this.started_keys.has(candidate.key) && !this.tasks.has(candidate.assetId),
          )
        : undefined;
    const asset = job ? snapshot.assets.find((a) => a.id === job.assetId) : undefined;
    if (job && asset) {
      this.started_keys.add(job.key);
      changed = true;
      const resumed = this.resume(job, asset).catch((error: unknown) => on_job_error?.(error));
      this.resumed = resumed;
      void resumed.finally(() => {
        if (this.resumed === resumed) this.resumed = null;
      });
    }
    return changed;
  }

  private async resume(job: JobDocument, asset: AssetDocument): Promise<void> {
    if (job.type === "ai_polish") {
      const checkpoint = (job.checkpoint ?? {}) as JobCheckpoint;
      const detail = await this.deps.call_op("detail", { assetId: asset.id });
      const source = detail.versions.find((version) => version.id === checkpoint.source);
      if (source) await this.polishAsset(asset, source, checkpoint.glossary ?? [], job);
      return;
    }
    if (job.type === "asr_cloud" || job.type === "ocr_cloud") await this.transcribe(asset, undefined, job);
  }
}
