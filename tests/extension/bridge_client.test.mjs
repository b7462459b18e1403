// The extension's bridge client: port search against a scripted fetch, and
// pairing, rules, capture and receipt against the real bridge on 127.0.0.1.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';

import {
  connectBridge, fetchReceipt, isBridgeToken, postCapture, streamMedia,
} from '../../extension/lib/bridge_client.js';
import { buildCaptureEnvelope, buildMediaStreamRequest } from '../../extension/lib/envelope.js';

const TOKEN = 'a'.repeat(64);

function scriptedFetch(byPort) {
  const seen = [];
  const fetchImpl = async (url, init) => {
    const port = Number(new URL(url).port);
    seen.push({ port, token: init.headers['X-Bridge-Token'] });
    const answer = byPort[port];
    if (answer === undefined) throw new TypeError('fetch failed');
    return { status: answer.status, text: async () => JSON.stringify(answer.body ?? 'Bridge request rejected') };
  };
  return { fetchImpl, seen };
}

test('the client tries the ports in order and reports the connection state', async () => {
  const rules = { ruleVersion: 'r1' };
  let s = scriptedFetch({ 17867: { status: 200, body: rules } });
  let result = await connectBridge({ token: TOKEN, fetchImpl: s.fetchImpl });
  assert.deepEqual(result, { state: 'connected', port: 17867, rules });
  assert.deepEqual(s.seen.map((x) => x.port), [17865, 17866, 17867]);
  assert.ok(s.seen.every((x) => x.token === TOKEN));

  // A refusal on a lower port does not hide the bridge further up.
  s = scriptedFetch({ 17865: { status: 403 }, 17866: { status: 200, body: rules } });
  result = await connectBridge({ token: TOKEN, fetchImpl: s.fetchImpl });
  assert.equal(result.state, 'connected');
  assert.equal(result.port, 17866);

  s = scriptedFetch({ 17868: { status: 403 } });
  assert.deepEqual(await connectBridge({ token: TOKEN, fetchImpl: s.fetchImpl }), { state: 'rejected', port: 17868 });
  s = scriptedFetch({});
  assert.deepEqual(await connectBridge({ token: TOKEN, fetchImpl: s.fetchImpl }), { state: 'unreachable' });

  s = scriptedFetch({});
  assert.deepEqual(await connectBridge({ token: 'A'.repeat(64), fetchImpl: s.fetchImpl }), { state: 'unpaired' });
  assert.equal(s.seen.length, 0);
  assert.equal(isBridgeToken(TOKEN), true);
  assert.equal(isBridgeToken(TOKEN.slice(1)), false);
});

async function startBridge() {
  const program = process.env.BRIDGE_TEST_SERVER;
  if (!program) return null;
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const [line] = await once(lines, 'line');
  return { child, ...JSON.parse(line) };
}

test('pairs with and reads the rules from the real bridge', async (t) => {
  const bridge = await startBridge();
  if (!bridge) {
    t.skip('BRIDGE_TEST_SERVER not set (run through CTest)');
    return;
  }
  try {
    // In the browser the extension's Origin is added by the browser itself.
    const headers = { Origin: `chrome-extension://${bridge.extensionId}` };
    const ports = [bridge.port];

    const wrong = await connectBridge({ token: 'b'.repeat(64), ports, headers });
    assert.deepEqual(wrong, { state: 'rejected', port: bridge.port });

    const connection = await connectBridge({ token: bridge.token, ports, headers });
    assert.equal(connection.state, 'connected');
    assert.equal(connection.rules.ruleVersion, '2026.12.11.1');
    assert.ok(connection.rules.platforms.douyin.hosts.length > 0);

    const envelope = buildCaptureEnvelope({
      rules: connection.rules, platform: 'douyin', rawPayload: { aweme_list: [] }, scene: 'creator',
      captureLayer: 'L1_PASSIVE_INTERCEPT', pageUrl: `https://${connection.rules.platforms.douyin.hosts[0]}/user/self`,
    });
    const id = await postCapture(connection, bridge.token, envelope, { headers });
    assert.match(id, /^[0-9a-f-]{36}$/);
    assert.equal(await fetchReceipt(connection, bridge.token, id, { headers }), null);

    const mp4 = Buffer.concat([Buffer.from('000000186674797069736f6d00000200', 'hex'),
      Buffer.from('isommp41'), Buffer.alloc(4000, 7)]);
    const request = buildMediaStreamRequest({
      platform: 'douyin', workId: '7300000000000000042', mime: 'video/mp4', title: '测试', body: mp4,
    });
    assert.equal(await streamMedia(connection, bridge.token, request, { headers }), true);
  } finally {
    bridge.child.stdin.end();
    await once(bridge.child, 'exit');
  }
});
