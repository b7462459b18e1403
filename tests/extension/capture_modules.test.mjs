// The extension's page-independent capture logic: which page is which scene,
// which replies are captures, pacing of automatic scrolling, and finding a
// work's originals in the captured replies (the same fixtures the desktop's
// capture normaliser reads).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import { platformOfPage, sceneOfPage, pageWorkId } from '../../extension/lib/scene.js';
import { isCaptureReply } from '../../extension/lib/intercept.js';
import { ScrollRun, scrollDelay, safeLimits, findCaptchaKeyword } from '../../extension/lib/pacing.js';
import { originalMedia, sniffMediaMime, mediaUrlAllowed } from '../../extension/lib/originals.js';
import { creatorPlatform, isPublishPage } from '../../extension/lib/creator.js';

// The capture fixtures and built-in rules the desktop's normaliser tests read.
const shared = (name) => JSON.parse(readFileSync(new URL(`../../web/src/engines/fixtures/${name}`, import.meta.url), 'utf8'));
const fixture = (name) => shared(name).rawPayload;
const rules = shared('built_in_rules.json');

test('the platform and scene of a page come from its address', () => {
  const cases = [
    ['https://www.douyin.com/user/MS4wLjABAAAA', 'douyin', 'creator'],
    ['https://www.douyin.com/user/MS4wLjABAAAA?showTab=like', 'douyin', 'like'],
    ['https://www.douyin.com/user/self?showTab=favorite_collection', 'douyin', 'collection'],
    ['https://www.douyin.com/user/self?modal_id=7300000000000000101', 'douyin', 'single'],
    ['https://www.douyin.com/search/%E7%A9%BF%E6%90%AD?type=video', 'douyin', 'search'],
    ['https://www.douyin.com/video/7300000000000000201', 'douyin', 'single'],
    ['https://douyin.com/note/7300000000000000102/', 'douyin', 'single'],
    ['https://www.douyin.com/', 'douyin', null],
    ['https://www.douyin.com/jingxuan', 'douyin', null],
    ['https://www.xiaohongshu.com/user/profile/5f00?tab=liked', 'xiaohongshu', 'like'],
    ['https://www.xiaohongshu.com/user/profile/5f00?tab=fav', 'xiaohongshu', 'collection'],
    ['https://www.xiaohongshu.com/user/profile/5f00', 'xiaohongshu', 'creator'],
    ['https://www.xiaohongshu.com/search_result?keyword=%E5%92%96%E5%95%A1', 'xiaohongshu', 'search'],
    ['https://www.xiaohongshu.com/search_result/65a000000000000000000301?xsec_token=AB', 'xiaohongshu', 'single'],
    ['https://www.xiaohongshu.com/explore/65a000000000000000000301', 'xiaohongshu', 'single'],
    ['https://www.xiaohongshu.com/board/abc', 'xiaohongshu', 'collection'],
    ['https://www.xiaohongshu.com/explore', 'xiaohongshu', null],
    ['https://m.douyin.com/user/x', null, null],
    ['https://www.douyin.com.evil.test/user/x', null, null],
    ['not a link', null, null],
  ];
  for (const [url, platform, scene] of cases) {
    assert.equal(platformOfPage(rules, url), platform, url);
    if (platform) assert.equal(sceneOfPage(platform, url), scene, url);
  }
  assert.equal(pageWorkId('douyin', 'https://www.douyin.com/video/7300000000000000201?previous_page=x'),
    '7300000000000000201');
  assert.equal(pageWorkId('douyin', 'https://www.douyin.com/user/x?modal_id=12ab'), null);
});

test('only replies from the platform\'s hosts on the rules\' paths are captures', () => {
  const { douyin, xiaohongshu } = rules.platforms;
  const page = 'https://www.douyin.com/user/self';
  const cases = [
    [douyin, '/aweme/v1/web/aweme/post/?sec_user_id=x&count=18', page, true],
    [douyin, 'https://www.douyin.com/aweme/v1/web/aweme/post', page, true],
    [douyin, '/aweme/v1/web/comment/list/reply/?item_id=1', page, true],
    [douyin, '/aweme/v1/web/aweme/postx/', page, false],
    [douyin, '/aweme/v1/web/im/user/info/', page, false],
    [douyin, 'blob:https://www.douyin.com/abc', page, false],
    // The same paths asked of other hosts are not the platform's replies.
    [douyin, 'https://www.example-outside.test/aweme/v1/web/aweme/post/', page, false],
    [douyin, '/aweme/v1/web/aweme/post/', 'https://www.example-outside.test/user/x', false],
    [douyin, 'https://www.douyin.com.example.test/aweme/v1/web/aweme/post/', page, false],
    [douyin, 'https://notdouyin.com/aweme/v1/web/aweme/post/', page, false],
    [douyin, 'https://sns-webpic-qc.xhscdn.com/aweme/v1/web/aweme/post/', page, false],
    [douyin, 'http://www.douyin.com/aweme/v1/web/aweme/post/', page, false],
    [douyin, 'https://www.douyin.com:8443/aweme/v1/web/aweme/post/', page, false],
    [xiaohongshu, 'https://edith.xiaohongshu.com/api/sns/web/v1/feed', page, true],
    [xiaohongshu, 'https://edith.xiaohongshu.com/api/sns/web/v1/feedback', page, false],
    [xiaohongshu, 'https://edith.xiaohongshu.com/api/sns/web/v1/user_posted?num=30', page, true],
    [xiaohongshu, 'https://edith.example.test/api/sns/web/v1/user_posted?num=30', page, false],
  ];
  for (const [entry, url, pageUrl, expected] of cases) {
    assert.equal(isCaptureReply(entry, url, pageUrl), expected, `${url} on ${pageUrl}`);
  }
  assert.equal(isCaptureReply(undefined, '/aweme/v1/web/aweme/post/', page), false);
});

test('automatic scrolling stays within the safety limits', () => {
  const limits = { scrollDelayMsMin: 900, scrollDelayMsMax: 2200, maxConsecutiveErrors: 3,
    captchaKeywords: ['验证码', 'captcha', '滑动拼图'] };
  for (const random of [0, 0.5, 0.999999]) {
    const delay = scrollDelay(limits, () => random);
    assert.ok(Number.isInteger(delay) && delay >= 900 && delay <= 2200, String(delay));
  }
  assert.equal(scrollDelay(limits, () => 0.999999), 2200);
  // Broken limits fall back to cautious ones instead of scrolling without pause.
  assert.deepEqual(safeLimits({ scrollDelayMsMin: -5, scrollDelayMsMax: 'x', maxConsecutiveErrors: 0 }),
    { scrollDelayMsMin: 1500, scrollDelayMsMax: 3000, maxConsecutiveErrors: 3, captchaKeywords: [] });
  assert.deepEqual(safeLimits({ scrollDelayMsMin: 5000, scrollDelayMsMax: 100 }).scrollDelayMsMax, 5000);
  assert.equal(findCaptchaKeyword('请完成 CAPTCHA 验证', limits.captchaKeywords), 'captcha');

  const run = new ScrollRun(limits);
  assert.equal(run.check({ pageText: '作品列表' }), null);
  run.record(false);
  run.record(false);
  run.record(true);  // a scroll that brought something resets the count
  run.record(false);
  run.record(false);
  assert.equal(run.check({ pageText: '' }), null);
  run.record(false);
  assert.equal(run.check({ pageText: '' }).reason, 'errors');
  // Scrolls whose captures were all refused or lost count as errors too, and
  // the stop says why.
  const failing = new ScrollRun(limits);
  failing.record(false, '未找到正在运行的 Vantrel 桌面端，请先打开 Vantrel');
  failing.record(false, '未找到正在运行的 Vantrel 桌面端，请先打开 Vantrel');
  assert.equal(failing.check({ pageText: '' }), null);
  failing.record(false, '未找到正在运行的 Vantrel 桌面端，请先打开 Vantrel');
  assert.deepEqual(failing.check({ pageText: '' }), { reason: 'errors',
    message: '连续 3 次采集没有存入 Vantrel（未找到正在运行的 Vantrel 桌面端，请先打开 Vantrel），已停止自动滚动' });
  const fresh = new ScrollRun(limits);
  assert.equal(fresh.check({ pageText: '请拖动滑块完成滑动拼图' }).reason, 'captcha');
  assert.match(fresh.check({ pageText: '请拖动滑块完成滑动拼图' }).message, /滑动拼图/);
  assert.equal(fresh.check({ pageText: '', platformEnabled: false }).reason, 'disabled');
});

test('the originals of a work are found in its captured reply', () => {
  const { douyin, xiaohongshu } = rules.platforms;
  // A video: the first stream along the rules' video paths.
  assert.deepEqual(originalMedia(fixture('douyin_detail.json'), douyin, '7309999999999999999'), {
    workId: '7309999999999999999', title: '一分钟学会拉花',
    items: [{ index: 0, url: 'https://v3-web.douyinvod.com/detail-h264.mp4', kind: 'video' }],
  });
  const list = fixture('douyin_l1_list.json');
  assert.deepEqual(originalMedia(list, douyin, '7301234567890123456').items,
    [{ index: 0, url: 'https://v26-web.douyinvod.com/a-1080.mp4', kind: 'video' }]);
  // A picture note: its pictures by position.
  assert.deepEqual(originalMedia(list, douyin, '7301234567890123457').items, [
    { index: 0, url: 'https://p3-sign.douyinpic.com/img-1.webp', kind: 'image' },
    { index: 1, url: 'https://p3-sign.douyinpic.com/img-2.webp', kind: 'image' },
  ]);
  assert.equal(originalMedia(list, douyin, '7300000000000000999'), null);
  const feed = fixture('xiaohongshu_feed.json');
  assert.deepEqual(originalMedia(feed, xiaohongshu, '6650a1b2c3d4e5f600000001').items.map((i) => i.url),
    ['https://sns-webpic-qc.xhscdn.com/img-1.jpg', 'https://sns-webpic-qc.xhscdn.com/img-2.jpg']);
  assert.deepEqual(originalMedia(feed, xiaohongshu, '6650a1b2c3d4e5f600000002').items,
    [{ index: 0, url: 'https://sns-video-bd.xhscdn.com/stream/v-264.mp4', kind: 'video' }]);
  // A video note known only by its origin-video key: the video, not its cover picture.
  const note = originalMedia(fixture('xiaohongshu_note_state.json'), xiaohongshu, '6650a1b2c3d4e5f600000009');
  assert.deepEqual(note.items, [{ index: 0, url: 'https://sns-video-bd.xhscdn.com/pre_post/1040g2t0state', kind: 'video' }]);
  assert.equal(note.title, '在家做一杯燕麦拿铁 #拿铁[话题]#');

  const cases = [
    ['douyin', 'https://v3-web.douyinvod.com/video-201.mp4', true],
    ['douyin', 'https://douyinvod.com/x.mp4', true],
    ['douyin', 'https://www.douyin.com/aweme/v1/play/?video_id=1', true],
    ['douyin', 'https://evil-douyinvod.com/x.mp4', false],
    ['douyin', 'http://v3-web.douyinvod.com/x.mp4', false],
    ['douyin', 'https://v3-web.douyinvod.com:8443/x.mp4', false],
    ['douyin', 'https://sns-webpic-qc.xhscdn.com/x', false],
    ['xiaohongshu', 'https://sns-webpic-qc.xhscdn.com/x', true],
  ];
  for (const [platform, url, expected] of cases) assert.equal(mediaUrlAllowed(rules, platform, url), expected, url);
});

test('fetched files are named by their first bytes; AVIF is told apart from MP4', () => {
  const bytes = (...parts) => Uint8Array.from(parts.flatMap((p) => (typeof p === 'string' ? [...p].map((c) => c.charCodeAt(0)) : p)));
  const cases = [
    [bytes([0xff, 0xd8, 0xff, 0xe0]), 'image/jpeg'],
    [bytes([0x89], 'PNG\r\n\x1a\n'), 'image/png'],
    [bytes('RIFF', [1, 2, 3, 4], 'WEBPVP8 '), 'image/webp'],
    [bytes([0, 0, 0, 0x18], 'ftypisom', [0, 0, 2, 0]), 'video/mp4'],
    [bytes([0, 0, 0, 0x1c], 'ftypavif', [0, 0, 0, 0]), 'image/avif'],
    [bytes('ID3', [4, 0]), 'audio/mpeg'],
    [bytes('<html>'), null],
    [bytes(), null],
  ];
  for (const [input, mime] of cases) assert.equal(sniffMediaMime(input), mime, String(mime));
});

test('creator-centre pages and their publish pages', () => {
  const cases = [
    ['https://creator.douyin.com/creator-micro/home', 'douyin', false],
    ['https://creator.douyin.com/creator-micro/content/upload', 'douyin', true],
    ['https://creator.douyin.com/creator-micro/content/post/image?x=1', 'douyin', true],
    ['https://creator.xiaohongshu.com/publish/publish?target=video', 'xiaohongshu', true],
    ['https://channels.weixin.qq.com/platform/post/create', 'wechat_channels', true],
    ['https://www.douyin.com/creator-micro/content/upload', null, false],
    ['https://creator.douyin.com:8443/creator-micro/content/upload', null, false],
  ];
  for (const [url, platform, publish] of cases) {
    assert.equal(creatorPlatform(url), platform, url);
    assert.equal(isPublishPage(url), publish, url);
  }
});
