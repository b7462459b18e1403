// The extension's client of the Vantrel bridge on 127.0.0.1.
//
// The desktop program listens on the first free port of BRIDGE_PORTS. Every
// request carries the pairing token in X-Bridge-Token; the browser adds the
// extension's Origin to a POST itself (a GET carries none, and the bridge
// knows the extension by its token alone). The bridge answers 200 with JSON or 403 with a
// fixed text, whatever the reason, so the client can only tell "connected",
// "rejected" (something answered and refused us: not paired, or an old
// token) and "unreachable" (nothing listens on any port) apart.

export const BRIDGE_PORTS = [17865, 17866, 17867, 17868, 17869];
export const BRIDGE_HOST = '127.0.0.1';
const TOKEN_PATTERN = /^[0-9a-f]{64}$/;

export function isBridgeToken(token) {
  return typeof token === 'string' && TOKEN_PATTERN.test(token);
}

export function bridgeUrl(port, path) {
  return `http://${BRIDGE_HOST}:${port}${path}`;
}

// One request to the bridge. Resolves to { ok: true, value } for a 200 reply,
// { ok: false, status } for a refusal, and rejects when nothing answers.
//
// The bridge closes a kept-alive connection that stays idle for a few
// seconds; a request the browser sends on such a connection just as it is
// closed fails before any reply byte. Such a request never reached the
// bridge, so it is sent once more (not a streamed body: it cannot be read
// twice; nor one that ran out of time).
export async function bridgeRequest(port, path, { token, method = 'GET', headers = {}, body, fetchImpl = fetch,
                                                  timeoutMs = 5000 } = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  const streamed = Boolean(body && typeof body.getReader === 'function');
  const send = () => fetchImpl(bridgeUrl(port, path), {
    method,
    headers: { ...headers, 'X-Bridge-Token': token },
    body,
    signal: controller.signal,
    // Media bodies are streams; a body stream needs half-duplex.
    ...(streamed ? { duplex: 'half' } : {}),
  });
  try {
    let response;
    try {
      response = await send();
    } catch (error) {
      if (streamed || controller.signal.aborted || !(error instanceof TypeError)) throw error;
      response = await send();
    }
    const text = await response.text();
    if (response.status !== 200) return { ok: false, status: response.status };
    return { ok: true, value: JSON.parse(text) };
  } finally {
    clearTimeout(timer);
  }
}

// Finds the bridge: asks each port in turn for the rules in force. The first
// port that answers 200 wins. A port that refuses is remembered, and the
// search goes on (another program may hold a lower port); when none accepts,
// a refusal means "rejected", silence everywhere "unreachable".
export async function connectBridge({ token, ports = BRIDGE_PORTS, headers = {}, fetchImpl = fetch,
                                      timeoutMs = 3000 } = {}) {
  if (!isBridgeToken(token)) return { state: 'unpaired' };
  let refusedAt = null;
  for (const port of ports) {
    try {
      const reply = await bridgeRequest(port, '/bridge/v1/rules', { token, headers, fetchImpl, timeoutMs });
      if (reply.ok) return { state: 'connected', port, rules: reply.value };
      if (refusedAt === null) refusedAt = port;
    } catch {
      // Nothing there, or it did not answer in time: try the next port.
    }
  }
  if (refusedAt !== null) return { state: 'rejected', port: refusedAt };
  return { state: 'unreachable' };
}

// Posts one capture envelope; resolves to the new capture id.
export async function postCapture(connection, token, envelope, { headers = {}, fetchImpl = fetch } = {}) {
  const reply = await bridgeRequest(connection.port, '/bridge/v1/capture', {
    token,
    method: 'POST',
    headers: { ...headers, 'Content-Type': 'application/json' },
    body: JSON.stringify(envelope),
    fetchImpl,
  });
  if (!reply.ok) throw new Error('capture refused');
  return reply.value.id;
}

// The work ids a capture delivered once the desktop applied it (null before).
export async function fetchReceipt(connection, token, captureId, { headers = {}, fetchImpl = fetch } = {}) {
  const reply = await bridgeRequest(connection.port, '/bridge/v1/capture/receipt', {
    token,
    method: 'POST',
    headers: { ...headers, 'X-Capture-Id': captureId },
    fetchImpl,
  });
  if (!reply.ok) throw new Error('receipt refused');
  return reply.value.workIds;
}

// Streams one original media file; `request` comes from buildMediaStreamRequest.
export async function streamMedia(connection, token, request, { headers = {}, fetchImpl = fetch } = {}) {
  const reply = await bridgeRequest(connection.port, '/bridge/v1/media/stream', {
    token,
    method: 'POST',
    headers: { ...headers, ...request.headers },
    body: request.body,
    fetchImpl,
    timeoutMs: 10 * 60 * 1000,
  });
  if (!reply.ok) throw new Error('media refused');
  return reply.value.stored === true;
}
