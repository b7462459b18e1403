// The companion extension taking a large original into Vantrel, run by hand
// against the test build's bridge test server (it binds the extension's own
// bridge ports, so run it under the same lock as the extension's tests):
//
//   flock /tmp/vantrel-ext.lock node bench/extension_original_bench.mjs \
//     build/test/tests/extension/bridge_test_server [MEGABYTES=300]
//
// A work page on the platform's (loopback) host names an original of the
// given size on the platform's media host; 「一键采当前作品（含原片）」 in the
// side panel fetches it with the browser's session and streams it to the
// bridge. Measured from outside the browser: the PSS and RSS of all its
// processes before (settled, with the page open) and at their highest while
// the file travels (sampled every 100 ms), the time it took, and whether the
// stored file is the served one byte for byte. The goal: at most 64 MiB more
// for a 300 MB original.
import { createHash } from 'node:crypto';
import { createReadStream } from 'node:fs';
import { performance } from 'node:perf_hooks';
import { setTimeout as sleep } from 'node:timers/promises';

import { launchChromium } from '../tests/browser/chromium.mjs';
import { startSites, html, json } from '../tests/browser/sites.mjs';
import { startBridge, eventually } from '../tests/browser/bridge_server.mjs';
import { bigOriginal } from '../tests/browser/big_original.mjs';
import { sampleMemory, treeMemory, MiB } from '../tests/browser/memory.mjs';

const [server, megabytes = '300'] = process.argv.slice(2);
if (!server) {
  console.error('usage: node bench/extension_original_bench.mjs <bridge_test_server> [MEGABYTES]');
  process.exit(2);
}
process.env.BRIDGE_TEST_SERVER = server;
const size = Number(megabytes) * 1000 * 1000;
const WORK = '7309999999999990001';
const original = bigOriginal(size);
const sites = await startSites({
  [`www.douyin.com /video/${WORK}`]: html('<video></video>',
    `fetch('/aweme/v1/web/aweme/detail/?aweme_id=${WORK}').then((r) => r.json())`),
  'www.douyin.com /aweme/v1/web/aweme/detail/': json({ status_code: 0, aweme_detail: {
    aweme_id: WORK, desc: '大文件原片', video: { play_addr: { url_list: ['https://v3-web.douyinvod.com/big.mp4'] } } } }),
  'v3-web.douyinvod.com /big.mp4': original.route,
});
const chromium = await launchChromium({ args: sites.chromiumArgs });
const bridge = await startBridge(chromium.extensionId);
const sha256 = (path) => new Promise((resolve, reject) => {
  const hash = createHash('sha256');
  createReadStream(path).on('data', (chunk) => hash.update(chunk)).on('end', () => resolve(hash.digest('hex')))
    .on('error', reject);
});
try {
  await chromium.setBridgeToken(bridge.token);
  const page = await chromium.browser.newPage();
  await page.goto(`https://www.douyin.com/video/${WORK}`, { waitUntil: 'load' });
  await eventually(() => bridge.query(`SELECT count(*) FROM captures WHERE json_extract(envelope, '$.rawPayload.aweme_detail.aweme_id') = '${WORK}'`)
    .then(([[n]]) => n > 0), { what: 'the detail capture' });
  const panel = await chromium.extensionPage('sidepanel/sidepanel.html');
  await page.bringToFront();
  const root = chromium.browser.process().pid;
  await sleep(3000);
  const before = treeMemory(root);
  const sampler = sampleMemory(root);
  const started = performance.now();
  await panel.$eval('#capture-work', (button) => button.click());
  const [[path]] = await eventually(() => bridge.query(
    `SELECT path FROM media WHERE platform='douyin' AND work_id='${WORK}'`).then((r) => r.length && r),
  { timeoutMs: 600000, what: 'the stored original' });
  const seconds = (performance.now() - started) / 1000;
  const peak = sampler.stop();
  const same = (await sha256(path)) === original.sha256;
  const mib = (bytes) => (bytes / MiB).toFixed(1);
  console.log(`original: ${(size / 1e6).toFixed(0)} MB, stored byte for byte: ${same ? 'yes' : 'NO'}`);
  console.log(`time: ${seconds.toFixed(1)} s (${(size / 1e6 / seconds).toFixed(0)} MB/s), ${peak.samples} samples`);
  console.log(`browser PSS: ${mib(before.pss)} MiB before, ${mib(peak.pss)} MiB at most, +${mib(peak.pss - before.pss)} MiB`);
  console.log(`browser RSS: ${mib(before.rss)} MiB before, ${mib(peak.rss)} MiB at most, +${mib(peak.rss - before.rss)} MiB`);
  for (const [pid, { kind, pss }] of Object.entries(peak.byProcess)) {
    const was = before.byProcess[pid]?.pss ?? 0;
    if (Math.abs(pss - was) >= MiB) console.log(`  ${kind} (${pid}): ${mib(was)} -> ${mib(pss)} MiB at most`);
  }
  console.log(`goal (+64 MiB PSS at most): ${peak.pss - before.pss <= 64 * MiB && same ? 'met' : 'MISSED'}`);
} finally {
  await chromium.close();
  await bridge.stop();
  await sites.close();
}
