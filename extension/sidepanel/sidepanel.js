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

function showStored(values) {
  if ('recentCaptures' in values) showRecent(values.recentCaptures);
  if (values.lastError) $('error').textContent = values.lastError.text;
  if (values.originalProgress) $('progress').textContent = values.originalProgress.text;
  if (values.scrollState) {
    $('action-message').textContent = values.scrollState.message ?? '';
    $('stop-scroll').hidden = !values.scrollState.running;
  }
  if (values.bridgeStatus) showStatus(values.bridgeStatus);
}

async function recheck() {
  $('status').textContent = '正在检查…';
  showStatus(await chrome.runtime.sendMessage({ type: 'bridge-status' }));
}

// Asks the page script of the active tab; a tab outside the platforms has none.
async function askTab(type) {
  $('error').textContent = '';
  const [tab] = await chrome.tabs.query({ active: true, currentWindow: true });
  if (!tab?.id) return { ok: false, error: '没有找到当前标签页' };
  try {
    return await chrome.tabs.sendMessage(tab.id, { type });
  } catch {
    return { ok: false, error: '请先打开抖音或小红书的页面（已打开的页面请刷新一次）' };
  }
}

async function runButton(type, pending) {
  $('action-message').textContent = pending;
  const result = await askTab(type);
  if (!result?.ok) {
    $('action-message').textContent = '';
    $('error').textContent = result?.error ?? '操作失败';
  } else if (type === 'capture-work') {
    $('action-message').textContent = '已采集当前作品，原片已交给 Vantrel';
  }
}

$('extension-id').textContent = chrome.runtime.id;
$('copy-id').addEventListener('click', () => navigator.clipboard.writeText(chrome.runtime.id));
$('save').addEventListener('click', async () => {
  const token = $('token').value.trim().toLowerCase();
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
