// The shipped extension in a real headless Chromium against a real bridge:
// pairing through the options page, then every kind of bridge request the
// extension makes, as the browser sends them (its GETs carry no Origin).
//
//   BRIDGE_TEST_SERVER=<build>/tests/extension/bridge_test_server node --test tests/browser
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';

import { launchChromium } from './chromium.mjs';

// The bridge on the first free port of the program's own list (the only
// ports the extension may reach), paired with `extensionId`.
async function startBridge(extensionId) {
  const program = process.env.BRIDGE_TEST_SERVER;
  assert.ok(program, 'BRIDGE_TEST_SERVER must name the bridge test server (run through CTest)');
  const child = spawn(program, ['--bridge-ports', '--extension-id', extensionId],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const [line] = await Promise.race([
    once(lines, 'line'),
    once(child, 'exit').then(([code]) => { throw new Error(`bridge test server exited with ${code}`); }),
  ]);
  return { child, ...JSON.parse(line) };
}

test('the extension pairs with the bridge and makes each of its requests', async () => {
  const chromium = await launchChromium();
  const bridge = await startBridge(chromium.extensionId);
  try {
    // A token the bridge does not know: something answered and refused.
    assert.equal(await chromium.setBridgeToken('b'.repeat(64)), 'Vantrel 拒绝了连接：请在桌面端重新配对，并粘贴新的令牌');
    assert.equal(await chromium.setBridgeToken(bridge.token), `已连接 Vantrel（端口 ${bridge.port}）`);

    const page = await chromium.extensionPage();
    const result = await page.evaluate(async (token, port) => {
      const client = await import('/lib/bridge_client.js');
      const { buildCaptureEnvelope, buildMediaStreamRequest } = await import('/lib/envelope.js');
      const connection = await client.connectBridge({ token, ports: [port] });
      const draft = await client.bridgeRequest(port, '/bridge/v1/draft/pending',
        { token, headers: { 'X-Platform': 'douyin' } });
      const envelope = buildCaptureEnvelope({
        rules: connection.rules, platform: 'douyin', rawPayload: { aweme_list: [] }, scene: 'creator',
        captureLayer: 'L1_PASSIVE_INTERCEPT', pageUrl: `https://${connection.rules.platforms.douyin.hosts[0]}/user/self`,
      });
      const captureId = await client.postCapture(connection, token, envelope);
      const receipt = await client.fetchReceipt(connection, token, captureId);
      const mp4 = new Uint8Array(4024);
      mp4.set([0, 0, 0, 0x18, 0x66, 0x74, 0x79, 0x70, 0x69, 0x73, 0x6f, 0x6d, 0, 0, 2, 0,
        0x69, 0x73, 0x6f, 0x6d, 0x6d, 0x70, 0x34, 0x31]);
      const stored = await client.streamMedia(connection, token, buildMediaStreamRequest({
        platform: 'douyin', workId: '7300000000000000042', mime: 'video/mp4', title: '测试', body: mp4,
      }));
      return { state: connection.state, ruleVersion: connection.rules.ruleVersion, draft, captureId, receipt, stored };
    }, bridge.token, bridge.port);
    assert.deepEqual(result, {
      state: 'connected',
      ruleVersion: '2026.12.11.1',
      draft: { ok: true, value: { draft: null } },
      captureId: result.captureId,
      receipt: null,
      stored: true,
    });
    assert.match(result.captureId, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  } finally {
    bridge.child.stdin.end();
    await once(bridge.child, 'exit');
    await chromium.close();
  }
});
