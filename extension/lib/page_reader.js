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
export function readCards(root, l2) {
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

export function readComments(root, workId, limit = 50) {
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

export function readCreatorProfile(root, platform, pageUrl) {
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
export function fillPublishForm(root, draft) {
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
export function hasPublishForm(root) {
  return Boolean(first(root, TITLE_FIELDS) || first(root, BODY_FIELDS));
}
