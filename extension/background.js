// The extension's service worker: keeps the connection to the Vantrel bridge
// and the rules in force. It looks for the bridge when it starts, when the
// token changes, every few minutes, and when the options page asks.
import { connectBridge } from './lib/bridge_client.js';

const RECHECK_MINUTES = 5;

async function refreshConnection() {
  const { bridgeToken } = await chrome.storage.local.get('bridgeToken');
  const result = await connectBridge({ token: bridgeToken });
  const status = { state: result.state, port: result.port ?? null, checkedAt: new Date().toISOString() };
  await chrome.storage.local.set({ bridgeStatus: status });
  if (result.state === 'connected') await chrome.storage.local.set({ captureRules: result.rules });
  return status;
}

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
chrome.runtime.onMessage.addListener((message, _sender, sendResponse) => {
  if (message?.type === 'bridge-status') {
    refreshConnection().then(sendResponse, () => sendResponse({ state: 'unreachable' }));
    return true;  // the reply comes later
  }
  return false;
});
chrome.action.onClicked.addListener(() => chrome.runtime.openOptionsPage());
