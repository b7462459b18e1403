// The extension's envelope and media-request builders.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  buildCaptureEnvelope, buildMediaStreamRequest, encodeWorkTitle, EnvelopeError, pageAllowed,
} from '../../extension/lib/envelope.js';

const rules = {
  ruleVersion: '2026.12.11.1',
  platforms: {
    douyin: { enabled: true, hosts: ['www.douyin.com', 'douyin.com'] },
    xiaohongshu: { enabled: false, hosts: ['www.xiaohongshu.com'] },
  },
};

test('pages allowed by the rules in force', () => {
  const cases = [
    ['douyin', 'https://www.douyin.com/user/self', true],
    ['douyin', 'https://WWW.DOUYIN.COM/x', true],
    ['douyin', 'https://www.douyin.com:443/x', true],
    ['douyin', 'https://m.www.douyin.com/x', false],
    ['douyin', 'http://www.douyin.com/x', false],
    ['douyin', 'https://me@www.douyin.com/x', false],
    ['douyin', 'https://www.douyin.com:8443/x', false],
    ['douyin', 'not a url', false],
    ['xiaohongshu', 'https://www.xiaohongshu.com/explore', false],  // disabled
    ['wechat_channels', 'https://channels.weixin.qq.com/', false],
  ];
  for (const [platform, url, expected] of cases) {
    assert.equal(pageAllowed(rules, platform, url), expected, `${platform} ${url}`);
  }
});

test('capture envelopes carry the rule version and refuse what the bridge refuses', () => {
  const envelope = buildCaptureEnvelope({
    rules, platform: 'douyin', rawPayload: null, scene: 'creator', captureLayer: 'L1_PASSIVE_INTERCEPT',
    pageUrl: 'https://www.douyin.com/user/self', capturedAt: '2026-12-17T10:00:00.000Z',
  });
  assert.deepEqual(envelope, {
    protocolVersion: 1, platform: 'douyin', rawPayload: null, scene: 'creator',
    captureLayer: 'L1_PASSIVE_INTERCEPT', pageUrl: 'https://www.douyin.com/user/self',
    ruleVersion: '2026.12.11.1', capturedAt: '2026-12-17T10:00:00.000Z',
  });
  const base = {
    rules, platform: 'douyin', rawPayload: {}, scene: 'search', captureLayer: 'L2_DOM_FALLBACK',
    pageUrl: 'https://douyin.com/search',
  };
  for (const [change, field] of [
    [{ platform: 'wechat_channels' }, 'platform'],
    [{ rawPayload: undefined }, 'rawPayload'],
    [{ scene: 'hot_folder' }, 'scene'],
    [{ captureLayer: 'L3_LOCAL_IMPORT' }, 'captureLayer'],
    [{ pageUrl: 'https://evil.example/' }, 'pageUrl'],
    [{ rules: { ...rules, ruleVersion: '' } }, 'ruleVersion'],
    [{ rawPayload: 'x'.repeat(4194304) }, 'too large'],
  ]) {
    assert.throws(() => buildCaptureEnvelope({ ...base, ...change }),
      (e) => e instanceof EnvelopeError && e.message === field, field);
  }
});

test('media stream requests', () => {
  const request = buildMediaStreamRequest({
    platform: 'xiaohongshu', workId: '65a1b2', index: 3, mime: 'image/webp', title: ' 标题 a+b ', body: 'x',
  });
  assert.deepEqual(request.headers, {
    'X-Platform': 'xiaohongshu', 'X-Work-Id': '65a1b2', 'X-Media-Index': '3', 'X-Content-Mime': 'image/webp',
    'X-Work-Title': encodeURIComponent('标题 a+b'),
  });
  assert.equal(buildMediaStreamRequest({ platform: 'douyin', workId: '1', mime: 'video/mp4' })
    .headers['X-Work-Title'], undefined);
  for (const [change, field] of [
    [{ platform: 'local' }, 'platform'],
    [{ workId: '' }, 'workId'],
    [{ workId: 'a/b' }, 'workId'],
    [{ workId: 'a\u0001' }, 'workId'],
    [{ workId: '7'.repeat(257) }, 'workId'],
    [{ index: 65536 }, 'index'],
    [{ index: -1 }, 'index'],
    [{ index: 1.5 }, 'index'],
    [{ mime: 'video/MP4' }, 'mime'],
  ]) {
    assert.throws(() => buildMediaStreamRequest({ platform: 'douyin', workId: '1', mime: 'video/mp4', ...change }),
      (e) => e instanceof EnvelopeError && e.message === field, field);
  }
});

test('work titles are cut to 256 characters and dropped when blank', () => {
  assert.equal(decodeURIComponent(encodeWorkTitle('字'.repeat(300))), '字'.repeat(256));
  assert.equal(encodeWorkTitle('   '), null);
  assert.equal(encodeWorkTitle(undefined), null);
});

test('lone surrogates (half an emoji) are sent as U+FFFD, never as an escape the bridge refuses', () => {
  const cut = 'ab\ud83d';
  const envelope = buildCaptureEnvelope({
    rules, platform: 'douyin', scene: 'creator', captureLayer: 'L1_PASSIVE_INTERCEPT',
    pageUrl: 'https://www.douyin.com/user/self',
    rawPayload: { aweme_list: [{ desc: cut, [`k\udc00`]: ['\ude00x', 7, null, { deep: 'ok\ud83d\ude00' }] }] },
  });
  const text = JSON.stringify(envelope);
  assert.doesNotMatch(text, /\\ud[89a-f]/i);
  assert.deepEqual(JSON.parse(text).rawPayload.aweme_list[0],
    { desc: 'ab\ufffd', 'k\ufffd': ['\ufffdx', 7, null, { deep: 'ok\ud83d\ude00' }] });

  // A cut title still reaches the stream request (encodeURIComponent throws on a lone surrogate).
  assert.equal(decodeURIComponent(encodeWorkTitle(`标题${cut}`)), '标题ab\ufffd');
  assert.equal(decodeURIComponent(buildMediaStreamRequest({ platform: 'douyin', workId: '1', mime: 'video/mp4',
    title: '\udc00尾' }).headers['X-Work-Title']), '\ufffd尾');
});
