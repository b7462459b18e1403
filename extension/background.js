// The extension's service worker: keeps the connection to the Vantrel bridge
// and the rules in force, and does the bridge work for the pages' scripts and
// the side panel: posting captures (and asking for their receipts), binding
// creator accounts, handing out publish drafts and streaming originals.
//
// The bridge token lives in chrome.storage.local, which only the extension's
// own pages and this worker may read: the scripts on the platforms' pages get
// the rules by message instead.
import { connectBridge, bridgeRequest, postCapture, fetchReceipt, streamMedia } from './lib/bridge_client.js';
import { buildCaptureEnvelope, buildMediaStreamRequest, EnvelopeError, pageAllowed, wellFormed,
  MEDIA_FILE_LIMIT } from './lib/envelope.js';
import { mediaUrlAllowed, sniffMediaMime } from './lib/originals.js';
import { panelRecords } from './lib/records.js';

chrome.storage.local.setAccessLevel({ accessLevel: 'TRUSTED_CONTEXTS' }).catch(() => {});

const RECHECK_MINUTES = 5;
const RECEIPT_DELAYS_MS = [3000, 10000, 30000];
const ORIGINAL_FILE_PREFIX = 'original-';

async function refreshConnection() {
  const { bridgeToken } = await chrome.storage.local.get('bridgeToken');
  const result = await connectBridge({ token: bridgeToken });
  const status = { state: result.state, port: result.port ?? null, checkedAt: new Date().toISOString() };
  await chrome.storage.local.set({ bridgeStatus: status });
  if (result.state === 'connected') await chrome.storage.local.set({ captureRules: result.rules });
  return { ...status, rules: result.rules ?? null };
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
  return { port: status.port, token: bridgeToken, rules: status.rules };
}

class BridgeUnavailable extends Error {}
class Refused extends Error {}
class OriginalError extends Error {}

const STATE_ERROR = {
  unpaired: '尚未配对：请在扩展侧边栏粘贴 Vantrel 的配对令牌',
  rejected: 'Vantrel 拒绝了连接：请在桌面端重新配对，并粘贴新的令牌',
  unreachable: '未找到正在运行的 Vantrel 桌面端，请先打开 Vantrel',
};
const LOST = '与 Vantrel 的连接中断，请确认桌面端正在运行';

// The bridge refuses everything with the same answer. What the refusal
// meant is found out afterwards: a connection that no longer holds (a new
// pairing, the program gone) says so; otherwise `explain` is given the rules
// now in force to tell the rest apart.
async function refusalText(explain) {
  let status;
  try {
    status = await refreshConnection();
  } catch {
    return LOST;
  }
  if (status.state !== 'connected') return STATE_ERROR[status.state] ?? STATE_ERROR.unreachable;
  return explain(status.rules);
}

async function plainError(error, explain) {
  if (error instanceof BridgeUnavailable) return STATE_ERROR[error.message] ?? STATE_ERROR.unreachable;
  if (error instanceof OriginalError) return error.message;
  if (error instanceof EnvelopeError) {
    return error.message === 'too large' ? '这次采集的数据太大，Vantrel 无法接收' : '此页面不在采集规则允许的范围内';
  }
  if (error instanceof Refused) return refusalText(explain);
  return LOST;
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

const records = panelRecords(chrome.storage.local);
const remember = (entry) => records.remember(entry);
const setNotice = (key, notice) => records.setNotice(key, notice);
const noteError = (text, pageUrl) => setNotice('lastError', { text, pageUrl: pageUrl ?? null });
const pageSucceeded = (pageUrl, startedAt) => records.pageSucceeded(pageUrl, startedAt);

async function checkReceipt(entry, attempt = 0) {
  try {
    const workIds = await withBridge((c) => fetchReceipt(c, c.token, entry.id));
    if (workIds !== null) {
      await records.setWorkIds(entry.key, workIds);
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
  const startedAt = Date.now();
  let ruleVersion = null;
  try {
    const id = await withBridge(async (c) => {
      const envelope = buildCaptureEnvelope({ rules: c.rules, platform: message.platform, rawPayload: message.rawPayload,
        scene: message.scene, captureLayer: message.captureLayer, pageUrl: message.pageUrl });
      ruleVersion = envelope.ruleVersion;
      try {
        return await postCapture(c, c.token, envelope);
      } catch (error) {
        throw error?.message === 'capture refused' ? new Refused() : error;
      }
    });
    const entry = { key: id, id, platform: message.platform, scene: message.scene, captureLayer: message.captureLayer,
      pageUrl: message.pageUrl, at: new Date().toISOString(), workIds: null };
    await remember(entry);
    await pageSucceeded(message.pageUrl, startedAt);
    setTimeout(() => checkReceipt(entry), RECEIPT_DELAYS_MS[0]);
    return { ok: true, id };
  } catch (error) {
    const text = await plainError(error, (rules) => {
      if (!pageAllowed(rules, message.platform, message.pageUrl)) return '此页面不在采集规则允许的范围内';
      if (rules?.ruleVersion !== ruleVersion) return 'Vantrel 的采集规则已更新，请刷新页面后再试';
      return 'Vantrel 拒绝了这次采集的数据：扩展与桌面端的版本可能不一致，请把两者更新到同一版本';
    });
    await noteError(text, message.pageUrl);
    return { ok: false, error: text };
  }
}

async function handleBind(message) {
  const startedAt = Date.now();
  const { platform, pageUrl, nickname, handle, avatarUrl } = message.profile ?? {};
  const profile = wellFormed({ platform, pageUrl, nickname, handle: handle ?? null, avatarUrl: avatarUrl ?? null });
  try {
    const reply = await withBridge((c) => bridgeRequest(c.port, '/bridge/v1/creator/bind', {
      token: c.token, method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(profile) }));
    if (!reply.ok) throw new Refused();
    await pageSucceeded(pageUrl, startedAt);
    return { ok: true, id: reply.value.id };
  } catch (error) {
    const text = await plainError(error,
      () => 'Vantrel 没有接受这个账号：请确认页面是创作者中心，昵称和展示号不是手机号');
    await noteError(text, pageUrl);
    return { ok: false, error: text };
  }
}

async function handleDraft(message, pageUrl) {
  try {
    const headers = { 'X-Platform': message.platform, ...(message.manual ? { 'X-Draft-Manual': '1' } : {}) };
    const reply = await withBridge((c) => bridgeRequest(c.port, '/bridge/v1/draft/pending', { token: c.token, headers }));
    if (!reply.ok) throw new Refused();
    return { ok: true, draft: reply.value.draft ?? null };
  } catch (error) {
    const text = await plainError(error, () => 'Vantrel 没有提供草稿：这个平台的草稿无法交给扩展');
    if (message.manual) await noteError(text, pageUrl);
    return { ok: false, error: text };
  }
}

// An AVIF picture goes to the program as JPEG (it takes no AVIF).
async function convertToJpeg(blob) {
  const bitmap = await createImageBitmap(blob);
  const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
  canvas.getContext('2d').drawImage(bitmap, 0, 0);
  bitmap.close();
  return canvas.convertToBlob({ type: 'image/jpeg', quality: 0.92 });
}

const TOO_LARGE = '原片文件超过 1 GB，Vantrel 不接收这么大的文件';

// Reads a body into one buffer, over and over (a reader that brings its own
// buffer): a fresh buffer for every chunk would leave hundreds of megabytes
// of garbage for the collector to find in its own time. A body that cannot
// be read so is read chunk by chunk as it comes.
const CHUNK_BYTES = 1024 * 1024;
function chunkReader(body) {
  let reader;
  try {
    reader = body.getReader({ mode: 'byob' });
  } catch {
    reader = body.getReader();
    return () => reader.read();
  }
  let buffer = new ArrayBuffer(CHUNK_BYTES);
  return async () => {
    const result = await reader.read(new Uint8Array(buffer, 0, CHUNK_BYTES));
    if (result.value) buffer = result.value.buffer;
    return result;
  };
}

// Fetches one original with the browser's own session for the site straight
// into a file of the extension's private file system, so that neither the
// download nor the upload holds the file in memory: the File read back is
// backed by the disk, and the upload streams it from there. A file over the
// bridge's limit is refused by its declared length before anything is read,
// and stopped as soon as more than the limit has arrived.
async function downloadOriginal(url, onProgress) {
  const controller = new AbortController();
  const response = await fetch(url, { credentials: 'include', referrerPolicy: 'strict-origin-when-cross-origin',
    signal: controller.signal });
  if (!response.ok || !response.body) throw new Error(`status ${response.status}`);
  const declared = response.headers.get('content-length');
  const total = declared !== null && /^\d+$/.test(declared.trim()) ? Number(declared) : null;
  if (total !== null && total > MEDIA_FILE_LIMIT) {
    controller.abort();
    throw new OriginalError(TOO_LARGE);
  }
  const directory = await navigator.storage.getDirectory();
  const name = `${ORIGINAL_FILE_PREFIX}${crypto.randomUUID()}`;
  const handle = await directory.getFileHandle(name, { create: true });
  const remove = () => directory.removeEntry(name).catch(() => {});
  let writable = null;
  try {
    writable = await handle.createWritable();
    const next = chunkReader(response.body);
    let received = 0;
    for (;;) {
      const { done, value } = await next();
      if (done) break;
      received += value.byteLength;
      if (received > MEDIA_FILE_LIMIT) {
        controller.abort();
        throw new OriginalError(TOO_LARGE);
      }
      await writable.write(value);
      onProgress(received, total);
    }
    await writable.close();
    writable = null;
    return { file: await handle.getFile(), remove };
  } catch (error) {
    await writable?.abort().catch(() => {});
    await remove();
    throw error;
  }
}

async function setProgress(progress) {
  await setNotice('originalProgress', progress);
}

async function handleOriginals(message) {
  const startedAt = Date.now();
  const { platform, workId, title, items = [], pageUrl = null } = message;
  let stored = 0;
  await leftoversCleared;
  try {
    const { rules } = await connection();
    for (const [position, item] of items.entries()) {
      if (!mediaUrlAllowed(rules, platform, item.url)) throw new OriginalError('原片地址不在允许的媒体域名内，已跳过');
      const label = `第 ${position + 1}/${items.length} 个文件`;
      let lastShown = 0;
      const download = await downloadOriginal(item.url, (received, total) => {
        if (received - lastShown < 256 * 1024 && received !== total) return;
        lastShown = received;
        setProgress({ workId, pageUrl, running: true, text: total ? `正在下载${label}：${Math.floor((received * 100) / total)}%`
          : `正在下载${label}：${(received / 1048576).toFixed(1)} MB` });
      });
      try {
        let body = download.file;
        let mime = sniffMediaMime(new Uint8Array(await body.slice(0, 16).arrayBuffer()));
        if (mime === 'image/avif') {
          body = await convertToJpeg(body);
          mime = 'image/jpeg';
        }
        if (mime === null) throw new OriginalError('下载到的文件不是可识别的视频或图片');
        await setProgress({ workId, pageUrl, running: true, text: `正在交给 Vantrel：${label}` });
        const request = buildMediaStreamRequest({ platform, workId, index: item.index, mime, title, body });
        await withBridge(async (c) => {
          try {
            return await streamMedia(c, c.token, request);
          } catch (error) {
            throw error?.message === 'media refused' ? new Refused() : error;
          }
        });
      } finally {
        await download.remove();
      }
      stored += 1;
    }
    const text = `原片已保存到 Vantrel（${stored} 个文件）`;
    await setProgress({ workId, pageUrl, running: false, text });
    await pageSucceeded(pageUrl, startedAt);
    return { ok: true, stored };
  } catch (error) {
    let text = await plainError(error,
      () => 'Vantrel 没有保存原片文件：请确认桌面端设置了媒体缓存目录，且磁盘空间足够');
    if (text === LOST) {
      text = error?.message?.startsWith('status') ? '下载原片失败：请确认已在页面登录，并刷新作品页后再试'
        : '下载或上传原片失败，请刷新作品页后再试';
    }
    await setProgress({ workId, pageUrl, running: false, failed: true, text: `补采原片失败：${text}` });
    await noteError(text, pageUrl);
    return { ok: false, stored, error: text };
  }
}

async function refreshReceipts() {
  const { recentCaptures = [] } = await chrome.storage.local.get('recentCaptures');
  await Promise.all(recentCaptures.filter((e) => e.workIds === null).slice(0, 10).map((e) => checkReceipt(e, 99)));
}

async function handleScrollState(message, pageUrl, tabId) {
  const { type, ...state } = message;
  await setNotice('scrollState', { ...state, pageUrl: state.pageUrl ?? pageUrl, tabId });
}

// The rules the page scripts capture by (nothing secret in them).
async function currentRules() {
  const { captureRules } = await chrome.storage.local.get('captureRules');
  if (captureRules) return { rules: captureRules };
  try {
    return { rules: (await connection()).rules };
  } catch {
    return { rules: null };
  }
}

async function sendRulesToTabs(rules) {
  for (const tab of await chrome.tabs.query({})) {
    if (tab.id !== undefined) chrome.tabs.sendMessage(tab.id, { type: 'rules-changed', rules }).catch(() => {});
  }
}

const HANDLERS = {
  'bridge-status': async () => {
    const { rules, ...status } = await refreshConnection();
    return status;
  },
  rules: currentRules,
  capture: handleCapture,
  bind: handleBind,
  draft: handleDraft,
  originals: handleOriginals,
  'refresh-receipts': refreshReceipts,
  'scroll-state': handleScrollState,
};

// A worker that starts again has no download running: files and progress
// left by one that stopped half-way are its leftovers.
async function clearLeftovers() {
  const { originalProgress } = await chrome.storage.local.get('originalProgress');
  if (originalProgress?.running) {
    await setNotice('originalProgress', { ...originalProgress, running: false, failed: true,
      text: '补采原片已中断：请在作品页再点一次「一键采当前作品（含原片）」' });
  }
  const directory = await navigator.storage.getDirectory();
  for await (const name of directory.keys()) {
    if (name.startsWith(ORIGINAL_FILE_PREFIX)) await directory.removeEntry(name).catch(() => {});
  }
}
const leftoversCleared = clearLeftovers().catch(() => {});

chrome.runtime.onInstalled.addListener(() => {
  chrome.alarms.create('bridge-check', { periodInMinutes: RECHECK_MINUTES });
  refreshConnection();
});
chrome.runtime.onStartup.addListener(() => refreshConnection());
chrome.alarms.onAlarm.addListener((alarm) => {
  if (alarm.name === 'bridge-check') refreshConnection();
});
chrome.storage.onChanged.addListener((changes, area) => {
  if (area !== 'local') return;
  if (changes.bridgeToken) refreshConnection();
  if (changes.captureRules) sendRulesToTabs(changes.captureRules.newValue ?? null);
});
chrome.runtime.onMessage.addListener((message, sender, sendResponse) => {
  // Only the extension's own pages and scripts talk to it.
  if (sender.id !== chrome.runtime.id) return false;
  const handler = HANDLERS[message?.type];
  if (!handler) return false;
  const pageUrl = sender.tab?.url ?? sender.url ?? null;
  Promise.resolve(handler(message, pageUrl, sender.tab?.id ?? null))
    .then(sendResponse, () => sendResponse({ state: 'unreachable', ok: false }));
  return true;  // the reply comes later
});
chrome.sidePanel?.setPanelBehavior({ openPanelOnActionClick: true }).catch(() => {});
