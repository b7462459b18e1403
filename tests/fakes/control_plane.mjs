#!/usr/bin/env node
// A loopback stand-in of the maker's control plane (/v1/*) and, on an origin
// of its own, its object storage (/oss/*), for tests only. It checks every
// request the way the real service must: member types and ranges, the
// idempotency key in header and body (a key used again with other content is
// refused with 409), the signed upload link (expiry and signature) with the
// exact header set and digest of the direct upload, the JPEG pictures of text
// recognition. Node only, no packages.
//
//   node tests/fakes/control_plane.mjs [--port N] [--storage-port N] [--idle-ms MS]
//
// Prints "PORT <n> STORAGE <m>" on its first line (the control plane's port,
// then object storage's), then serves until no request came for the idle time
// (default ten minutes). Test control, on the control plane's port:
//   GET  /__key        {keyId, publicKeyBase64}: the Ed25519 key made at start
//   POST /__scenario   merges into the scenario (see DEFAULT_SCENARIO; a null
//                      member removes it) and queues one-shot replies:
//                      {"overrides":[{"endpoint":"ocr/extract","status":413,
//                      "body":{...},"delayMs":0,"count":1,"headers":{}}]};
//                      endpoint "oss" is the upload to object storage
//   POST /__expire     {"idempotencyKey": k}: the service forgets the key and
//                      its transcription job, as when a job expires
//   GET  /__requests   the request log of both origins (entries of object
//                      storage have "origin": "storage")
//   POST /__reset      forgets state, log, scenario and overrides
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createHash, createHmac, generateKeyPairSync, randomBytes, randomUUID, sign, timingSafeEqual } from "node:crypto";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const IDLE_MS = option("--idle-ms", 600_000);

const KEY_ID = "rules-test";
const { publicKey, privateKey } = generateKeyPairSync("ed25519");
const PUBLIC_KEY_BASE64 = publicKey.export({ format: "der", type: "spki" }).subarray(-32).toString("base64");

const MAX_AUDIO_BYTES = 52_428_800;
const MAX_OCR_IMAGE_BYTES = 524_288;
const POLISH_MODES = ["polish", "breakdown", "rewrite", "comment_cluster", "chapters", "compliance_polish"];
// Never part of an upload: object storage authenticates by the signed link.
const FORBIDDEN_UPLOAD_HEADERS = ["authorization", "cookie", "proxy-authorization"];
// Headers a client's transport adds on its own and an upload may carry
// besides the signed ones; anything else is refused as not signed.
const TRANSPORT_HEADERS = ["host", "connection"];
// Upload links are signed with this, made at start.
const LINK_SECRET = randomBytes(32);

const DEFAULT_SCENARIO = {
  rules: {
    ruleVersion: "2027.01.01",
    publishedAt: "2027-01-01T00:00:00+00:00",
    minDesktopVersion: "1.0.0",
    badSignature: false,
  },
  asr: {
    heldPolls: 1, // receipts "held" before the outcome
    outcome: "committed", // or "released"
    releaseReason: "empty_speech",
    segments: [
      { seq: 0, startMs: 0, endMs: 1800, speaker: null, text: "大家好" },
      { seq: 1, startMs: 1800, endMs: 3600, speaker: null, text: "今天聊聊火锅" },
    ],
    // Required upload headers beside Content-Length; the link's signature
    // covers them, as object storage's signed links usually cover the type.
    requiredHeaders: { "Content-Type": "audio/mpeg" },
    uploadUrl: null, // an upload link to hand out instead of our own
    uploadLinkTtlSec: 900, // how long a signed upload link is valid
    uploadBytesPerSec: 0, // object storage reads uploads at this rate (0: at once)
  },
  ocr: { pending: 1, texts: {}, frameIndexOffset: 0 },
  polish: { pending: 1, texts: {} },
};

let scenario;
let overrides;
let log;
let asrByKey; // idempotency key -> {jobId, objectKey, sha256, size, uploaded, polls, receipt}
let asrByJob;
let pendingByKey; // 202 counters of ocr/polish per idempotency key
let requestByKey; // "<endpoint> <key>" -> the request's content, to refuse a key used again with other content
function reset() {
  scenario = structuredClone(DEFAULT_SCENARIO);
  overrides = [];
  log = [];
  asrByKey = new Map();
  asrByJob = new Map();
  pendingByKey = new Map();
  requestByKey = new Map();
}
reset();

function forget(key) {
  const job = asrByKey.get(key);
  if (job) asrByJob.delete(job.jobId);
  asrByKey.delete(key);
  pendingByKey.delete(key);
  for (const name of [...requestByKey.keys()]) if (name.endsWith(` ${key}`)) requestByKey.delete(name);
}

// Merges `patch` into `target`, objects member by member; with `nullRemoves`
// a null member deletes the target's.
function merge(target, patch, nullRemoves = false) {
  for (const [k, v] of Object.entries(patch)) {
    if (v === null && nullRemoves) delete target[k];
    else if (v && typeof v === "object" && !Array.isArray(v) && target[k] && typeof target[k] === "object") {
      merge(target[k], v, nullRemoves);
    } else target[k] = v;
  }
}

class Refusal extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}
const refuse = (status, message) => {
  throw new Refusal(status, message);
};

const isInt = (v, lo, hi) => Number.isInteger(v) && v >= lo && v <= hi;
const isText = (v) => typeof v === "string" && v.length > 0;

// JSON text with members in name order at every level.
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(",")}]`;
  if (value && typeof value === "object") {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(",")}}`;
  }
  return JSON.stringify(value);
}

// The key in header and body; a key already used at this endpoint must come
// with the same content, as the service answers every repetition as the same
// request. A request is bound to its key once it is accepted (a refused one
// binds nothing); `accepted` does that.
let accepted = () => {};
function checkKey(req, body, endpoint) {
  if (!isText(body.idempotencyKey)) refuse(400, "idempotencyKey must be text");
  if (req.headers["idempotency-key"] !== body.idempotencyKey) refuse(400, "Idempotency-Key header must equal the body's key");
  const name = `${endpoint} ${body.idempotencyKey}`;
  const content = canonical(body);
  const earlier = requestByKey.get(name);
  if (earlier !== undefined && earlier !== content) refuse(409, "Idempotency-Key reused with a different request");
  accepted = () => requestByKey.set(name, content);
}

// The signature of an upload link: method, object, expiry and the signed
// headers (lower-case names, in name order).
function linkSignature(objectKey, expires, headers) {
  const signed = Object.entries(headers)
    .map(([k, v]) => `${k.toLowerCase()}:${v}`)
    .sort()
    .join("\n");
  return createHmac("sha256", LINK_SECRET).update(`PUT\n${objectKey}\n${expires}\n${signed}`).digest("hex");
}

// The platforms of the program's built-in package, so that an installed
// package still reads captures (a bare one where the copy is missing).
const BUILT_IN_PLATFORMS = (() => {
  try {
    const url = new URL("../../web/src/engines/fixtures/built_in_rules.json", import.meta.url);
    return JSON.parse(readFileSync(url, "utf8")).platforms;
  } catch {
    return { douyin: { enabled: true }, xiaohongshu: { enabled: true } };
  }
})();

function signedEnvelope() {
  const r = scenario.rules;
  const platforms = Object.fromEntries(
    Object.entries(BUILT_IN_PLATFORMS).map(([name, rules]) => [name, { ...rules, minDesktopVersion: r.minDesktopVersion }]),
  );
  const pkg = {
    schemaVersion: 1,
    ruleVersion: r.ruleVersion,
    publishedAt: r.publishedAt,
    platforms,
  };
  const payload = Buffer.from(JSON.stringify(pkg));
  const signature = sign(null, payload, privateKey);
  if (r.badSignature) signature[0] ^= 0xff;
  return { keyId: KEY_ID, payloadBase64: payload.toString("base64"), signatureEd25519: signature.toString("base64") };
}

function receiptOf(job) {
  if (job.polls > 0) return { ledgerState: "held" };
  const a = scenario.asr;
  job.receipt =
    a.outcome === "released"
      ? { ledgerState: "released", releaseReason: a.releaseReason }
      : { ledgerState: "committed", segments: a.segments };
  return job.receipt;
}

// SOI, then the first start-of-frame segment's height and width.
function jpegSize(bytes) {
  if (bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) return null;
  let i = 2;
  while (i + 9 < bytes.length) {
    if (bytes[i] !== 0xff) return null;
    const marker = bytes[i + 1];
    const length = bytes.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
      return { height: bytes.readUInt16BE(i + 5), width: bytes.readUInt16BE(i + 7) };
    }
    i += 2 + length;
  }
  return null;
}

function pendingTurn(key, pending) {
  const seen = pendingByKey.get(key) ?? 0;
  pendingByKey.set(key, seen + 1);
  return seen < pending;
}

const routes = {
  "GET rules/latest": (req) => {
    const envelope = signedEnvelope();
    const etag = `"${createHash("sha256").update(JSON.stringify(envelope)).digest("hex").slice(0, 32)}"`;
    if (req.headers["if-none-match"] === etag) return { status: 304, headers: { ETag: etag } };
    return { status: 200, body: envelope, headers: { ETag: etag } };
  },

  "POST asr/prepare": (req, body) => {
    checkKey(req, body, "asr/prepare");
    if (!/^[0-9a-f]{64}$/.test(body.audioSha256 ?? "")) refuse(400, "audioSha256 must be 64 lower-case hex digits");
    if (!isInt(body.fileSizeBytes, 1, MAX_AUDIO_BYTES)) refuse(413, "fileSizeBytes out of range");
    if (!isInt(body.estimatedDurationSec, 1, 14_400)) refuse(422, "estimatedDurationSec out of range");
    if (typeof body.isPublicWork !== "boolean") refuse(400, "isPublicWork must be boolean");
    if (!isText(body.platform) || typeof body.workId !== "string") refuse(400, "platform and workId are required");
    if (body.engine !== "paraformer_v2" || body.language !== "zh") refuse(400, "engine/language");
    const known = asrByKey.get(body.idempotencyKey);
    if (known?.receipt) return { status: 200, body: { receipt: known.receipt } };
    const job = known ?? {
      jobId: randomUUID(),
      objectKey: `audio/${body.idempotencyKey}.m4a`,
      sha256: body.audioSha256,
      size: body.fileSizeBytes,
      uploaded: false,
      submitted: false,
      polls: scenario.asr.heldPolls,
      receipt: null,
    };
    asrByKey.set(body.idempotencyKey, job);
    asrByJob.set(job.jobId, job);
    // Each prepare signs a fresh link for the headers it requires.
    const required = { "Content-Length": String(job.size), ...scenario.asr.requiredHeaders };
    job.signedHeaders = required;
    const expires = Math.floor(Date.now() / 1000) + scenario.asr.uploadLinkTtlSec;
    const query = `expires=${expires}&signature=${linkSignature(job.objectKey, expires, required)}`;
    return {
      status: 200,
      body: {
        jobId: job.jobId,
        ossObjectKey: job.objectKey,
        ossPutUrl: scenario.asr.uploadUrl ?? `http://127.0.0.1:${storagePort()}/oss/${job.objectKey}?${query}`,
        ossRequiredHeaders: required,
      },
    };
  },

  "POST asr/submit": (req, body) => {
    checkKey(req, body, "asr/submit");
    const job = asrByJob.get(body.jobId);
    if (!job || job !== asrByKey.get(body.idempotencyKey)) refuse(404, "unknown job");
    if (body.ossObjectKey !== job.objectKey) refuse(400, "ossObjectKey does not match the job");
    if (!job.uploaded) refuse(409, "audio not uploaded");
    job.submitted = true;
    return { status: 200, body: job.receipt ?? receiptOf(job) };
  },

  "GET asr/jobs": (req, body, rest) => {
    const job = asrByJob.get(decodeURIComponent(rest));
    if (!job || !job.submitted) refuse(404, "unknown job");
    if (!job.receipt && job.polls > 0) job.polls -= 1;
    return { status: 200, body: job.receipt ?? receiptOf(job) };
  },

  "POST ocr/extract": (req, body) => {
    checkKey(req, body, "ocr/extract");
    if (typeof body.isPublicWork !== "boolean") refuse(400, "isPublicWork must be boolean");
    const images = body.images;
    if (!Array.isArray(images) || images.length < 1 || images.length > 8) refuse(400, "images: 1 to 8");
    for (const image of images) {
      if (!isInt(image?.frameIndex, 0, 1_000_000)) refuse(400, "frameIndex must be a whole number");
      const prefix = "data:image/jpeg;base64,";
      if (typeof image.dataUrl !== "string" || !image.dataUrl.startsWith(prefix)) refuse(400, "dataUrl must be a JPEG data URL");
      const bytes = Buffer.from(image.dataUrl.slice(prefix.length), "base64");
      if (bytes.length > MAX_OCR_IMAGE_BYTES) refuse(413, "picture over 512 KiB");
      const size = jpegSize(bytes);
      if (!size) refuse(422, "not a JPEG picture");
      if (size.width > 1280 || size.height > 1280 || size.width < 1 || size.height < 1) refuse(422, "picture over 1280 pixels");
    }
    if (pendingTurn(body.idempotencyKey, scenario.ocr.pending)) return { status: 202, body: { state: "working" } };
    const o = scenario.ocr;
    return {
      status: 200,
      body: {
        blocks: images.map((image) => ({
          frameIndex: image.frameIndex + o.frameIndexOffset,
          text: o.texts[image.frameIndex] ?? `画面文字${image.frameIndex}`,
        })),
      },
    };
  },

  "POST ai/polish": (req, body) => {
    checkKey(req, body, "ai/polish");
    if (!POLISH_MODES.includes(body.mode)) refuse(400, "Invalid polish mode");
    if (typeof body.transcriptText !== "string") refuse(400, "transcriptText must be text");
    if (body.mode === "polish" && body.glossaryTerms !== undefined && !Array.isArray(body.glossaryTerms)) {
      refuse(400, "glossaryTerms must be a list");
    }
    if (pendingTurn(body.idempotencyKey, scenario.polish.pending)) return { status: 202, body: { state: "working" } };
    const text = scenario.polish.texts[body.mode] ?? (body.mode === "polish" ? body.transcriptText : `【${body.mode}】${body.transcriptText}`);
    return { status: 200, body: { text } };
  },
};

function upload(req, bytes, url) {
  const objectKey = decodeURIComponent(url.pathname.slice("/oss/".length));
  const job = [...asrByJob.values()].find((j) => j.objectKey === objectKey);
  if (!job) refuse(404, "unknown object");
  // The link: not expired, and signed by us for this object and these headers.
  const expires = Number(url.searchParams.get("expires"));
  if (!Number.isInteger(expires) || expires * 1000 < Date.now()) refuse(403, "upload link expired");
  const given = Buffer.from(url.searchParams.get("signature") ?? "");
  const expected = Buffer.from(linkSignature(objectKey, expires, job.signedHeaders));
  if (given.length !== expected.length || !timingSafeEqual(given, expected)) refuse(403, "upload link signature does not match");
  const required = Object.fromEntries(Object.entries(job.signedHeaders).map(([k, v]) => [k.toLowerCase(), v]));
  for (const name of Object.keys(req.headers)) {
    if (FORBIDDEN_UPLOAD_HEADERS.includes(name)) refuse(403, `header not allowed on the upload: ${name}`);
    if (!(name in required) && !TRANSPORT_HEADERS.includes(name)) refuse(403, `header not signed: ${name}`);
  }
  for (const [name, value] of Object.entries(required)) {
    if (req.headers[name] !== value) refuse(403, `signed header ${name} differs`);
  }
  if (bytes.length !== job.size) refuse(400, "length differs from the prepared size");
  if (createHash("sha256").update(bytes).digest("hex") !== job.sha256) refuse(400, "digest differs from the prepared one");
  if (job.uploaded) return { status: 409, body: { error: "already stored" } };
  job.uploaded = true;
  return { status: 200 };
}

// Takes up the next scripted reply of `endpoint`, if any, and waits its delay;
// when it names a status, sends it. Gives the override
// (or undefined).
async function scripted(endpoint, entry, res) {
  const override = overrides.find((o) => o.endpoint === endpoint && o.count > 0);
  if (!override) return undefined;
  override.count -= 1;
  if (override.delayMs) await new Promise((r) => setTimeout(r, override.delayMs));
  if (override.status !== undefined) {
    entry.status = override.status;
    send(res, { status: override.status, body: override.body, headers: override.headers });
  }
  return override;
}

function send(res, reply) {
  const headers = { ...(reply.headers ?? {}) };
  let text = "";
  if (reply.body !== undefined && reply.status !== 304) {
    text = typeof reply.body === "string" ? reply.body : JSON.stringify(reply.body);
    headers["Content-Type"] = "application/json";
  }
  res.writeHead(reply.status, headers);
  res.end(text);
}

let idleTimer;
const touch = () => {
  clearTimeout(idleTimer);
  idleTimer = setTimeout(() => process.exit(0), IDLE_MS);
};

// The request's bytes; object storage reads them at the scenario's rate.
function readBody(req, throttled) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let received = 0;
    const started = Date.now();
    req.on("data", (chunk) => {
      chunks.push(chunk);
      received += chunk.length;
      const rate = throttled ? scenario.asr.uploadBytesPerSec : 0;
      const due = rate > 0 ? started + (received / rate) * 1000 : 0;
      if (due > Date.now()) {
        req.pause();
        setTimeout(() => req.resume(), due - Date.now());
      }
    });
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

async function controlPlane(req, res) {
  touch();
  let bytes;
  try {
    bytes = await readBody(req, false);
  } catch {
    return; // the client went away
  }
  const url = new URL(req.url, "http://127.0.0.1");
  const path = url.pathname;
  let body = {};
  const entry = {
    method: req.method,
    path: req.url,
    headers: req.headers,
    bodyLength: bytes.length,
    bodySha256: createHash("sha256").update(bytes).digest("hex"),
  };
  try {
    if (path === "/__key") return send(res, { status: 200, body: { keyId: KEY_ID, publicKeyBase64: PUBLIC_KEY_BASE64 } });
    if (path === "/__requests") return send(res, { status: 200, body: log });
    if (path === "/__reset") {
      reset();
      return send(res, { status: 200, body: {} });
    }
    if (path === "/__scenario") {
      const patch = JSON.parse(bytes.toString() || "{}");
      for (const o of patch.overrides ?? []) overrides.push({ count: 1, ...o });
      delete patch.overrides;
      merge(scenario, patch, true);
      return send(res, { status: 200, body: scenario });
    }
    if (path === "/__expire") {
      forget(JSON.parse(bytes.toString() || "{}").idempotencyKey);
      return send(res, { status: 200, body: {} });
    }
    log.push(entry);
    // Object storage is not served here: an upload sent to the control
    // plane's origin is a fault of the client.
    if (!path.startsWith("/v1/")) refuse(404, "not found");
    let endpoint = path.slice(4);
    let rest = "";
    if (endpoint.startsWith("asr/jobs/")) {
      rest = endpoint.slice("asr/jobs/".length);
      endpoint = "asr/jobs";
    }
    if (bytes.length > 0) {
      if (req.headers["content-type"] !== "application/json") refuse(415, "JSON bodies only");
      try {
        body = JSON.parse(bytes.toString());
      } catch {
        refuse(400, "body is not JSON");
      }
      if (!body || typeof body !== "object" || Array.isArray(body)) refuse(400, "body must be an object");
      entry.json = body;
    }
    const override = await scripted(endpoint, entry, res);
    if (override?.status !== undefined) return;
    const route = routes[`${req.method} ${endpoint}`];
    if (!route) refuse(404, `no route ${req.method} ${endpoint}`);
    accepted = () => {};
    const reply = route(req, body, rest);
    if (reply.status < 300) accepted();
    if (override?.body !== undefined && reply.status === 200) merge(reply.body, override.body);
    entry.status = reply.status;
    send(res, reply);
  } catch (error) {
    fail(res, entry, error);
  }
}

async function objectStorage(req, res) {
  touch();
  const entry = { origin: "storage", method: req.method, path: req.url, headers: req.headers };
  log.push(entry);
  try {
    const started = Date.now();
    const bytes = await readBody(req, true);
    entry.bodyLength = bytes.length;
    entry.bodySha256 = createHash("sha256").update(bytes).digest("hex");
    entry.readMs = Date.now() - started;
    const url = new URL(req.url, "http://127.0.0.1");
    if (!url.pathname.startsWith("/oss/")) refuse(404, "not found");
    if (req.method !== "PUT") refuse(405, "object storage takes PUT");
    if ((await scripted("oss", entry, res))?.status !== undefined) return;
    const reply = upload(req, bytes, url);
    entry.status = reply.status;
    send(res, reply);
  } catch (error) {
    fail(res, entry, error);
  }
}

function fail(res, entry, error) {
  const status = error instanceof Refusal ? error.status : 500;
  entry.status = status;
  entry.refusal = error.message;
  send(res, { status, body: { error: error.message } });
}

const server = createServer((req, res) => void controlPlane(req, res));
const storage = createServer((req, res) => void objectStorage(req, res));
const storagePort = () => storage.address().port;
// Idle connections stay open until the client closes them: a server closing
// one after its keep-alive time races a test's next request on it.
server.keepAliveTimeout = 0;
storage.keepAliveTimeout = 0;

const listen = (srv, port) => new Promise((resolve) => srv.listen(port, "127.0.0.1", resolve));
await listen(server, option("--port", 0));
await listen(storage, option("--storage-port", 0));
process.stdout.write(`PORT ${server.address().port} STORAGE ${storagePort()}\n`);
touch();
