// The client of the maker's control plane: capture rules, transcription with
// a direct upload of the audio to object storage, text recognition and AI
// text tasks. Every request goes through the window's HTTP facility (only to
// hosts on the allow-list, following no redirects); the transport and the
// wait are injected so that tests script both.
//
// The client keeps no state between calls: the rules' ETag and the upload
// checkpoint belong to the caller (the cloud job runner).

export type HttpMethod = "GET" | "POST" | "PUT";

export interface HttpRequest {
  method: HttpMethod;
  url: string;
  headers: [string, string][];
  body?: Uint8Array;
  timeoutMs: number;
}

export interface HttpResponse {
  status: number;
  headers: [string, string][];
  body: Uint8Array;
}

export type HttpFn = (request: HttpRequest) => Promise<HttpResponse>;
export type WaitFn = (ms: number) => Promise<void>;

export const REQUEST_TIMEOUT_MS = 270_000;
export const UPLOAD_TIMEOUT_MS = 240_000;
/**
 * The slowest line an upload is given time for: 32 KiB a second (256 kbit/s,
 * a poor mobile or ADSL uplink). At that rate the largest audio (50 MiB)
 * takes 1600 s on top of the fixed part.
 */
export const UPLOAD_FLOOR_BYTES_PER_SEC = 32_768;
export const POLL_INTERVAL_MS = 2000;
export const MAX_POLL_SENDS = 301;
export const ASR_DEADLINE_MS = 7_200_000;

/** A reply of the control plane (or of object storage) with a failing status. */
export class ControlPlaneError extends Error {
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = "ControlPlaneError";
    this.status = status;
  }
}

export interface TranscriptSegment {
  seq: number;
  startMs: number;
  endMs: number;
  speaker: string | null;
  text: string;
}

export interface AsrReceipt {
  ledgerState: "held" | "committed" | "released" | string;
  releaseReason?: string;
  segments?: TranscriptSegment[];
}

export interface AsrPrepareBody {
  idempotencyKey: string;
  audioSha256: string;
  fileSizeBytes: number;
  estimatedDurationSec: number;
  isPublicWork: boolean;
  platform: string;
  workId: string;
  engine: string;
  language: string;
}

export interface UploadCheckpoint {
  jobId: string;
  objectKey: string;
  uploaded: boolean;
  /**
   * The idempotency key the audio was prepared under, present only when it is
   * not the job's own (the job's key was taken by other audio).
   */
  idempotencyKey?: string;
}

export interface OcrImage {
  frameIndex: number;
  dataUrl: string;
}

export interface OcrBody {
  idempotencyKey: string;
  isPublicWork: boolean;
  images: OcrImage[];
}

export interface OcrReply {
  blocks?: { frameIndex: number; text: string }[];
}

export interface PolishBody {
  idempotencyKey: string;
  mode: string;
  transcriptText: string;
  glossaryTerms?: string[];
  targetPlatform?: string;
  persona?: unknown;
  comments?: string[];
}

export interface PolishReply {
  text?: string;
}

export interface RulesReply {
  envelope: unknown;
  etag: string | null;
}

const LOCAL_HOSTS = new Set(["localhost", "127.0.0.1", "[::1]"]);
const FORBIDDEN_UPLOAD_HEADERS = new Set(["authorization", "cookie", "proxy-authorization"]);

const encoder = new TextEncoder();
const decoder = new TextDecoder();

function header(headers: [string, string][], name: string): string | null {
  const wanted = name.toLowerCase();
  for (const [key, value] of headers) if (key.toLowerCase() === wanted) return value;
  return null;
}

function json_or_empty(bytes: Uint8Array): Record<string, unknown> {
  try {
    const value: unknown = JSON.parse(decoder.decode(bytes));
    return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

function parse_json(bytes: Uint8Array): unknown {
  return JSON.parse(decoder.decode(bytes));
}

function is_success(status: number): boolean {
  return status >= 200 && status < 300;
}

function has_status(error: unknown, status: number): boolean {
  return error instanceof ControlPlaneError && error.status === status;
}

/** The PUT's time-out: the fixed part plus the bytes at the slowest line allowed for. */
export function upload_timeout_ms(byte_length: number): number {
  return UPLOAD_TIMEOUT_MS + Math.ceil(byte_length / UPLOAD_FLOOR_BYTES_PER_SEC) * 1000;
}

/**
 * The key to prepare under when the job's own key was used for other audio:
 * derived from the job's key and this audio's digest, so every resumption with
 * the same audio lands on the same control-plane job.
 */
export function audio_key(job_key: string, audio_sha256: string): string {
  return `${job_key}-${audio_sha256.slice(0, 16)}`;
}

export class ControlPlaneClient {
  private readonly base: URL;

  constructor(
    base: string,
    private readonly http: HttpFn,
    private readonly wait: WaitFn,
    private readonly now: () => number = Date.now,
  ) {
    let url: URL;
    try {
      url = new URL(base);
    } catch {
      throw new Error("控制面需要 HTTPS 或本机地址");
    }
    const local_http = url.protocol === "http:" && LOCAL_HOSTS.has(url.hostname);
    if (url.username !== "" || url.password !== "" || (url.protocol !== "https:" && !local_http)) {
      throw new Error("控制面需要 HTTPS 或本机地址");
    }
    this.base = url;
  }

  /** The URL of an endpoint: only the base's scheme, host and port count. */
  endpoint_url(endpoint: string): string {
    return new URL(`/v1/${endpoint}`, this.base).toString();
  }

  private async request(
    endpoint: string,
    body?: object,
    extra: [string, string][] = [],
    allow_not_modified = false,
  ): Promise<HttpResponse> {
    const headers: [string, string][] = [...extra];
    let bytes: Uint8Array | undefined;
    if (body !== undefined) {
      headers.push(["Content-Type", "application/json"]);
      const key = (body as { idempotencyKey?: unknown }).idempotencyKey;
      if (key !== undefined) headers.push(["Idempotency-Key", String(key)]);
      bytes = encoder.encode(JSON.stringify(body));
    }
    const reply = await this.http({
      method: body !== undefined ? "POST" : "GET",
      url: this.endpoint_url(endpoint),
      headers,
      body: bytes,
      timeoutMs: REQUEST_TIMEOUT_MS,
    });
    // 304 means "unchanged" only where a validator was sent.
    if (is_success(reply.status) || (allow_not_modified && reply.status === 304)) return reply;
    const error = json_or_empty(reply.body).error;
    throw new ControlPlaneError(
      typeof error === "string" && error !== "" ? error : `控制面请求失败 ${reply.status}`,
      reply.status,
    );
  }

  /** POST, then while the service answers 202, wait and send the same request again. */
  private async poll(endpoint: string, body: object): Promise<unknown> {
    for (let sends = 1; ; sends += 1) {
      const reply = await this.request(endpoint, body);
      if (reply.status !== 202) return parse_json(reply.body);
      await this.wait(POLL_INTERVAL_MS);
      if (sends >= MAX_POLL_SENDS) throw new Error("云任务仍在处理，可继续查询");
    }
  }

  async rules(etag?: string | null): Promise<RulesReply | null> {
    const extra: [string, string][] = etag ? [["If-None-Match", etag]] : [];
    const reply = await this.request("rules/latest", undefined, extra, true);
    if (reply.status === 304) return null;
    return { envelope: parse_json(reply.body), etag: header(reply.headers, "ETag") };
  }

  async ocr(body: OcrBody): Promise<OcrReply> {
    return (await this.poll("ocr/extract", body)) as OcrReply;
  }

  async polish(body: PolishBody): Promise<PolishReply> {
    return (await this.poll("ai/polish", body)) as PolishReply;
  }

  /**
   * Transcription with a direct upload. `store` receives each new upload
   * checkpoint, and null when the stored one turned out to be worthless.
   *
   * Two failures that would otherwise recur on every retry are dealt with
   * here: a stored upload whose control-plane job is gone (its submit answers
   * 404) is dropped and the audio prepared again under the same key; a prepare
   * refused with 409 (the key was used for other audio, e.g. the audio was
   * extracted again and differs) is repeated once under `audio_key`.
   */
  async asr(
    prepare: AsrPrepareBody,
    audio: Uint8Array,
    checkpoint: UploadCheckpoint | null | undefined,
    store: (checkpoint: UploadCheckpoint | null) => Promise<void>,
  ): Promise<AsrReceipt> {
    if (checkpoint && checkpoint.uploaded === true) {
      let submitted: HttpResponse | null = null;
      try {
        submitted = await this.submit(checkpoint, checkpoint.idempotencyKey ?? prepare.idempotencyKey);
      } catch (error) {
        if (!has_status(error, 404)) throw error;
        await store(null);
      }
      if (submitted) return this.wait_for_receipt(submitted, checkpoint.jobId);
    }

    let body = prepare;
    let reply: Record<string, unknown>;
    try {
      reply = json_or_empty((await this.request("asr/prepare", body)).body);
    } catch (error) {
      if (!has_status(error, 409)) throw error;
      body = { ...prepare, idempotencyKey: audio_key(prepare.idempotencyKey, prepare.audioSha256) };
      reply = json_or_empty((await this.request("asr/prepare", body)).body);
    }
    if (reply.receipt !== undefined && reply.receipt !== null) return reply.receipt as AsrReceipt;
    const required = this.upload_headers(reply, audio.length);
    const put_url = this.upload_url(reply.ossPutUrl as string);
    let upload: UploadCheckpoint = { jobId: String(reply.jobId), objectKey: reply.ossObjectKey as string, uploaded: false };
    if (body.idempotencyKey !== prepare.idempotencyKey) upload.idempotencyKey = body.idempotencyKey;
    await store(upload);
    const put = await this.http({
      method: "PUT",
      url: put_url,
      headers: required,
      body: audio,
      timeoutMs: upload_timeout_ms(audio.length),
    });
    if (!is_success(put.status) && put.status !== 409) {
      throw new ControlPlaneError(`音频直传失败 ${put.status}`, put.status);
    }
    upload = { ...upload, uploaded: true };
    await store(upload);
    return this.wait_for_receipt(await this.submit(upload, body.idempotencyKey), upload.jobId);
  }

  private submit(upload: UploadCheckpoint, key: string): Promise<HttpResponse> {
    return this.request("asr/submit", { jobId: upload.jobId, ossObjectKey: upload.objectKey, idempotencyKey: key });
  }

  /** The submit's receipt, polled again while it is "held", for at most two hours. */
  private async wait_for_receipt(submitted: HttpResponse, job_id: string): Promise<AsrReceipt> {
    let receipt = parse_json(submitted.body) as AsrReceipt;
    const deadline = this.now() + ASR_DEADLINE_MS;
    while (receipt.ledgerState === "held" && this.now() < deadline) {
      await this.wait(POLL_INTERVAL_MS);
      const polled = await this.request(`asr/jobs/${encodeURIComponent(job_id)}`);
      receipt = parse_json(polled.body) as AsrReceipt;
    }
    if (receipt.ledgerState === "held") throw new Error("等待转写超时，可恢复此任务");
    return receipt;
  }

  /** The upload contract: exactly these headers, with the audio's length and nothing that authenticates. */
  private upload_headers(reply: Record<string, unknown>, length: number): [string, string][] {
    const required = reply.ossRequiredHeaders;
    const valid =
      typeof reply.ossPutUrl === "string" &&
      typeof reply.ossObjectKey === "string" &&
      reply.ossObjectKey !== "" &&
      reply.jobId !== undefined &&
      reply.jobId !== null &&
      required !== null &&
      typeof required === "object" &&
      !Array.isArray(required);
    if (!valid) throw new Error("预签名上传契约无效");
    const headers: [string, string][] = [];
    let content_length: string | null = null;
    for (const [name, value] of Object.entries(required as Record<string, unknown>)) {
      if (typeof value !== "string") throw new Error("预签名上传契约无效");
      const lower = name.toLowerCase();
      if (FORBIDDEN_UPLOAD_HEADERS.has(lower)) throw new Error("预签名上传契约无效");
      if (lower === "content-length") content_length = value;
      headers.push([name, value]);
    }
    if (content_length !== String(length)) throw new Error("预签名上传契约无效");
    return headers;
  }

  private upload_url(text: string): string {
    let url: URL;
    try {
      url = new URL(text);
    } catch {
      throw new Error("上传地址无效");
    }
    const loopback = url.protocol === "http:" && url.hostname === "127.0.0.1" && this.base.hostname === "127.0.0.1";
    if (url.username !== "" || url.password !== "" || (url.protocol !== "https:" && !loopback)) {
      throw new Error("上传地址无效");
    }
    return url.toString();
  }
}
