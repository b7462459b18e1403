// Built by scripts/bundle_extension.mjs from extension/content/src/creator.js: edit that file, not this one.
(() => {
'use strict';

// extension/lib/creator.js
const module_creator_0 = (() => {
  // The platforms' creator centres: which platform a creator-centre page is
  // and whether it is a publish page.

  const CREATOR_ORIGINS = {
    douyin: 'https://creator.douyin.com',
    xiaohongshu: 'https://creator.xiaohongshu.com',
    wechat_channels: 'https://channels.weixin.qq.com',
  };

  const PUBLISH_PATHS = {
    douyin: ['/creator-micro/content/upload', '/creator-micro/content/post/image', '/creator-micro/content/post/video'],
    xiaohongshu: ['/publish/publish'],
    wechat_channels: ['/platform/post/create'],
  };

  function creatorPlatform(pageUrl) {
    let url;
    try {
      url = new URL(pageUrl);
    } catch {
      return null;
    }
    const found = Object.entries(CREATOR_ORIGINS).find(([, origin]) => origin === url.origin);
    return found ? found[0] : null;
  }

  function isPublishPage(pageUrl) {
    const platform = creatorPlatform(pageUrl);
    if (!platform) return false;
    const path = new URL(pageUrl).pathname.replace(/\/$/, '');
    return PUBLISH_PATHS[platform].includes(path);
  }
  return { CREATOR_ORIGINS, creatorPlatform, isPublishPage };
})();

// extension/lib/page_reader.js
const module_page_reader_1 = (() => {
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

const { creatorPlatform, isPublishPage } = module_creator_0;
const { readCreatorProfile, fillPublishForm, hasPublishForm } = module_page_reader_1;

// The extension's script on the creator centres: a button that binds the
// signed-in account to the workbench and, on a publish page, the draft that
// the workbench prepared, filled in once by itself and again on a button.
// The centres are single-page apps: a publish page is often reached without
// loading a document, so the page address is watched, not read once.

(() => {
  const platform = creatorPlatform(location.href);
  if (!platform) return;

  const bar = document.createElement('div');
  bar.id = 'vantrel-creator-bar';
  bar.style.cssText = 'position:fixed;right:16px;bottom:16px;z-index:2147483647;display:flex;flex-direction:column;'
    + 'gap:6px;align-items:flex-end;font:13px system-ui,sans-serif';
  const status = document.createElement('div');
  status.id = 'vantrel-creator-status';
  status.setAttribute('role', 'status');
  status.style.cssText = 'background:#fff;border:1px solid #d0d7de;border-radius:6px;padding:4px 8px;max-width:320px';
  status.hidden = true;
  const button = (id, label, onClick) => {
    const element = document.createElement('button');
    element.id = id;
    element.type = 'button';
    element.textContent = label;
    element.style.cssText = 'padding:6px 12px;border-radius:6px;border:1px solid #1f6feb;background:#1f6feb;color:#fff;cursor:pointer';
    element.addEventListener('click', onClick);
    return element;
  };
  const show = (text) => {
    status.hidden = false;
    status.textContent = text;
  };

  const ask = async (message) => {
    try {
      return await chrome.runtime.sendMessage(message);
    } catch {
      return { ok: false, error: '扩展后台没有响应，请刷新页面后再试' };
    }
  };

  bar.append(status, button('vantrel-bind', '绑定当前账号到工作台', async () => {
    const profile = readCreatorProfile(document, platform, location.href);
    if (!profile.nickname) {
      show('没有在页面上找到账号昵称，请登录创作者中心后再试');
      return;
    }
    const result = await ask({ type: 'bind', profile });
    show(result?.ok ? `已绑定账号「${profile.nickname}」到工作台` : result?.error ?? '绑定失败');
  }));

  async function fill(manual) {
    const result = await ask({ type: 'draft', platform, manual });
    if (!result?.ok) {
      if (manual) show(result?.error ?? '读取草稿失败');
      return;
    }
    if (!result.draft) {
      if (manual) show('工作台没有待发布的草稿');
      return;
    }
    const filled = fillPublishForm(document, result.draft);
    show(filled.length ? `已填入草稿「${result.draft.title || '无标题'}」` : '没有在页面上找到可填写的表单');
  }

  const fillButton = button('vantrel-fill', '填入工作台草稿', () => fill(true));
  const mount = () => document.body.append(bar);
  if (document.body) mount();
  else document.addEventListener('DOMContentLoaded', mount, { once: true });

  // Each arrival at a publish page asks for the draft once the form shows
  // (the page's own scripts draw it, often late), or not at all when the
  // form does not come within a minute or the page is left first.
  let address = null;
  function pageChanged() {
    if (location.href === address) return;
    address = location.href;
    const publish = isPublishPage(address);
    if (publish && !fillButton.isConnected) bar.append(fillButton);
    if (!publish) fillButton.remove();
    if (!publish) return;
    const arrival = address;
    const started = Date.now();
    const waitForForm = () => {
      if (location.href !== arrival) return;
      if (hasPublishForm(document)) fill(false);
      else if (Date.now() - started < 60000) setTimeout(waitForForm, 500);
    };
    waitForForm();
  }
  pageChanged();
  // Same-document navigations (history.pushState, back and forward) are
  // events of the window's navigation, which this world hears too.
  if (typeof navigation !== 'undefined') navigation.addEventListener('currententrychange', pageChanged);
  window.addEventListener('popstate', pageChanged);
})();
})();
