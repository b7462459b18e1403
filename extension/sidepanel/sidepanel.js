// The side panel: pairing (the id to enter in the program, the token to paste
// here), the connection state, the two capture buttons for the page in the
// active tab, the recent captures with what the program made of them, and
// errors in plain words.
import { isBridgeToken } from '../lib/bridge_client.js';

const $ = (id) => document.getElementById(id);
const STATE_TEXT = {
  connected: (s) => `已连接 Vantrel（端口 ${s.port}）`,
  rejected: () => 'Vantrel 拒绝了连接：请在桌面端重新配对，并粘贴新的令牌',
  unreachable: () => '未找到正在运行的 Vantrel 桌面端',
  unpaired: () => '尚未配对：请先保存配对令牌',
};
const PLATFORM = { douyin: '抖音', xiaohongshu: '小红书' };
const SCENE = { creator: '作者主页', search: '搜索', single: '单篇作品', like: '喜欢', collection: '收藏' };
const LAYER = { L1_PASSIVE_INTERCEPT: '接口数据', L2_DOM_FALLBACK: '页面内容' };

function showStatus(status) {
  $('status').textContent = (STATE_TEXT[status?.state] ?? STATE_TEXT.unreachable)(status ?? {});
}

function showRecent(list = []) {
  const ul = $('recent');
  ul.replaceChildren(...list.map((entry) => {
    const li = document.createElement('li');
    const time = new Date(entry.at).toLocaleTimeString('zh-CN', { hour12: false });
    const receipt = entry.workIds === null ? '等待 Vantrel 入库…'
      : entry.workIds.length ? `已入库 ${entry.workIds.length} 个作品` : '已处理（没有新作品）';
    li.textContent = `${time} ${PLATFORM[entry.platform] ?? entry.platform} · ${SCENE[entry.scene] ?? entry.scene}`
      + `（${LAYER[entry.captureLayer] ?? ''}）：${receipt}`;
    li.dataset.captureId = entry.id;
    return li;
  }));
  $('recent-empty').hidden = list.length > 0;
}

// When and where a stored notice came from: it may be older than the panel.
function noticeMeta(notice) {
  const date = new Date(notice.at);
  let when = '';
  if (!Number.isNaN(date.getTime())) {
    when = date.toLocaleTimeString('zh-CN', { hour12: false });
    if (date.toDateString() !== new Date().toDateString()) when = `${date.getMonth() + 1}月${date.getDate()}日 ${when}`;
  }
  let page = '';
  try {
    const url = new URL(notice.pageUrl);
    page = `${url.host}${url.pathname}`;
  } catch {
    page = '';
  }
  return [when, page].filter(Boolean).join(' · ');
}

function showNotice(element, notice, text = notice?.text) {
  if (!notice) {
    element.replaceChildren();
    return;
  }
  const meta = document.createElement('span');
  meta.className = 'notice-meta';
  meta.textContent = noticeMeta(notice);
  element.replaceChildren(meta, document.createTextNode(text ?? ''));
}

// A run recorded as going on whose page no longer runs it (closed, left or
// reloaded) is shown as ended.
async function scrollStillRunning(state) {
  if (typeof state.tabId !== 'number') return false;
  try {
    const answer = await chrome.tabs.sendMessage(state.tabId, { type: 'scroll-status' });
    return answer?.running === true && answer.pageUrl === state.pageUrl;
  } catch {
    return false;
  }
}

let scrollShown = 0;
async function showScrollState(state) {
  const shown = ++scrollShown;
  if (!state) {
    showNotice($('action-message'), null);
    $('stop-scroll').hidden = true;
    return;
  }
  const running = state.running === true && await scrollStillRunning(state);
  if (shown !== scrollShown) return;
  showNotice($('action-message'), state,
    state.running && !running ? '自动滚动已中断（页面已关闭、刷新或离开）' : state.message ?? '');
  $('stop-scroll').hidden = !running;
}

function showStored(values) {
  if ('recentCaptures' in values) showRecent(values.recentCaptures);
  if ('lastError' in values) showNotice($('error'), values.lastError);
  if ('originalProgress' in values) showNotice($('progress'), values.originalProgress);
  if ('scrollState' in values) showScrollState(values.scrollState);
  if (values.bridgeStatus) showStatus(values.bridgeStatus);
}

async function recheck() {
  $('status').textContent = '正在检查…';
  showStatus(await chrome.runtime.sendMessage({ type: 'bridge-status' }));
}

// Asks the page script of the active tab; a tab outside the platforms has none.
async function askTab(type) {
  const [tab] = await chrome.tabs.query({ active: true, currentWindow: true });
  if (!tab?.id) return { ok: false, error: '没有找到当前标签页' };
  try {
    return await chrome.tabs.sendMessage(tab.id, { type });
  } catch {
    return { ok: false, error: '请先打开抖音或小红书的页面（已打开的页面请刷新一次）' };
  }
}

// What 一键采当前作品 stored and what it did not, each in its own words.
function describeWork(result) {
  const done = [];
  const failed = [];
  if (result?.captured?.ok) done.push('已采集当前作品的数据');
  else if (result?.captured) failed.push(`作品数据没有存入 Vantrel：${result.captured.error}`);
  if (result?.streamed?.ok) done.push(`原片已交给 Vantrel（${result.streamed.stored} 个文件）`);
  else if (result?.streamed) failed.push(`原片没有存入 Vantrel：${result.streamed.error}`);
  else if (result?.error) failed.push(result.error);
  if (!done.length && !failed.length) failed.push('操作失败');
  return { done: done.join('，'), failed: failed.join('；') };
}

async function runButton(type, pending) {
  $('action-message').textContent = pending;
  $('error').textContent = '';
  const result = await askTab(type);
  if (type === 'capture-work') {
    const { done, failed } = describeWork(result);
    $('action-message').textContent = done;
    $('error').textContent = failed;
  } else if (!result?.ok) {
    $('action-message').textContent = '';
    $('error').textContent = result?.error ?? '操作失败';
  }
}

$('extension-id').textContent = chrome.runtime.id;
$('copy-id').addEventListener('click', () => navigator.clipboard.writeText(chrome.runtime.id));
$('save').addEventListener('click', async () => {
  const token = $('token').value.replace(/\s+/g, '').toLowerCase();
  if (!isBridgeToken(token)) {
    $('token-message').textContent = '令牌应为 64 位十六进制字符';
    return;
  }
  await chrome.storage.local.set({ bridgeToken: token });
  $('token').value = '';
  $('token-message').textContent = '已保存';
  await recheck();
});
$('recheck').addEventListener('click', recheck);
$('capture-work').addEventListener('click', () => runButton('capture-work', '正在采集当前作品并补采原片…'));
$('auto-scroll').addEventListener('click', () => runButton('auto-scroll', '正在自动滚动采集本页列表…'));
$('stop-scroll').addEventListener('click', () => askTab('stop-scroll'));
chrome.storage.onChanged.addListener((changes, area) => {
  if (area !== 'local') return;
  showStored(Object.fromEntries(Object.entries(changes).map(([key, change]) => [key, change.newValue])));
});
chrome.storage.local.get(['recentCaptures', 'lastError', 'originalProgress', 'scrollState']).then(showStored);
// While the panel is open, captures still waiting for the desktop are asked
// about again now and then.
const refreshReceipts = () => chrome.runtime.sendMessage({ type: 'refresh-receipts' }).catch(() => {});
refreshReceipts();
setInterval(refreshReceipts, 5000);
recheck();
