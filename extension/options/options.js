// The options page: shows the id to pair, takes the token, shows the state
// of the connection to the bridge.
import { isBridgeToken } from '../lib/bridge_client.js';

const STATE_TEXT = {
  connected: (s) => `已连接 Vantrel（端口 ${s.port}）`,
  rejected: () => 'Vantrel 拒绝了连接：请在桌面端重新配对，并粘贴新的令牌',
  unreachable: () => '未找到正在运行的 Vantrel 桌面端',
  unpaired: () => '尚未配对：请先保存配对令牌',
};

function showStatus(status) {
  const text = STATE_TEXT[status?.state] ?? STATE_TEXT.unreachable;
  document.getElementById('status').textContent = text(status ?? {});
}

async function recheck() {
  document.getElementById('status').textContent = '正在检查…';
  showStatus(await chrome.runtime.sendMessage({ type: 'bridge-status' }));
}

document.getElementById('extension-id').textContent = chrome.runtime.id;
document.getElementById('copy-id').addEventListener('click', () => navigator.clipboard.writeText(chrome.runtime.id));
document.getElementById('save').addEventListener('click', async () => {
  const token = document.getElementById('token').value.replace(/\s+/g, '').toLowerCase();
  const message = document.getElementById('token-message');
  if (!isBridgeToken(token)) {
    message.textContent = '令牌应为 64 位十六进制字符';
    return;
  }
  await chrome.storage.local.set({ bridgeToken: token });
  document.getElementById('token').value = '';
  message.textContent = '已保存';
  await recheck();
});
document.getElementById('recheck').addEventListener('click', recheck);
recheck();
