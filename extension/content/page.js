// Built by scripts/bundle_extension.mjs from extension/content/src/page.js: edit that file, not this one.
(() => {
'use strict';

// extension/lib/scene.js
const module_scene_0 = (() => {
  // Which platform a page belongs to and which of the five capture scenes it
  // is, read from the page address alone.

  // The platform whose rule `hosts` list the page's host exactly, or null.
  function platformOfPage(rules, pageUrl) {
    let url;
    try {
      url = new URL(pageUrl);
    } catch {
      return null;
    }
    for (const [platform, entry] of Object.entries(rules?.platforms ?? {})) {
      if (Array.isArray(entry?.hosts) && entry.hosts.includes(url.hostname)) return platform;
    }
    return null;
  }

  const WORK_ID = '[A-Za-z0-9_-]+';
  const DOUYIN_WORK = new RegExp(`^/(?:video|note)/(${WORK_ID})/?$`);
  const XHS_WORK = new RegExp(`^/(?:explore|discovery/item|search_result)/(${WORK_ID})/?$`);

  // The work id of a work's own page (or of a work opened over a list, as
  // Douyin's `modal_id` does), else null.
  function pageWorkId(platform, pageUrl) {
    let url;
    try {
      url = new URL(pageUrl);
    } catch {
      return null;
    }
    if (platform === 'douyin') {
      const modal = url.searchParams.get('modal_id');
      if (modal && /^\d+$/.test(modal)) return modal;
      return DOUYIN_WORK.exec(url.pathname)?.[1] ?? null;
    }
    return XHS_WORK.exec(url.pathname)?.[1] ?? null;
  }

  // "creator", "search", "single", "like" or "collection"; null for pages that
  // are none of them (home feeds, settings), where nothing is captured.
  function sceneOfPage(platform, pageUrl) {
    let url;
    try {
      url = new URL(pageUrl);
    } catch {
      return null;
    }
    if (pageWorkId(platform, pageUrl) !== null) return 'single';
    const path = url.pathname;
    const query = url.searchParams;
    if (platform === 'douyin') {
      if (/^\/user\/[^/]+\/?$/.test(path)) {
        const tab = query.get('showTab');
        if (tab === 'like') return 'like';
        if (tab === 'favorite_collection' || tab === 'collection') return 'collection';
        return 'creator';
      }
      if (/^\/search\//.test(path) || path === '/search' || /^\/root\/search\//.test(path)) return 'search';
      if (/^\/collection\/[^/]+\/?$/.test(path)) return 'collection';
      return null;
    }
    if (platform === 'xiaohongshu') {
      if (/^\/user\/profile\/[^/]+\/?$/.test(path)) {
        const tab = query.get('tab');
        if (tab === 'liked' || tab === 'like') return 'like';
        if (tab === 'fav' || tab === 'collect' || tab === 'collection') return 'collection';
        return 'creator';
      }
      if (/^\/search_result\/?$/.test(path)) return 'search';
      if (/^\/board\/[^/]+\/?$/.test(path)) return 'collection';
      return null;
    }
    return null;
  }
  return { platformOfPage, pageWorkId, sceneOfPage };
})();

// extension/lib/intercept.js
const module_intercept_1 = (() => {
  // Which intercepted replies are captures: a reply counts when its request went
  // over https to one of the platform's hosts in the rules (or a subdomain of
  // one: Xiaohongshu's API answers from its own subdomain) and the path equals
  // one of the rules' `l1InterceptUrlPatterns` or lies below it (whole path
  // segments only, so "/api/sns/web/v1/feed" does not take in
  // "/api/sns/web/v1/feedback"). A page may ask other hosts for the same paths;
  // those replies are not the platform's and are never captured.

  function pathMatchesPattern(path, pattern) {
    if (typeof pattern !== 'string' || !pattern.startsWith('/')) return false;
    const base = pattern.endsWith('/') ? pattern.slice(0, -1) : pattern;
    return path === base || path.startsWith(`${base}/`);
  }

  function hostNamedByRules(hosts, hostname) {
    if (!Array.isArray(hosts)) return false;
    return hosts.some((host) => typeof host === 'string' && host !== ''
      && (hostname === host || hostname.endsWith(`.${host}`)));
  }

  // True when `requestUrl` (absolute, or relative to `pageUrl`) is a reply of
  // the platform whose rules are `platformRules`: https, no credentials or
  // port, a host the rules name, a path among the patterns.
  function isCaptureReply(platformRules, requestUrl, pageUrl) {
    const patterns = platformRules?.l1InterceptUrlPatterns;
    if (!Array.isArray(patterns)) return false;
    let url;
    try {
      url = new URL(requestUrl, pageUrl);
    } catch {
      return false;
    }
    if (url.protocol !== 'https:' || url.username || url.password || url.port) return false;
    if (!hostNamedByRules(platformRules.hosts, url.hostname)) return false;
    return patterns.some((pattern) => pathMatchesPattern(url.pathname, pattern));
  }
  return { pathMatchesPattern, hostNamedByRules, isCaptureReply };
})();

// extension/lib/pacing.js
const module_pacing_2 = (() => {
  // Pacing of automatic scrolling within the rules' `safetyLimits`: a random
  // pause between scrolls inside the allowed range, a stop after too many
  // errors in a row, and a stop as soon as a captcha or sign-in text shows.

  const DEFAULT_LIMITS = { scrollDelayMsMin: 1500, scrollDelayMsMax: 3000, maxConsecutiveErrors: 3, captchaKeywords: [] };

  // The limits with missing or broken members replaced by cautious defaults.
  function safeLimits(limits) {
    const num = (value) => (Number.isFinite(value) && value >= 0 ? value : null);
    const min = num(limits?.scrollDelayMsMin) ?? DEFAULT_LIMITS.scrollDelayMsMin;
    const max = Math.max(min, num(limits?.scrollDelayMsMax) ?? Math.max(min, DEFAULT_LIMITS.scrollDelayMsMax));
    const errors = Number.isInteger(limits?.maxConsecutiveErrors) && limits.maxConsecutiveErrors > 0
      ? limits.maxConsecutiveErrors : DEFAULT_LIMITS.maxConsecutiveErrors;
    const keywords = Array.isArray(limits?.captchaKeywords)
      ? limits.captchaKeywords.filter((k) => typeof k === 'string' && k.trim() !== '') : [];
    return { scrollDelayMsMin: min, scrollDelayMsMax: max, maxConsecutiveErrors: errors, captchaKeywords: keywords };
  }

  // A whole number of milliseconds from min to max inclusive.
  function scrollDelay(limits, random = Math.random) {
    const { scrollDelayMsMin: min, scrollDelayMsMax: max } = safeLimits(limits);
    return Math.min(max, min + Math.floor(random() * (max - min + 1)));
  }

  // The first captcha keyword found in `text` (Latin letters in any case).
  function findCaptchaKeyword(text, keywords) {
    if (typeof text !== 'string') return null;
    const lower = text.toLowerCase();
    return keywords.find((keyword) => lower.includes(keyword.toLowerCase())) ?? null;
  }

  const STOP_TEXT = {
    captcha: (keyword) => `页面出现验证提示（${keyword}），已停止自动滚动，请先在页面中完成验证`,
    errors: (count) => `连续 ${count} 次没有采到新内容，已停止自动滚动`,
    failed: (count, error) => `连续 ${count} 次采集没有存入 Vantrel（${error}），已停止自动滚动`,
    disabled: () => '采集规则已停用该平台，已停止自动滚动',
    end: () => '已到页面底部，自动采集结束',
    user: () => '已停止自动滚动',
  };

  // One automatic scrolling run: ask `check` before every scroll; report each
  // scroll's outcome with `record`.
  class ScrollRun {
    constructor(limits) {
      this.limits = safeLimits(limits);
      this.consecutiveErrors = 0;
      this.lastFailure = null;
      this.scrolls = 0;
    }

    // Call after a scroll: `ok` when it brought something new that Vantrel
    // stored. A scroll whose captures were all refused or lost counts as an
    // error like one that brought nothing; `failure` then says why.
    record(ok, failure = null) {
      this.scrolls += 1;
      this.consecutiveErrors = ok ? 0 : this.consecutiveErrors + 1;
      this.lastFailure = ok ? null : failure;
    }

    // The reason to stop now ({reason, message}) or null to go on.
    check({ pageText = '', platformEnabled = true } = {}) {
      if (!platformEnabled) return { reason: 'disabled', message: STOP_TEXT.disabled() };
      const keyword = findCaptchaKeyword(pageText, this.limits.captchaKeywords);
      if (keyword !== null) return { reason: 'captcha', message: STOP_TEXT.captcha(keyword) };
      if (this.consecutiveErrors >= this.limits.maxConsecutiveErrors) {
        const message = this.lastFailure === null ? STOP_TEXT.errors(this.consecutiveErrors)
          : STOP_TEXT.failed(this.consecutiveErrors, this.lastFailure);
        return { reason: 'errors', message };
      }
      return null;
    }

    nextDelay(random = Math.random) {
      return scrollDelay(this.limits, random);
    }
  }
  return { safeLimits, scrollDelay, findCaptchaKeyword, STOP_TEXT, ScrollRun };
})();

// extension/lib/page_reader.js
const module_page_reader_3 = (() => {
  // Reading a platform page's markup: work cards by the rules' selectors, the
  // comments shown, a creator-centre profile, and filling a publish form. Works
  // on any DOM (`root` is a document or element); uses no extension API.

  function first(card, selectors) {
    for (const selector of selectors ?? []) {
      let found = null;
      try {
        found = card.querySelector(selector);
      } catch {
        found = null;
      }
      if (found) return found;
    }
    return null;
  }

  // An element's text content, trimmed (inner white space as the page has it,
  // which is how the desktop reads a card's text too).
  function text(element) {
    return (element?.textContent ?? '').trim();
  }

  // Card objects {href, title, image, text} of every element that matches one
  // of the card selectors, in document order, each once.
  function readCards(root, l2) {
    const selectors = (l2?.cardSelectors ?? []).filter((s) => typeof s === 'string');
    let elements = [];
    try {
      elements = selectors.length ? Array.from(root.querySelectorAll(selectors.join(','))) : [];
    } catch {
      elements = [];
    }
    return elements.map((card) => {
      const link = first(card, l2.linkSelectors);
      const titleElement = first(card, l2.titleSelectors);
      const image = first(card, l2.imageSelectors);
      return {
        href: link?.getAttribute('href') ?? '',
        title: text(titleElement) || titleElement?.getAttribute('alt') || titleElement?.getAttribute('title') || '',
        image: image?.getAttribute('src') ?? '',
        text: text(card),
      };
    });
  }

  // The comments that the page shows, as the `domComments` of a markup capture.
  const COMMENT_SELECTORS = ["[data-e2e='comment-item']", '.comment-item', '.parent-comment .comment-item'];
  const COMMENT_AUTHOR = ["[data-e2e='comment-author']", '.author .name', '.name', 'a.author'];
  const COMMENT_CONTENT = ["[data-e2e='comment-content']", '.note-text', '.content', '.comment-content'];
  const COMMENT_LIKES = ["[data-e2e='comment-like-count']", '.like .count', '.like-count'];
  const COMMENT_TIME = ["[data-e2e='comment-time']", '.date', 'time'];

  function readComments(root, workId, limit = 50) {
    const seen = new Set();
    const comments = [];
    for (const element of Array.from(root.querySelectorAll(COMMENT_SELECTORS.join(',')))) {
      const id = (element.getAttribute('data-id') || element.getAttribute('data-comment-id')
        || element.id.replace(/^comment-/, '')).trim();
      const content = text(first(element, COMMENT_CONTENT));
      if (!id || !content || seen.has(id)) continue;
      seen.add(id);
      const time = first(element, COMMENT_TIME);
      comments.push({
        id,
        workId: workId ?? '',
        authorName: text(first(element, COMMENT_AUTHOR)),
        content,
        likes: text(first(element, COMMENT_LIKES)) || 0,
        createdAt: time?.getAttribute('datetime') || null,
      });
      if (comments.length >= limit) break;
    }
    return comments;
  }

  // The signed-in account shown on a creator-centre page: the five members the
  // bridge takes (an avatar link with a query or fragment, which it refuses, is
  // left out rather than failing the bind).
  const PROFILE_NAME = ["[data-e2e='creator-nickname']", '.account-name', '.user-name', '.nickname', '.name-text'];
  const PROFILE_HANDLE = ["[data-e2e='creator-handle']", '.unique-id', '.account-id', '.user-id', '.red-id'];
  const PROFILE_AVATAR = ["[data-e2e='creator-avatar'] img", "img[data-e2e='creator-avatar']", '.avatar img', 'img.avatar'];

  function readCreatorProfile(root, platform, pageUrl) {
    const nickname = text(first(root, PROFILE_NAME));
    const handleText = text(first(root, PROFILE_HANDLE)).replace(/^(抖音号|小红书号|视频号)\s*[:：]\s*/, '');
    const avatar = first(root, PROFILE_AVATAR)?.getAttribute('src') ?? '';
    let avatarUrl = null;
    try {
      const parsed = new URL(avatar, pageUrl);
      if (parsed.protocol === 'https:' && !avatar.includes('?') && !avatar.includes('#')) avatarUrl = parsed.href;
    } catch {
      avatarUrl = null;
    }
    return { platform, pageUrl, nickname, handle: handleText || null, avatarUrl };
  }

  // Publish forms: the title, body and tag inputs and the AI-content box.
  const TITLE_FIELDS = ["input[data-e2e='publish-title']", "input[placeholder*='标题']", 'input.title', '.title-input input'];
  const BODY_FIELDS = ["[data-e2e='publish-body']", "textarea[placeholder*='描述']", "textarea[placeholder*='正文']",
    "[contenteditable='true']", 'textarea'];
  const TAG_FIELDS = ["input[data-e2e='publish-tags']", "input[placeholder*='话题']", "input[placeholder*='标签']"];
  const AI_BOX = ["input[type='checkbox'][data-e2e='publish-ai']", "input[type='checkbox'][name*='ai']",
    "label[data-ai-declare] input[type='checkbox']"];

  function setValue(element, value) {
    if (element.isContentEditable) {
      // Rich editors keep their own model of the text: typing it in (as the
      // browser's insert command does) keeps them in step; plain text is the
      // fall-back where the command does nothing.
      element.focus();
      const selection = element.ownerDocument.getSelection();
      selection.selectAllChildren(element);
      const inserted = element.ownerDocument.execCommand('insertText', false, value);
      if (!inserted || element.textContent !== value) element.textContent = value;
    } else {
      const prototype = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(prototype, 'value').set.call(element, value);
    }
    element.dispatchEvent(new Event('input', { bubbles: true }));
    element.dispatchEvent(new Event('change', { bubbles: true }));
  }

  // Fills what the page offers; returns the names of the fields filled.
  function fillPublishForm(root, draft) {
    const filled = [];
    const title = first(root, TITLE_FIELDS);
    if (title && typeof draft.title === 'string') {
      setValue(title, draft.title);
      filled.push('title');
    }
    const body = first(root, BODY_FIELDS);
    const tags = Array.isArray(draft.tags) ? draft.tags.filter((t) => typeof t === 'string' && t) : [];
    const tagField = first(root, TAG_FIELDS);
    if (body && body !== title && typeof draft.body === 'string') {
      // Without a tag field, the tags go at the end of the body as topics.
      const topics = !tagField && tags.length ? `\n${tags.map((t) => `#${t}`).join(' ')}` : '';
      setValue(body, draft.body + topics);
      filled.push('body');
    }
    if (tagField && tags.length) {
      setValue(tagField, tags.join(' '));
      filled.push('tags');
    }
    const ai = first(root, AI_BOX);
    if (ai && draft.aiDeclared === true && !ai.checked) {
      ai.click();
      filled.push('aiDeclared');
    }
    return filled;
  }

  // True once the page shows a title or body field to fill.
  function hasPublishForm(root) {
    return Boolean(first(root, TITLE_FIELDS) || first(root, BODY_FIELDS));
  }
  return { readCards, readComments, readCreatorProfile, fillPublishForm, hasPublishForm };
})();

// extension/lib/originals.js
const module_originals_4 = (() => {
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
  function firstMediaUrl(value, depth = 0) {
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
  function replyItems(payload, platformRules) {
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
  const XIAOHONGSHU_VIDEO_ORIGIN = 'https://sns-video-bd.xhscdn.com';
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
  function isSoundUrl(href) {
    let path;
    try {
      path = new URL(href).pathname;
    } catch {
      return false;
    }
    return SOUND_FILE.test(path) || path.includes('/ies-music/');
  }

  function originalMedia(payload, platformRules, workId) {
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
  function sniffMediaMime(bytes) {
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
  function mediaUrlAllowed(rules, platform, mediaUrl) {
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
  return { firstMediaUrl, replyItems, XIAOHONGSHU_VIDEO_ORIGIN, isSoundUrl, originalMedia, sniffMediaMime, mediaUrlAllowed };
})();

// extension/lib/page_channel.js
const module_page_channel_5 = (() => {
  // The private line between the extension's two scripts on a platform page.
  //
  // The script in the page's own world (it wraps fetch and XMLHttpRequest) and
  // the one in the extension's isolated world share nothing but the DOM, and
  // events on the DOM can be heard by the page: a page listening for them would
  // know the extension is there. So the DOM carries one thing only, a
  // MessagePort, handed over while both scripts run at document start, before
  // any script of the page exists; from then on the two talk over the port,
  // which the page cannot reach. Both scripts run at document start in either
  // order, so each side announces itself and the one that comes second
  // completes the hand-over, synchronously.

  const OFFER = 'x-port-offer';
  const ASK = 'x-port-ask';
  const TAKEN = 'x-port-taken';

  // The page-world side: the port to talk over.
  function offerPort(target, whenPageRuns) {
    const channel = new MessageChannel();
    const offer = () => target.dispatchEvent(new MessageEvent(OFFER, { ports: [channel.port2] }));
    const done = () => {
      target.removeEventListener(ASK, offer, true);
      target.removeEventListener(TAKEN, done, true);
    };
    target.addEventListener(ASK, offer, true);
    target.addEventListener(TAKEN, done, true);
    offer();
    // Had the other side never come, nothing may answer once the page runs.
    whenPageRuns(done);
    return channel.port1;
  }

  // The isolated-world side: resolves to the port (null when the page-world
  // script never offered one before the page's own scripts ran).
  function takePort(target, whenPageRuns) {
    return new Promise((resolve) => {
      const take = (event) => {
        const port = event.ports?.[0];
        if (!port) return;
        event.stopImmediatePropagation();
        target.removeEventListener(OFFER, take, true);
        target.dispatchEvent(new Event(TAKEN));
        resolve(port);
      };
      target.addEventListener(OFFER, take, true);
      target.dispatchEvent(new Event(ASK));
      whenPageRuns(() => {
        target.removeEventListener(OFFER, take, true);
        resolve(null);
      });
    });
  }
  return { offerPort, takePort };
})();

const { platformOfPage, sceneOfPage, pageWorkId } = module_scene_0;
const { isCaptureReply } = module_intercept_1;
const pacing = module_pacing_2;
const reader = module_page_reader_3;
const originals = module_originals_4;
const { takePort } = module_page_channel_5;

// The extension's script in the isolated world of the platforms' pages. It
// passes the capture rules' hosts and paths to the page-world interceptor,
// turns the replies it hands over into captures, falls back to reading the
// page's markup when no reply came, scrolls a list on request within the
// rules' safety limits, and captures the work of a work page with its
// originals. The rules come from the service worker by message: this script
// has no access to the extension's storage (the bridge token is there).

// Taken now, at document start, before any of the page's scripts run.
const portReady = takePort(window, (done) => document.addEventListener('DOMContentLoaded', done, { once: true }));

(async () => {
  const L2_WAIT_MS = 4000;
  let rules = null;
  let l1Count = 0;
  const payloads = [];  // recent L1 replies of this page, newest last: {body, result}
  let scrollRun = null;
  let tally = null;  // what the captures of the current scroll step came to
  const pending = new Set();

  const platform = () => platformOfPage(rules, location.href);
  const platformRules = () => rules?.platforms?.[platform()] ?? null;
  const enabled = () => platformRules()?.enabled === true;

  const ask = async (message) => {
    try {
      return await chrome.runtime.sendMessage(message);
    } catch {
      return { ok: false, error: '扩展后台没有响应，请刷新页面后再试' };
    }
  };

  let port = null;
  function sendFilter() {
    const entry = enabled() ? platformRules() : null;
    port?.postMessage({ kind: 'filter', hosts: entry?.hosts ?? [], patterns: entry?.l1InterceptUrlPatterns ?? [] });
  }

  // Posts one capture; resolves to the service worker's answer ({ok, id} or
  // {ok: false, error}). Each capture of a scroll step counts in its tally.
  function capture(captureLayer, rawPayload, pageUrl = location.href) {
    const p = platform();
    const scene = sceneOfPage(p, pageUrl);
    if (!p || !enabled() || !scene) return Promise.resolve({ ok: false, error: '此页面不在采集范围内' });
    const step = tally;
    const result = ask({ type: 'capture', platform: p, scene, captureLayer, pageUrl, rawPayload }).then((answer) => {
      const outcome = answer ?? { ok: false, error: '扩展后台没有响应，请刷新页面后再试' };
      if (step) {
        if (outcome.ok) step.stored += 1;
        else step.failure = outcome.error;
      }
      return outcome;
    });
    pending.add(result);
    result.finally(() => pending.delete(result));
    return result;
  }

  function keep(body, result) {
    payloads.push({ body, result });
    if (payloads.length > 20) payloads.shift();
  }

  const early = [];
  function onPageMessage(message) {
    if (rules === null) {
      if (early.length < 40) early.push(message);
      return;
    }
    if (!enabled()) return;
    if (message?.kind === 'reply') {
      // The page address is this script's own reading: the message comes
      // from the page's world, whose word is not taken for where it is.
      if (!isCaptureReply(platformRules(), message.url, location.href)) return;
      l1Count += 1;
      keep(message.body, capture('L1_PASSIVE_INTERCEPT', message.body));
    } else if (message?.kind === 'state') {
      if (platform() !== 'xiaohongshu' || sceneOfPage('xiaohongshu', location.href) !== 'single') return;
      l1Count += 1;
      keep(message.state, capture('L1_PASSIVE_INTERCEPT', message.state));
    }
  }

  // Markup fall-back: the cards seen (new ones only) and the comments shown.
  const sentCards = new Set();
  const sentComments = new Set();
  async function captureMarkup() {
    if (!enabled()) return 0;
    const cards = reader.readCards(document, platformRules().l2DomFallback).filter((card) => {
      const key = card.href || card.text;
      if (!key || sentCards.has(key)) return false;
      sentCards.add(key);
      return true;
    });
    if (cards.length) await capture('L2_DOM_FALLBACK', { cards });
    const comments = reader.readComments(document, pageWorkId(platform(), location.href))
      .filter((comment) => !sentComments.has(comment.id) && sentComments.add(comment.id));
    if (comments.length) await capture('L2_DOM_FALLBACK', { domComments: comments });
    return cards.length + comments.length;
  }

  function scheduleFallback() {
    setTimeout(() => {
      if (l1Count === 0) captureMarkup();
    }, L2_WAIT_MS);
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  function report(state) {
    chrome.runtime.sendMessage({ type: 'scroll-state', pageUrl: location.href, ...state }).catch(() => {});
  }

  async function autoScroll() {
    if (!enabled() || !sceneOfPage(platform(), location.href)) return { ok: false, error: '此页面不在采集范围内' };
    if (scrollRun) return { ok: false, error: '本页已在自动采集中' };
    const run = new pacing.ScrollRun(platformRules().safetyLimits);
    scrollRun = run;
    (async () => {
      let stop = null;
      report({ running: true, scrolls: 0, message: '正在自动滚动采集本页列表…' });
      await captureMarkupIfNoL1();
      while (scrollRun === run) {
        stop = run.check({ pageText: document.body?.innerText ?? '', platformEnabled: enabled() });
        if (stop) break;
        const step = { stored: 0, failure: null };
        tally = step;
        window.scrollBy(0, Math.max(200, Math.floor(window.innerHeight * 0.9)));
        await sleep(run.nextDelay());
        await captureMarkupIfNoL1();
        // The step counts only once every capture it started has an answer.
        while (pending.size) await Promise.allSettled([...pending]);
        tally = null;
        run.record(step.stored > 0, step.failure);
        report({ running: true, scrolls: run.scrolls, message: `已滚动 ${run.scrolls} 次` });
      }
      if (scrollRun === run) scrollRun = null;
      report({ running: false, scrolls: run.scrolls, stopReason: stop?.reason ?? 'user',
        message: stop?.message ?? pacing.STOP_TEXT.user() });
    })();
    return { ok: true };
  }
  async function captureMarkupIfNoL1() {
    if (l1Count === 0) await captureMarkup();
  }

  // The work of this work page: its data is stored once (the reply that
  // brought it was posted when it arrived; it is posted again only when that
  // post stored nothing), then its originals are streamed.
  async function captureWork() {
    const p = platform();
    const workId = p ? pageWorkId(p, location.href) : null;
    if (!p || !enabled()) return { ok: false, error: '此页面不在采集范围内' };
    if (!workId) return { ok: false, error: '当前页面不是单个作品页，请打开作品详情页后再试' };
    // The newest reply that holds the work with its media (a comment reply
    // may name the work without any), else the newest that holds it at all.
    let found = null;
    let reply = null;
    for (let i = payloads.length - 1; i >= 0; i -= 1) {
      const candidate = originals.originalMedia(payloads[i].body, platformRules(), workId);
      if (candidate && (!found || (!found.items.length && candidate.items.length))) {
        found = candidate;
        reply = payloads[i];
      }
      if (found?.items.length) break;
    }
    let captured;
    if (reply) {
      captured = await reply.result;
      if (!captured?.ok) {
        reply.result = capture('L1_PASSIVE_INTERCEPT', reply.body);
        captured = await reply.result;
      }
    } else {
      const cards = reader.readCards(document, platformRules().l2DomFallback);
      captured = cards.length ? await capture('L2_DOM_FALLBACK', { cards })
        : { ok: false, error: '页面上没有找到这个作品的数据，请刷新作品页后再试' };
    }
    let media = found?.items ?? [];
    if (!media.length) {
      const video = Array.from(document.querySelectorAll('video')).map((v) => v.currentSrc || v.src)
        .find((src) => /^https:\/\//.test(src));
      if (video) media = [{ index: 0, url: video, kind: 'video' }];
    }
    if (!media.length) return { ok: false, captured, error: '没有找到这个作品的原片地址' };
    const streamed = await ask({ type: 'originals', platform: p, workId, pageUrl: location.href,
      title: found?.title ?? document.title, items: media });
    return { ok: captured?.ok === true && streamed?.ok === true, captured, streamed };
  }

  chrome.runtime.onMessage.addListener((message, _sender, sendResponse) => {
    if (message?.type === 'rules-changed') {
      setRules(message.rules ?? null);
      return false;
    }
    const handlers = {
      'capture-work': captureWork,
      'auto-scroll': autoScroll,
      'stop-scroll': async () => {
        scrollRun = null;
        return { ok: true };
      },
      'scroll-status': async () => ({ ok: true, running: scrollRun !== null, pageUrl: location.href }),
    };
    const handler = handlers[message?.type];
    if (!handler) return false;
    handler().then(sendResponse, (error) => sendResponse({ ok: false, error: String(error?.message ?? error) }));
    return true;
  });

  function setRules(value) {
    rules = value;
    sendFilter();
    if (rules !== null) for (const message of early.splice(0)) onPageMessage(message);
  }

  port = await portReady;
  if (port) port.onmessage = (event) => onPageMessage(event.data);
  const answer = await ask({ type: 'rules' });
  if (rules === null) setRules(answer?.rules ?? null);
  if (document.readyState === 'complete') scheduleFallback();
  else window.addEventListener('load', scheduleFallback, { once: true });
})();
})();
