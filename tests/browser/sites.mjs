// The platforms' pages for the browser tests: one loopback HTTPS server with a
// certificate made for this run, serving fixture pages and API replies by host
// name. Chromium reaches it through --host-resolver-rules and trusts the
// certificate for that run only (its public-key hash).
import { execFileSync } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:https';
import { once } from 'node:events';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// A self-signed certificate for `hosts`, made with openssl.
export function makeCertificate(hosts) {
  const dir = mkdtempSync(join(tmpdir(), 'vantrel-cert-'));
  try {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem'), '-days', '1', '-subj', '/CN=vantrel-test',
      '-addext', `subjectAltName=${hosts.map((h) => `DNS:${h}`).join(',')}`], { stdio: 'ignore' });
    const cert = readFileSync(join(dir, 'cert.pem'));
    const key = readFileSync(join(dir, 'key.pem'));
    const spki = new X509Certificate(cert).publicKey.export({ type: 'spki', format: 'der' });
    return { cert, key, spkiHash: createHash('sha256').update(spki).digest('base64') };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Serves `routes`: {"host path": handler | {type, body}}; the path is matched
// without its query. Records every request as "host path?query".
export async function startSites(routes) {
  const hosts = [...new Set(Object.keys(routes).map((key) => key.split(' ')[0]))];
  const certificate = makeCertificate(hosts);
  const requests = [];
  const server = createServer({ cert: certificate.cert, key: certificate.key }, (req, res) => {
    const host = (req.headers.host ?? '').replace(/:\d+$/, '');
    const url = new URL(req.url, `https://${host}`);
    requests.push(`${host} ${url.pathname}${url.search}`);
    const route = routes[`${host} ${url.pathname}`];
    if (!route) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    if (typeof route === 'function') {
      route(req, res, url);
      return;
    }
    res.writeHead(200, { 'content-type': route.type, 'cache-control': 'no-store' });
    res.end(route.body);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  return {
    port,
    hosts,
    requests,
    // Flags that send these hosts to the server and trust its certificate.
    chromiumArgs: [
      `--host-resolver-rules=${hosts.map((h) => `MAP ${h} 127.0.0.1:${port}`).join(', ')}`,
      `--ignore-certificate-errors-spki-list=${certificate.spkiHash}`,
    ],
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

export const html = (body, script = '') => ({
  type: 'text/html; charset=utf-8',
  body: `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>页面</title></head><body>${body}`
    + `${script ? `<script>${script}</script>` : ''}</body></html>`,
});
export const json = (value) => ({ type: 'application/json; charset=utf-8', body: JSON.stringify(value) });
