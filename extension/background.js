// The extension's service worker: keeps the connection to the Vantrel bridge
// and the rules in force, and does the bridge work for the pages' scripts and
// the side panel: posting captures (and asking for their receipts), binding
// creator accounts, handing out publish drafts and streaming originals.
import { connectBridge, bridgeRequest, postCapture, fetchReceipt, streamMedia } from './lib/bridge_client.js';
import { buildCaptureEnvelope, buildMediaStreamRequest, EnvelopeError } from './lib/envelope.js';
import { mediaUrlAllowed, sniffMediaMime } from './lib/originals.js';

const RECHECK_MINUTES = 5;
const RECENT_LIMIT = 20;
const RECEIPT_DELAYS_MS = [3000, 10000, 30000];

async function refreshConnection() {
  const { bridgeToken } = await chrome.storage.local.get('bridgeToken');
  const result = await connectBridge({ token: bridgeToken });
  const status = { state: result.state, port: result.port ?? null, checkedAt: new Date().toISOString() };
  await chrome.storage.local.set({ bridgeStatus: status });
  if (result.state === 'connected') await chrome.storage.local.set({ captureRules: result.rules });
  return status;
}

// The connection to use: the port found last, else a fresh search.
async function connection() {
  const { bridgeToken, bridgeStatus, captureRules } = await chrome.storage.local.get(
    ['bridgeToken', 'bridgeStatus', 'captureRules']);
  if (bridgeStatus?.state === 'connected' && captureRules) {
    return { port: bridgeStatus.port, token: bridgeToken, rules: captureRules };
  }
  const status = await refreshConnection();
  if (status.state !== 'connected') throw new BridgeUnavailable(status.state);
  const fresh = await chrome.storage.local.get(['captureRules']);
  return { port: status.port, token: bridgeToken, rules: fresh.captureRules };
}

class BridgeUnavailable extends Error {}

const STATE_ERROR = {
  unpaired: '尚未配对：请在扩展侧边栏粘贴 Vantrel 的配对令牌',
  rejected: 'Vantrel 拒绝了连接：请在桌面端重新配对，并粘贴新的令牌',
  unreachable: '未找到正在运行的 Vantrel 桌面端，请先打开 Vantrel',
};

function plainError(error, refused) {
  if (error instanceof BridgeUnavailable) return STATE_ERROR[error.message] ?? STATE_ERROR.unreachable;
  if (error instanceof EnvelopeError) {
    return error.message === 'too large' ? '这次采集的数据太大，Vantrel 无法接收' : '此页面不在采集规则允许的范围内';
  }
  if (error?.message?.endsWith('refused')) return refused;
  return '与 Vantrel 的连接中断，请确认桌面端正在运行';
}

// Runs `work` with the connection; a connection that went away (the program
// restarted on another port) is looked for once more.
async function withBridge(work) {
  try {
    return await work(await connection());
  } catch (error) {
    if (error instanceof TypeError || error?.name === 'AbortError') {
      await chrome.storage.local.set({ bridgeStatus: { state: 'unreachable' } });
      return work(await connection());
    }
    throw error;
  }
}

async function remember(entry) {
  const { recentCaptures = [] } = await chrome.storage.local.get('recentCaptures');
  const list = [entry, ...recentCaptures.filter((e) => e.key !== entry.key)].slice(0, RECENT_LIMIT);
  await chrome.storage.local.set({ recentCaptures: list });
}

async function noteError(text) {
  await chrome.storage.local.set({ lastError: { text, at: new Date().toISOString() } });
}

async function checkReceipt(entry, attempt = 0) {
  try {
    const workIds = await withBridge((c) => fetchReceipt(c, c.token, entry.id));
    if (workIds !== null) {
      await remember({ ...entry, workIds });
      return;
    }
  } catch {
    // asked again below
  }
  if (attempt + 1 < RECEIPT_DELAYS_MS.length) {
    setTimeout(() => checkReceipt(entry, attempt + 1), RECEIPT_DELAYS_MS[attempt + 1]);
  }
}

async function handleCapture(message) {
  try {
    const id = await withBridge(async (c) => {
      const envelope = buildCaptureEnvelope({ rules: c.rules, platform: message.platform, rawPayload: message.rawPayload,
        scene: message.scene, captureLayer: message.captureLayer, pageUrl: message.pageUrl });
      return postCapture(c, c.token, envelope);
    });
    const entry = { key: id, id, platform: message.platform, scene: message.scene, captureLayer: message.captureLayer,
      pageUrl: message.pageUrl, at: new Date().toISOString(), workIds: null };
    await remember(entry);
    setTimeout(() => checkReceipt(entry), RECEIPT_DELAYS_MS[0]);
    return { ok: true, id };
  } catch (error) {
    const text = plainError(error, 'Vantrel 没有接收这次采集（规则可能已更新），请刷新页面后再试');
    await noteError(text);
    return { ok: false, error: text };
  }
}

async function handleBind(message) {
  const { platform, pageUrl, nickname, handle, avatarUrl } = message.profile ?? {};
  const profile = { platform, pageUrl, nickname, handle: handle ?? null, avatarUrl: avatarUrl ?? null };
  try {
    const reply = await withBridge((c) => bridgeRequest(c.port, '/bridge/v1/creator/bind', {
      token: c.token, method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(profile) }));
    if (!reply.ok) throw new Error('bind refused');
    return { ok: true, id: reply.value.id };
  } catch (error) {
    const text = plainError(error, 'Vantrel 没有接受这个账号：请确认页面是创作者中心，昵称和展示号不是手机号');
    await noteError(text);
    return { ok: false, error: text };
  }
}

async function handleDraft(message) {
  try {
    const headers = { 'X-Platform': message.platform, ...(message.manual ? { 'X-Draft-Manual': '1' } : {}) };
    const reply = await withBridge((c) => bridgeRequest(c.port, '/bridge/v1/draft/pending', { token: c.token, headers }));
    if (!reply.ok) throw new Error('draft refused');
    return { ok: true, draft: reply.value.draft ?? null };
  } catch (error) {
    const text = plainError(error, 'Vantrel 没有提供草稿');
    if (message.manual) await noteError(text);
    return { ok: false, error: text };
  }
}

async function setProgress(progress) {
  await chrome.storage.local.set({ originalProgress: { ...progress, at: new Date().toISOString() } });
}

// An AVIF picture goes to the program as JPEG (it takes no AVIF).
async function convertToJpeg(blob) {
  const bitmap = await createImageBitmap(blob);
  const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
  canvas.getContext('2d').drawImage(bitmap, 0, 0);
  bitmap.close();
  return canvas.convertToBlob({ type: 'image/jpeg', quality: 0.92 });
}

// Fetches one original with the browser's own session for the site, reading
// it in chunks so the panel can show how far it got.
async function fetchOriginal(url, onProgress) {
  const response = await fetch(url, { credentials: 'include', referrerPolicy: 'strict-origin-when-cross-origin' });
  if (!response.ok || !response.body) throw new Error(`status ${response.status}`);
  const total = Number(response.headers.get('content-length')) || null;
  const reader = response.body.getReader();
  const chunks = [];
  let received = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    chunks.push(value);
    received += value.length;
    onProgress(received, total);
  }
  return new Blob(chunks);
}

async function handleOriginals(message) {
  const { platform, workId, title, items = [] } = message;
  let stored = 0;
  try {
    const { rules } = await connection();
    for (const [position, item] of items.entries()) {
      if (!mediaUrlAllowed(rules, platform, item.url)) throw new OriginalError('原片地址不在允许的媒体域名内，已跳过');
      const label = `第 ${position + 1}/${items.length} 个文件`;
      let lastShown = 0;
      let blob = await fetchOriginal(item.url, (received, total) => {
        if (received - lastShown < 256 * 1024 && received !== total) return;
        lastShown = received;
        setProgress({ workId, running: true, text: total ? `正在下载${label}：${Math.floor((received * 100) / total)}%`
          : `正在下载${label}：${(received / 1048576).toFixed(1)} MB` });
      });
      let mime = sniffMediaMime(new Uint8Array(await blob.slice(0, 16).arrayBuffer()));
      if (mime === 'image/avif') {
        blob = await convertToJpeg(blob);
        mime = 'image/jpeg';
      }
      if (mime === null) throw new OriginalError('下载到的文件不是可识别的视频或图片');
      await setProgress({ workId, running: true, text: `正在交给 Vantrel：${label}` });
      const request = buildMediaStreamRequest({ platform, workId, index: item.index, mime, title, body: blob });
      await withBridge((c) => streamMedia(c, c.token, request));
      stored += 1;
    }
    const text = `原片已保存到 Vantrel（${stored} 个文件）`;
    await setProgress({ workId, running: false, text });
    return { ok: true, stored };
  } catch (error) {
    const text = error instanceof OriginalError ? error.message
      : plainError(error, 'Vantrel 没有接收原片文件').replace('与 Vantrel 的连接中断，请确认桌面端正在运行',
        error?.message?.startsWith('status') ? '下载原片失败：请确认已在页面登录，并刷新作品页后再试'
          : '下载或上传原片失败，请刷新作品页后再试');
    await setProgress({ workId, running: false, text: `补采原片失败：${text}` });
    await noteError(text);
    return { ok: false, stored, error: text };
  }
}

class OriginalError extends Error {}

async function refreshReceipts() {
  const { recentCaptures = [] } = await chrome.storage.local.get('recentCaptures');
  await Promise.all(recentCaptures.filter((e) => e.workIds === null).slice(0, 10).map((e) => checkReceipt(e, 99)));
}

const HANDLERS = {
  'bridge-status': () => refreshConnection(),
  capture: handleCapture,
  bind: handleBind,
  draft: handleDraft,
  originals: handleOriginals,
  'refresh-receipts': refreshReceipts,
  'scroll-state': (message) => chrome.storage.local.set({ scrollState: { ...message, at: new Date().toISOString() } }),
};

chrome.runtime.onInstalled.addListener(() => {
  chrome.alarms.create('bridge-check', { periodInMinutes: RECHECK_MINUTES });
  refreshConnection();
});
chrome.runtime.onStartup.addListener(() => refreshConnection());
chrome.alarms.onAlarm.addListener((alarm) => {
  if (alarm.name === 'bridge-check') refreshConnection();
});
chrome.storage.onChanged.addListener((changes, area) => {
  if (area === 'local' && changes.bridgeToken) refreshConnection();
});
chrome.runtime.onMessage.addListener((message, sender, sendResponse) => {
  // Only the extension's own pages and scripts talk to it.
  if (sender.id !== chrome.runtime.id) return false;
  const handler = HANDLERS[message?.type];
  if (!handler) return false;
  Promise.resolve(handler(message)).then(sendResponse, () => sendResponse({ state: 'unreachable', ok: false }));
  return true;  // the reply comes later
});
chrome.sidePanel?.setPanelBehavior({ openPanelOnActionClick: true }).catch(() => {});
