// Finding a work's original media in a captured reply, and naming the kind of
// a fetched file by its first bytes (servers often label media loosely).

function readPath(value, path) {
  let current = value;
  for (const segment of path.split('.')) {
    if (segment === '' || segment === '__proto__' || segment === 'prototype' || segment === 'constructor') return undefined;
    if (current === null || typeof current !== 'object' || !Object.hasOwn(current, segment)) return undefined;
    current = current[segment];
  }
  return current;
}

function present(value) {
  return value !== undefined && value !== null && value !== '' && !(Array.isArray(value) && value.length === 0);
}

function firstPresent(value, paths) {
  for (const path of paths ?? []) {
    const found = readPath(value, path);
    if (present(found)) return found;
  }
  return undefined;
}

function idText(value) {
  if (typeof value === 'string') return value.trim();
  if (Number.isSafeInteger(value)) return String(value);
  return '';
}

const URL_KEYS = ['url', 'masterUrl', 'master_url', 'url_default', 'urlDefault', 'url_list', 'play_addr', 'backupUrls',
  'backup_urls', 'info_list', 'infoList', 'url_pre', 'urlPre', 'h264', 'h265', 'av1'];

// The first https (or http) link found in a value, walking the usual media
// members in order, at most 8 levels down.
export function firstMediaUrl(value, depth = 0) {
  if (depth > 8 || value === null || value === undefined) return null;
  if (typeof value === 'string') return /^https?:\/\//.test(value) ? value : null;
  if (Array.isArray(value)) {
    for (const element of value) {
      const found = firstMediaUrl(element, depth + 1);
      if (found) return found;
    }
    return null;
  }
  if (typeof value === 'object') {
    for (const key of URL_KEYS) {
      if (Object.hasOwn(value, key)) {
        const found = firstMediaUrl(value[key], depth + 1);
        if (found) return found;
      }
    }
  }
  return null;
}

// The items of a reply, found with the rules' `listPaths` (a map of items,
// like the note page state's `noteDetailMap`, gives its values).
export function replyItems(payload, platformRules) {
  for (const path of platformRules?.listPaths ?? []) {
    const found = readPath(payload, path);
    if (Array.isArray(found) && found.length) return found;
    if (found && typeof found === 'object' && !Array.isArray(found)) {
      return present(firstPresent(found, platformRules.fieldPaths?.workId)) ? [found] : Object.values(found);
    }
  }
  return [];
}

// Where a Xiaohongshu note's origin-video key is served (a build setting).
export const XIAOHONGSHU_VIDEO_ORIGIN = 'https://sns-video-bd.xhscdn.com';
const ORIGIN_VIDEO_KEY_PATHS = [
  'note.video.consumer.originVideoKey', 'video.consumer.originVideoKey', 'note_card.video.consumer.originVideoKey',
  'note.video.consumer.origin_video_key', 'video.consumer.origin_video_key', 'note_card.video.consumer.origin_video_key',
];

function originVideoUrl(item) {
  const key = String(firstPresent(item, ORIGIN_VIDEO_KEY_PATHS) ?? '').trim().replace(/^\/+/, '');
  if (!/^[A-Za-z0-9][A-Za-z0-9/._-]{3,255}$/.test(key) || key.includes('..')) return null;
  return `${XIAOHONGSHU_VIDEO_ORIGIN}/${key}`;
}

// The original media of work `workId` in `payload`: {workId, title, items:
// [{index, url, kind: 'video'|'image'}]}, or null when the reply does not hold
// that work. A picture note gives its pictures by position; a video its one
// video (index 0).
const DOUYIN_PICTURE_POST_TYPE = 68;
const DOUYIN_ITEM_TYPE_PATHS = ['aweme_type', 'aweme_info.aweme_type', 'aweme.aweme_type'];
const SOUND_FILE = /\.(?:mp3|m4a|aac|wav|flac|ogg|oga|opus|amr|wma)$/i;

// Whether an address names a sound file (a picture post's music) rather than a video.
export function isSoundUrl(href) {
  let path;
  try {
    path = new URL(href).pathname;
  } catch {
    return false;
  }
  return SOUND_FILE.test(path) || path.includes('/ies-music/');
}

export function originalMedia(payload, platformRules, workId) {
  const fields = platformRules?.fieldPaths ?? {};
  const item = replyItems(payload, platformRules)
    .find((candidate) => idText(firstPresent(candidate, fields.workId)) === workId);
  if (!item) return null;
  const title = String(firstPresent(item, fields.title) ?? firstPresent(item, fields.descText) ?? '').trim();
  const items = [];
  const images = firstPresent(item, fields.imageCandidates);
  const contentType = String(firstPresent(item, fields.contentType) ?? '');
  let video = null;
  for (const path of fields.videoCandidates ?? []) {
    video = firstMediaUrl(readPath(item, path));
    if (video && isSoundUrl(video)) video = null;
    if (video) break;
  }
  video ??= originVideoUrl(item);
  const hasImages = Array.isArray(images) && images.length > 0;
  // A Douyin picture post (item type 68) carries its background music where a
  // video's address would be: its pictures are the original.
  const picturePost = DOUYIN_ITEM_TYPE_PATHS.some((path) => readPath(item, path) === DOUYIN_PICTURE_POST_TYPE);
  const pictureNote = ['image_note', 'normal', 'image'].includes(contentType)
    || (contentType !== 'video' && (picturePost || (hasImages && !video)));
  if (pictureNote) {
    if (Array.isArray(images)) {
      images.forEach((image, index) => {
        const url = firstMediaUrl(image);
        if (url) items.push({ index, url, kind: 'image' });
      });
    }
  } else if (video) {
    items.push({ index: 0, url: video, kind: 'video' });
  }
  return { workId, title, items };
}

// The bridge's MIME type for a file's first bytes, 'image/avif' for an AVIF
// picture (which must be converted first), or null for anything else.
export function sniffMediaMime(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const ascii = (from, to) => String.fromCharCode(...b.subarray(from, to));
  if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return 'image/jpeg';
  if (b.length >= 8 && ascii(0, 8) === '\x89PNG\r\n\x1a\n') return 'image/png';
  if (b.length >= 12 && ascii(0, 4) === 'RIFF' && ascii(8, 12) === 'WEBP') return 'image/webp';
  if (b.length >= 12 && ascii(4, 8) === 'ftyp') {
    const brand = ascii(8, 12);
    if (brand === 'avif' || brand === 'avis') return 'image/avif';
    return 'video/mp4';
  }
  if (b.length >= 3 && (ascii(0, 3) === 'ID3' || (b[0] === 0xff && (b[1] & 0xe0) === 0xe0))) return 'audio/mpeg';
  return null;
}

// True when the link may be fetched for an original: https on one of the
// platform page hosts or on (a subdomain of) one of the media domains.
export function mediaUrlAllowed(rules, platform, mediaUrl) {
  let url;
  try {
    url = new URL(mediaUrl);
  } catch {
    return false;
  }
  if (url.protocol !== 'https:' || url.username || url.password || url.port) return false;
  const entry = rules?.platforms?.[platform];
  if ((entry?.hosts ?? []).includes(url.hostname)) return true;
  return (entry?.mediaHosts ?? []).some((domain) => url.hostname === domain || url.hostname.endsWith(`.${domain}`));
}
