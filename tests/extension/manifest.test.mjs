// The manifest asks for no more than the extension needs and for everything
// the program's build settings name: the platforms' page hosts, the creator
// centres, the media domains originals come from and the five bridge ports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';

import { bundles } from '../../scripts/bundle_extension.mjs';

import { BRIDGE_PORTS } from '../../extension/lib/bridge_client.js';
import { CREATOR_ORIGINS } from '../../extension/lib/creator.js';
import { XIAOHONGSHU_VIDEO_ORIGIN } from '../../extension/lib/originals.js';

const read = (path) => JSON.parse(readFileSync(new URL(`../../${path}`, import.meta.url), 'utf8'));
const manifest = read('extension/manifest.json');
const build = read('config/build.json');
const list = (text) => text.split(',').map((s) => s.trim()).filter(Boolean);

test('host permissions are exactly the pages, creator centres, media domains and bridge ports', () => {
  const pages = [...list(build.douyinPageHosts), ...list(build.xiaohongshuPageHosts)].map((h) => `https://${h}/*`);
  const creators = [build.douyinCreatorOrigin, build.xiaohongshuCreatorOrigin, build.wechatChannelsCreatorOrigin]
    .map((origin) => `${origin}/*`);
  const media = [...list(build.douyinMediaHosts), ...list(build.xiaohongshuMediaHosts)].map((d) => `https://*.${d}/*`);
  const bridge = BRIDGE_PORTS.map((port) => `http://127.0.0.1:${port}/*`);
  assert.deepEqual([...manifest.host_permissions].sort(), [...pages, ...creators, ...media, ...bridge].sort());
  assert.deepEqual([...manifest.permissions].sort(), ['alarms', 'sidePanel', 'storage']);
  assert.equal(XIAOHONGSHU_VIDEO_ORIGIN, build.xiaohongshuVideoOrigin);
  assert.deepEqual(Object.values(CREATOR_ORIGINS),
    [build.douyinCreatorOrigin, build.xiaohongshuCreatorOrigin, build.wechatChannelsCreatorOrigin]);

  const [mainWorld, isolated, creator] = manifest.content_scripts;
  assert.deepEqual(mainWorld, { matches: pages, js: ['content/main_world.js'], run_at: 'document_start', world: 'MAIN',
    all_frames: false });
  assert.deepEqual(isolated.matches, pages);
  assert.deepEqual(creator.matches, creators);
  assert.ok(!JSON.stringify(manifest).includes('<all_urls>'));
});

test('no file of the extension can be fetched by a page, and the page scripts are up-to-date bundles', () => {
  // A resource a page could load would tell it the extension is installed.
  assert.equal(manifest.web_accessible_resources, undefined);
  const scripts = manifest.content_scripts.flatMap((entry) => entry.js);
  assert.deepEqual(scripts.sort(), ['content/creator.js', 'content/main_world.js', 'content/page.js']);
  const built = bundles();
  assert.deepEqual(built.map(({ output }) => output.replace(/^.*\/extension\//, '')).sort(), scripts);
  for (const { output, text } of built) {
    assert.equal(readFileSync(output, 'utf8'), text, `${output}: run node scripts/bundle_extension.mjs`);
    // A classic script: it imports nothing at run time.
    assert.doesNotMatch(text, /^\s*(import|export)\b|\bimport\(|chrome\.runtime\.getURL/m, output);
  }
});

test('the fixed key gives the id users pair', () => {
  const der = Buffer.from(manifest.key, 'base64');
  const id = [...createHash('sha256').update(der).digest('hex').slice(0, 32)]
    .map((digit) => String.fromCharCode(97 + parseInt(digit, 16))).join('');
  assert.equal(id, 'foebihdndhdlfilfcmnahipjajjefhbn');
  assert.match(readFileSync(new URL('../../extension/README.md', import.meta.url), 'utf8'), new RegExp(id));
});
