// Builds what the extension sends to the bridge: capture envelopes and media
// stream requests, checked here the way the bridge checks them, so a capture
// the bridge would refuse is caught before it is sent.

export const PROTOCOL_VERSION = 1;
export const CAPTURE_PLATFORMS = ['douyin', 'xiaohongshu'];
export const SCENES = ['like', 'search', 'single', 'creator', 'collection'];
export const CAPTURE_LAYERS = ['L1_PASSIVE_INTERCEPT', 'L2_DOM_FALLBACK'];
export const CAPTURE_BODY_LIMIT = 4194304;
export const MEDIA_FILE_LIMIT = 1073741824;
export const MEDIA_MIME_TYPES = ['video/mp4', 'audio/mpeg', 'image/jpeg', 'image/png', 'image/webp'];
export const WORK_TITLE_HEADER_LIMIT = 8192;
export const WORK_TITLE_LIMIT = 256;

export class EnvelopeError extends Error {}

// `value` with every string (member names too) made well-formed: a lone
// UTF-16 surrogate, as a cut-off emoji in a title or comment leaves, becomes
// U+FFFD. JSON.stringify writes a lone surrogate as an escape that names no
// character, and one such escape would lose the whole capture.
export function wellFormed(value) {
  if (typeof value === 'string') return value.toWellFormed();
  if (Array.isArray(value)) return value.map(wellFormed);
  if (value !== null && typeof value === 'object') {
    const copy = {};
    for (const [key, member] of Object.entries(value)) {
      Object.defineProperty(copy, key.toWellFormed(),
        { value: wellFormed(member), enumerable: true, writable: true, configurable: true });
    }
    return copy;
  }
  return value;
}

// True when the rules in force allow captures of `platform` on `pageUrl`: the
// platform is enabled and the page is https, without credentials or port, on
// one of the platform's hosts exactly.
export function pageAllowed(rules, platform, pageUrl) {
  const entry = rules?.platforms?.[platform];
  if (!entry || entry.enabled !== true || !Array.isArray(entry.hosts)) return false;
  let url;
  try {
    url = new URL(pageUrl);
  } catch {
    return false;
  }
  if (url.protocol !== 'https:' || url.username || url.password || url.port) return false;
  return entry.hosts.some((host) => typeof host === 'string' && host === url.hostname);
}

// A CaptureEnvelope for the bridge. `capturedAt` defaults to now.
export function buildCaptureEnvelope({ rules, platform, rawPayload, scene, captureLayer, pageUrl,
                                       capturedAt = new Date().toISOString() }) {
  if (!CAPTURE_PLATFORMS.includes(platform)) throw new EnvelopeError('platform');
  if (rawPayload === undefined) throw new EnvelopeError('rawPayload');
  if (!SCENES.includes(scene)) throw new EnvelopeError('scene');
  if (!CAPTURE_LAYERS.includes(captureLayer)) throw new EnvelopeError('captureLayer');
  if (!pageAllowed(rules, platform, pageUrl)) throw new EnvelopeError('pageUrl');
  const ruleVersion = rules?.ruleVersion;
  if (typeof ruleVersion !== 'string' || ruleVersion === '') throw new EnvelopeError('ruleVersion');
  const envelope = {
    protocolVersion: PROTOCOL_VERSION,
    platform,
    rawPayload: wellFormed(rawPayload),
    scene,
    captureLayer,
    pageUrl,
    ruleVersion,
    capturedAt,
  };
  if (new TextEncoder().encode(JSON.stringify(envelope)).length > CAPTURE_BODY_LIMIT) {
    throw new EnvelopeError('too large');
  }
  return envelope;
}

// The X-Work-Title value: the title cut to 256 characters, percent-encoded as
// UTF-8 (a lone surrogate as U+FFFD), and dropped when it would not fit the header limit.
export function encodeWorkTitle(title) {
  if (typeof title !== 'string') return null;
  const trimmed = Array.from(title.toWellFormed().trim()).slice(0, WORK_TITLE_LIMIT).join('');
  if (trimmed === '') return null;
  const encoded = encodeURIComponent(trimmed);
  return encoded.length <= WORK_TITLE_HEADER_LIMIT ? encoded : null;
}

const WORK_ID_PATTERN = /^[^\u0000-\u001f\u007f-\u009f/?#]+$/;

// Headers and body of one media stream request.
export function buildMediaStreamRequest({ platform, workId, index = 0, mime, title, body }) {
  if (!CAPTURE_PLATFORMS.includes(platform)) throw new EnvelopeError('platform');
  if (typeof workId !== 'string' || !WORK_ID_PATTERN.test(workId) ||
      new TextEncoder().encode(workId).length > 256) {
    throw new EnvelopeError('workId');
  }
  if (!Number.isInteger(index) || index < 0 || index > 65535) throw new EnvelopeError('index');
  if (!MEDIA_MIME_TYPES.includes(mime)) throw new EnvelopeError('mime');
  const headers = {
    'X-Platform': platform,
    'X-Work-Id': workId,
    'X-Media-Index': String(index),
    'X-Content-Mime': mime,
  };
  const encodedTitle = encodeWorkTitle(title);
  if (encodedTitle !== null) headers['X-Work-Title'] = encodedTitle;
  return { headers, body };
}
