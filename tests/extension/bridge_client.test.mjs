// The extension's bridge client: port search against a scripted fetch, and
// pairing, rules, capture and receipt against the real bridge on 127.0.0.1.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';

import {
  bridgeRequest, connectBridge, fetchReceipt, isBridgeToken, postCapture, streamMedia,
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
  // A port where nothing answers is asked twice (the browser cannot tell a
  // closed port from a kept-alive connection closed under the request).
  assert.deepEqual(s.seen.map((x) => x.port), [17865, 17865, 17866, 17866, 17867]);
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

// Node's fetch with what Chromium adds to an extension's request: no Origin
// on a GET, its own Origin on a POST, and Sec-Fetch-Site "none" on both.
function chromiumLikeFetch(extensionId) {
  return (url, init) => {
    const headers = { ...init.headers, 'Sec-Fetch-Site': 'none', 'Sec-Fetch-Mode': 'cors' };
    if (init.method === 'POST') headers.Origin = `chrome-extension://${extensionId}`;
    return fetch(url, { ...init, headers });
  };
}

test('a request that fails before any reply is sent once more', async () => {
  const reply = { status: 200, text: async () => '{"ok":1}' };
  const script = (outcomes) => {
    const calls = [];
    const fetchImpl = async (url, init) => {
      calls.push(init);
      const next = outcomes.shift();
      if (next instanceof Error) throw next;
      return next;
    };
    return { fetchImpl, calls };
  };
  const cases = [
    { name: 'a reused connection closed under the request', outcomes: [new TypeError('fetch failed'), reply],
      options: {}, calls: 2, result: { ok: true, value: { ok: 1 } } },
    { name: 'a second failure', outcomes: [new TypeError('fetch failed'), new TypeError('fetch failed')],
      options: {}, calls: 2, error: TypeError },
    { name: 'a POST body that can be sent again', outcomes: [new TypeError('fetch failed'), reply],
      options: { method: 'POST', body: '{}' }, calls: 2, result: { ok: true, value: { ok: 1 } } },
    { name: 'a streamed body', outcomes: [new TypeError('fetch failed'), reply],
      options: { method: 'POST', body: new ReadableStream() }, calls: 1, error: TypeError },
    { name: 'not a network failure', outcomes: [new RangeError('bad'), reply], options: {}, calls: 1, error: RangeError },
  ];
  for (const c of cases) {
    const s = script([...c.outcomes]);
    const run = bridgeRequest(17865, '/bridge/v1/rules', { token: TOKEN, fetchImpl: s.fetchImpl, ...c.options });
    if (c.error) await assert.rejects(run, c.error, c.name);
    else assert.deepEqual(await run, c.result, c.name);
    assert.equal(s.calls.length, c.calls, c.name);
    assert.ok(s.calls.every((init) => init.headers['X-Bridge-Token'] === TOKEN), c.name);
  }

  // Out of time: the abort is final.
  const slow = script([]);
  slow.fetchImpl = async (url, init) => {
    slow.calls.push(init);
    await new Promise((resolve, reject) => init.signal.addEventListener('abort', () => reject(new TypeError('aborted'))));
  };
  await assert.rejects(bridgeRequest(17865, '/bridge/v1/rules', { token: TOKEN, fetchImpl: slow.fetchImpl, timeoutMs: 50 }));
  assert.equal(slow.calls.length, 1);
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
    // The headers Chromium adds to an extension's requests (tests/browser
    // checks this against the real browser).
    const fetchImpl = chromiumLikeFetch(bridge.extensionId);
    const ports = [bridge.port];
    const headers = {};

    const wrong = await connectBridge({ token: 'b'.repeat(64), ports, headers, fetchImpl });
    assert.deepEqual(wrong, { state: 'rejected', port: bridge.port });

    const connection = await connectBridge({ token: bridge.token, ports, headers, fetchImpl });
    assert.equal(connection.state, 'connected');
    assert.equal(connection.rules.ruleVersion, '2026.12.11.1');
    assert.ok(connection.rules.platforms.douyin.hosts.length > 0);

    const envelope = buildCaptureEnvelope({
      rules: connection.rules, platform: 'douyin', rawPayload: { aweme_list: [] }, scene: 'creator',
      captureLayer: 'L1_PASSIVE_INTERCEPT', pageUrl: `https://${connection.rules.platforms.douyin.hosts[0]}/user/self`,
    });
    const id = await postCapture(connection, bridge.token, envelope, { headers, fetchImpl });
    assert.match(id, /^[0-9a-f-]{36}$/);
    assert.equal(await fetchReceipt(connection, bridge.token, id, { headers, fetchImpl }), null);

    const mp4 = Buffer.concat([Buffer.from('000000186674797069736f6d00000200', 'hex'),
      Buffer.from('isommp41'), Buffer.alloc(4000, 7)]);
    const request = buildMediaStreamRequest({
      platform: 'douyin', workId: '7300000000000000042', mime: 'video/mp4', title: '测试', body: mp4,
    });
    assert.equal(await streamMedia(connection, bridge.token, request, { headers, fetchImpl }), true);
  } finally {
    bridge.child.stdin.end();
    await once(bridge.child, 'exit');
  }
});
