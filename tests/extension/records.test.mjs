// The side panel's records: changes that arrive together are all kept, and a
// notice goes only when an action of its own page, started after it,
// succeeds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setImmediate as turn } from 'node:timers/promises';

import { panelRecords } from '../../extension/lib/records.js';

// chrome.storage.local's shape: each call answers on a later turn, as the
// browser's does (it goes to another process and back).
function storageArea() {
  const data = {};
  const pick = (keys) => Object.fromEntries((Array.isArray(keys) ? keys : [keys])
    .filter((k) => k in data).map((k) => [k, structuredClone(data[k])]));
  return {
    data,
    async get(keys) {
      await turn();
      return pick(keys);
    },
    async set(values) {
      await turn();
      Object.assign(data, structuredClone(values));
    },
    async remove(keys) {
      await turn();
      for (const k of keys) delete data[k];
    },
  };
}

test('captures and receipts answered at once are all kept', async () => {
  const area = storageArea();
  const records = panelRecords(area);
  const entry = (n) => ({ key: `c${n}`, id: `c${n}`, workIds: null });
  await Promise.all([
    ...Array.from({ length: 12 }, (_, n) => records.remember(entry(n))),
    records.setWorkIds('c3', ['w1', 'w2']),
    records.setWorkIds('c5', []),
  ]);
  assert.deepEqual(area.data.recentCaptures.map((e) => e.key), Array.from({ length: 12 }, (_, n) => `c${11 - n}`));
  assert.deepEqual(area.data.recentCaptures.filter((e) => e.workIds !== null).map((e) => [e.key, e.workIds]),
    [['c5', []], ['c3', ['w1', 'w2']]]);
  // The list keeps the newest twenty; a capture seen again moves to the top.
  await Promise.all(Array.from({ length: 25 }, (_, n) => records.remember(entry(100 + n))));
  await records.remember(entry(110));
  assert.equal(area.data.recentCaptures.length, 20);
  assert.deepEqual(area.data.recentCaptures.slice(0, 2).map((e) => e.key), ['c110', 'c124']);
});

test('a notice goes once an action of its page that started after it succeeds', async () => {
  const page = 'https://www.douyin.com/video/1';
  const other = 'https://www.douyin.com/video/2';
  let clock = Date.parse('2026-12-17T10:00:00Z');
  const cases = [
    // [what was noted, page that succeeds, started how long after the notice (ms), gone?]
    [['lastError', { text: '失败', pageUrl: page }], page, 1, true],
    [['lastError', { text: '失败', pageUrl: page }], other, 1, false],
    [['lastError', { text: '失败', pageUrl: page }], page, -1, false],
    [['scrollState', { running: false, message: '已停止自动滚动', pageUrl: page }], page, 1, true],
    [['scrollState', { running: true, message: '已滚动 2 次', pageUrl: page }], page, 1, false],
    [['originalProgress', { running: false, failed: true, text: '补采原片失败', pageUrl: page }], page, 1, true],
    [['originalProgress', { running: false, text: '原片已保存到 Vantrel（1 个文件）', pageUrl: page }], page, 1, false],
    [['originalProgress', { running: true, text: '正在下载', pageUrl: page }], page, 1, false],
  ];
  for (const [[key, notice], succeeded, after, gone] of cases) {
    const area = storageArea();
    const records = panelRecords(area, { now: () => new Date(clock) });
    await records.setNotice(key, notice);
    assert.equal(area.data[key].at, new Date(clock).toISOString());
    await records.pageSucceeded(succeeded, clock + after);
    assert.equal(area.data[key] === undefined, gone, `${key} ${JSON.stringify(notice)} ${succeeded} ${after}`);
    clock += 1000;
  }
});
