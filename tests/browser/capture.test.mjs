// The extension on the platforms' pages in a real headless Chromium, against
// the real bridge: captures from intercepted replies and from page markup,
// comments, the captcha stop of automatic scrolling, originals, creator
// binding, publish-page filling, and nothing captured outside the rules.
//
//   BRIDGE_TEST_SERVER=<build>/tests/extension/bridge_test_server node --test tests/browser
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { launchChromium } from './chromium.mjs';
import { startBridge, eventually } from './bridge_server.mjs';
import { startSites, html, json } from './sites.mjs';

// The capture fixtures the desktop's normaliser tests read: their payloads are
// what the pages' API replies here, and the desktop's card reading of the
// markup page is what the extension must send for it.
const sharedFixture = (name) => readFileSync(new URL(`../../web/src/engines/fixtures/${name}`, import.meta.url), 'utf8');
const payload = (name) => JSON.parse(sharedFixture(name)).rawPayload;
const fixtureReply = (name) => ({ type: 'application/json; charset=utf-8', body: JSON.stringify(payload(name)) });
const MP4 = Buffer.concat([Buffer.from('000000186674797069736f6d00000200', 'hex'), Buffer.from('isommp41'),
  Buffer.alloc(300000, 7)]);

const PNG = Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), Buffer.alloc(2000, 2)]);
// A real AVIF picture, made by ffmpeg for this run.
function makeAvif() {
  const dir = mkdtempSync(join(tmpdir(), 'vantrel-avif-'));
  try {
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'color=red:s=32x24',
      '-frames:v', '1', '-c:v', 'libaom-av1', '-still-picture', '1', join(dir, 'p.avif')]);
    return readFileSync(join(dir, 'p.avif'));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
const AVIF = makeAvif();

const LIST_PAGE = html('<main id="list"></main>', `
  fetch('/aweme/v1/web/aweme/post/?sec_user_id=MS4wLjABAAAA_creator&count=18').then((r) => r.json())
    .then((j) => { document.body.dataset.works = j.aweme_list.length; });`);

const huge = { asked: 0, closed: 0 };
const routes = {
  // An author's page whose list comes from the API (intercepted replies).
  'www.douyin.com /user/MS4wLjABAAAA_creator': LIST_PAGE,
  'www.douyin.com /aweme/v1/web/aweme/post/': fixtureReply('douyin_l1_list.json'),
  // A work page: its detail by fetch, its comments by XMLHttpRequest.
  'www.douyin.com /video/7309999999999999999': html('<video></video>', `
    fetch('/aweme/v1/web/aweme/detail/?aweme_id=7309999999999999999').then((r) => r.json())
      .then((j) => { document.body.dataset.detail = j.aweme_detail.aweme_id; });
    const xhr = new XMLHttpRequest();
    xhr.open('GET', '/aweme/v1/web/comment/list/?aweme_id=7309999999999999999');
    xhr.onload = () => { document.body.dataset.comments = JSON.parse(xhr.responseText).comments.length; };
    xhr.send();`),
  'www.douyin.com /aweme/v1/web/aweme/detail/': (req, res, url) => {
    const reply = url.searchParams.get('aweme_id') === '7300000000000000777'
      ? json({ status_code: 0, aweme_detail: { aweme_id: '7300000000000000777', desc: '超大原片',
        video: { play_addr: { url_list: ['https://v3-web.douyinvod.com/huge.mp4'] } } } })
      : fixtureReply('douyin_detail.json');
    res.writeHead(200, { 'content-type': reply.type });
    res.end(reply.body);
  },
  'www.douyin.com /aweme/v1/web/comment/list/': fixtureReply('douyin_comments.json'),
  'v3-web.douyinvod.com /detail-h264.mp4': { type: 'video/mp4', body: MP4 },
  // A Xiaohongshu note page: its work is in the page state.
  'www.xiaohongshu.com /explore/6650a1b2c3d4e5f600000009': html('<div id="app"></div>',
    `window.__INITIAL_STATE__ = ${JSON.stringify(payload('xiaohongshu_note_state.json'))};`),
  // A picture note opened from search: its pictures on the CDN, one of them AVIF.
  'www.xiaohongshu.com /search_result/6650a1b2c3d4e5f600000001': html('<div id="app"></div>',
    "fetch('/api/sns/web/v1/search/notes', { method: 'POST', body: '{}' }).then((r) => r.json());"),
  'www.xiaohongshu.com /api/sns/web/v1/search/notes': fixtureReply('xiaohongshu_feed.json'),
  'sns-webpic-qc.xhscdn.com /img-1.jpg': { type: 'application/octet-stream', body: PNG },
  'sns-webpic-qc.xhscdn.com /img-2.jpg': { type: 'image/avif', body: AVIF },
  // The markup page whose cards the desktop's tests read.
  'www.douyin.com /user/MS4wLjABAAAA_markup': { type: 'text/html; charset=utf-8', body: sharedFixture('l2_douyin.html') },
  // A search page that shows its cards without any API reply.
  [`www.douyin.com /search/${encodeURIComponent('咖啡')}`]: html(`
    <ul data-e2e="search-result-list">
      <li><a href="/video/7300000000000000301"><img src="https://p3-sign.douyinpic.com/c301.jpeg"><p>卡片作品一</p></a></li>
      <li><a href="/video/7300000000000000302"><img src="https://p3-sign.douyinpic.com/c302.jpeg"><p>卡片作品二</p></a></li>
    </ul>`),
  // A work page whose comments are only in its markup.
  'www.douyin.com /video/7300000000000000401': html(`
    <div data-e2e="comment-list">
      <div data-e2e="comment-item" data-id="c401"><span data-e2e="comment-author">评论者</span>
        <p data-e2e="comment-content">第一条评论</p><span data-e2e="comment-like-count">1.2万</span></div>
      <div data-e2e="comment-item" data-id="c402"><p data-e2e="comment-content">  </p></div>
    </div>`),
  // A list that asks for a slider check once it is scrolled.
  'www.xiaohongshu.com /user/profile/5f0000000000000000000001': html(
    `<div class="feeds-container" style="min-height:6000px">${Array.from({ length: 6 }, (_, i) => `
      <section class="note-item"><a href="/explore/65a00000000000000000040${i}"><img src="https://sns-webpic-qc.xhscdn.com/n${i}"></a>
      <a class="title"><span>笔记 ${i}</span></a></section>`).join('')}</div>`,
    `addEventListener('scroll', () => { if (!document.getElementById('check')) {
       const d = document.createElement('div'); d.id = 'check'; d.textContent = '请完成滑块验证后继续';
       document.body.prepend(d); } }, { once: true });`),
  // An author page that first asks a host outside the rules for the same
  // path (a reply that is not the platform's), then the platform itself.
  'www.douyin.com /user/MS4wLjABAAAA_mixed': html('<main></main>', `
    fetch('https://api.example-outside.test/aweme/v1/web/aweme/post/?count=18').then((r) => r.json())
      .then(() => fetch('/aweme/v1/web/aweme/post/?sec_user_id=MS4wLjABAAAA_mixed&count=18'))
      .then((r) => r.json()).then((j) => { document.body.dataset.works = j.aweme_list.length; });`),
  'api.example-outside.test /aweme/v1/web/aweme/post/': (req, res) => {
    res.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': '*' });
    res.end(JSON.stringify({ status_code: 0, aweme_list: [{ aweme_id: '7300000000000000666', desc: '别处的作品' }] }));
  },
  // An author page whose API reply is captured quietly, for looking at what
  // the page itself can see of the extension.
  'www.douyin.com /user/MS4wLjABAAAA_quiet': LIST_PAGE,
  // A list that grows by three cards on every scroll, without end.
  'www.xiaohongshu.com /user/profile/5f0000000000000000000002': html('<div class="feeds-container"></div>', `
    let next = 0;
    const more = () => {
      const list = document.querySelector('.feeds-container');
      for (let i = 0; i < 3; i += 1, next += 1) {
        const card = document.createElement('section');
        card.className = 'note-item';
        card.innerHTML = '<a href="/explore/65b0000000000000000' + String(next).padStart(5, '0') + '"></a>'
          + '<a class="title"><span>笔记 ' + next + '</span></a>';
        list.append(card);
      }
      document.body.style.minHeight = (document.body.scrollHeight + 4000) + 'px';
    };
    more();
    addEventListener('scroll', more);`),
  // A work whose original declares more than the program takes (1 GiB); the
  // server sends a little of it and then holds the connection open.
  'www.douyin.com /video/7300000000000000777': html('<video></video>',
    "fetch('/aweme/v1/web/aweme/detail/?aweme_id=7300000000000000777').then((r) => r.json());"),
  'v3-web.douyinvod.com /huge.mp4': (req, res) => {
    huge.asked += 1;
    res.writeHead(200, { 'content-type': 'video/mp4', 'content-length': String(1073741824 + 1) });
    res.write(MP4);
    res.on('close', () => { huge.closed += 1; });
  },
  // A page on a host outside the rules, making the same request.
  'www.example-outside.test /user/MS4wLjABAAAA_creator': LIST_PAGE,
  'www.example-outside.test /aweme/v1/web/aweme/post/': fixtureReply('douyin_l1_list.json'),
  // The creator centre: the signed-in account, and the video publish page.
  'creator.douyin.com /creator-micro/home': html(`
    <div class="header"><img class="avatar" src="https://p3-sign.douyinpic.com/avatar-1.jpeg">
    <span class="account-name"> 春日小店 </span><span class="unique-id">抖音号：spring_shop</span></div>`),
  'creator.douyin.com /creator-micro/content/upload': html(`
    <form><input placeholder="填写作品标题，为作品获得更多流量">
    <textarea placeholder="添加作品描述"></textarea>
    <input placeholder="添加话题">
    <label data-ai-declare><input type="checkbox" name="ai_content">内容由 AI 生成</label></form>`),
  'creator.xiaohongshu.com /publish/publish': html(`
    <input class="d-text" placeholder="填写标题会有更多赞哦～">
    <div class="editor" contenteditable="true"><p></p></div>`),
};

let sites;
let chromium;
let bridge;

before(async () => {
  sites = await startSites(routes);
  chromium = await launchChromium({ args: sites.chromiumArgs });
  bridge = await startBridge(chromium.extensionId);
  assert.equal(await chromium.setBridgeToken(bridge.token), `已连接 Vantrel（端口 ${bridge.port}）`);
});

after(async () => {
  await chromium?.close();
  await bridge?.stop();
  await sites?.close();
});

async function captures(where = '1=1') {
  const rows = await bridge.query(`SELECT envelope FROM captures WHERE ${where} ORDER BY rowid`);
  return rows.map(([text]) => JSON.parse(text));
}

async function capturesOf(pageUrl, predicate = () => true) {
  return (await captures()).filter((e) => e.pageUrl === pageUrl && predicate(e));
}

async function open(url) {
  const page = await chromium.browser.newPage();
  await page.goto(url, { waitUntil: 'load' });
  return page;
}

// The side panel, opened as a tab beside `page`, whose button acts on the tab
// in front. It is then a background tab, where animation frames do not run:
// waits in it watch its DOM instead (MUTATIONS).
const MUTATIONS = { polling: 'mutation' };
async function pressPanelButton(page, selector) {
  const panel = await chromium.extensionPage('sidepanel/sidepanel.html');
  await page.bringToFront();
  await panel.$eval(selector, (button) => button.click());
  return panel;
}

async function storage(key) {
  const worker = await chromium.serviceWorker();
  return worker.evaluate(async (k) => (await chrome.storage.local.get(k))[k], key);
}

// The stored state of the scroll run on `url`, once `reached(state)` holds.
const scrollRun = (url, reached, options) => eventually(async () => {
  const s = await storage('scrollState');
  return s?.pageUrl === url && reached(s) && s;
}, options);

test('an author page\'s API reply becomes a capture, and the page gets its reply unchanged', async () => {
  const url = 'https://www.douyin.com/user/MS4wLjABAAAA_creator';
  const page = await open(url);
  try {
    const [envelope] = await eventually(() => capturesOf(url).then((l) => l.length && l), { what: 'the L1 capture' });
    assert.equal(envelope.protocolVersion, 1);
    assert.equal(envelope.platform, 'douyin');
    assert.equal(envelope.scene, 'creator');
    assert.equal(envelope.captureLayer, 'L1_PASSIVE_INTERCEPT');
    assert.equal(envelope.ruleVersion, '2026.12.11.1');
    assert.ok(!Number.isNaN(Date.parse(envelope.capturedAt)));
    assert.deepEqual(envelope.rawPayload, payload('douyin_l1_list.json'));
    assert.equal(await page.evaluate(() => document.body.dataset.works), '6');
    // The panel lists it, and once the desktop has applied it (here its
    // receipt is written directly), how many works it delivered.
    const [[id]] = await bridge.query(`SELECT id FROM captures WHERE json_extract(envelope, '$.pageUrl') = '${url}'`);
    const panel = await chromium.extensionPage('sidepanel/sidepanel.html');
    await panel.waitForFunction((captureId) => document.querySelector(`#recent li[data-capture-id="${captureId}"]`), {}, id);
    assert.match(await panel.$eval(`#recent li[data-capture-id="${id}"]`, (li) => li.textContent),
      /抖音 · 作者主页（接口数据）：等待 Vantrel 入库/);
    await bridge.query(`INSERT INTO capture_receipts VALUES('${id}', '["7301234567890123456","7301234567890123457"]')`);
    await panel.waitForFunction((captureId) => document.querySelector(`#recent li[data-capture-id="${captureId}"]`)
      ?.textContent.includes('已入库 2 个作品'), { timeout: 15000 }, id);
    await panel.close();
    // A list page has no work of its own to capture: the panel says so.
    const again = await pressPanelButton(page, '#capture-work');
    await again.waitForFunction(() => document.getElementById('error').textContent !== '', MUTATIONS);
    assert.equal(await again.$eval('#error', (p) => p.textContent), '当前页面不是单个作品页，请打开作品详情页后再试');
    await again.close();
  } finally {
    await page.close();
  }
});

test('a page without API replies yields its cards through the markup fall-back', async () => {
  const url = `https://www.douyin.com/search/${encodeURIComponent('咖啡')}`;
  const page = await open(url);
  try {
    const [envelope] = await eventually(() => capturesOf(url).then((l) => l.length && l), { what: 'the L2 capture' });
    assert.equal(envelope.captureLayer, 'L2_DOM_FALLBACK');
    assert.equal(envelope.scene, 'search');
    assert.deepEqual(envelope.rawPayload.cards.map((c) => [c.href, c.title, c.image]), [
      ['/video/7300000000000000301', '卡片作品一', 'https://p3-sign.douyinpic.com/c301.jpeg'],
      ['/video/7300000000000000302', '卡片作品二', 'https://p3-sign.douyinpic.com/c302.jpeg'],
    ]);
  } finally {
    await page.close();
  }
});

test('the markup page the desktop reads gives the very cards it expects', async () => {
  const url = 'https://www.douyin.com/user/MS4wLjABAAAA_markup';
  const page = await open(url);
  try {
    const [envelope] = await eventually(() => capturesOf(url).then((l) => l.length && l), { what: 'the L2 capture' });
    assert.equal(envelope.captureLayer, 'L2_DOM_FALLBACK');
    assert.equal(envelope.scene, 'creator');
    assert.deepEqual(envelope.rawPayload, { cards: JSON.parse(sharedFixture('l2_douyin.cards.json')) });
  } finally {
    await page.close();
  }
});

test('a work page without API replies yields the comments it shows', async () => {
  const url = 'https://www.douyin.com/video/7300000000000000401';
  const page = await open(url);
  try {
    const [envelope] = await eventually(() => capturesOf(url).then((l) => l.length && l), { what: 'the comment capture' });
    assert.equal(envelope.captureLayer, 'L2_DOM_FALLBACK');
    assert.equal(envelope.scene, 'single');
    assert.deepEqual(envelope.rawPayload, { domComments: [{ id: 'c401', workId: '7300000000000000401',
      authorName: '评论者', content: '第一条评论', likes: '1.2万', createdAt: null }] });
  } finally {
    await page.close();
  }
});

test('a work page yields its comments, and 一键采当前作品 stores its original', async () => {
  const url = 'https://www.douyin.com/video/7309999999999999999';
  const page = await open(url);
  try {
    const comments = await eventually(() => capturesOf(url, (e) => Array.isArray(e.rawPayload?.comments))
      .then((l) => l.length && l), { what: 'the comment capture' });
    assert.equal(comments[0].scene, 'single');
    assert.deepEqual(comments[0].rawPayload, payload('douyin_comments.json'));
    assert.equal(await page.evaluate(() => document.body.dataset.comments), '3');
    await eventually(() => capturesOf(url, (e) => e.rawPayload?.aweme_detail).then((l) => l.length),
      { what: 'the detail capture' });

    const panel = await pressPanelButton(page, '#capture-work');
    const rows = await eventually(() => bridge.query(
      "SELECT idx, path FROM media WHERE platform='douyin' AND work_id='7309999999999999999'").then((r) => r.length && r),
    { what: 'the stored original' });
    assert.equal(rows[0][0], 0);
    assert.match(rows[0][1], /\.mp4$/);
    assert.deepEqual(readFileSync(rows[0][1]), MP4);
    await panel.waitForFunction(() => document.getElementById('progress').textContent.includes('原片已保存到 Vantrel'), MUTATIONS);
    assert.ok(sites.requests.includes('v3-web.douyinvod.com /detail-h264.mp4'));
    // The reply that brought the work was stored when it came; the button
    // posts it no second time, and says what it stored.
    await panel.waitForFunction(() => document.getElementById('action-message').textContent !== '正在采集当前作品并补采原片…', MUTATIONS);
    assert.equal(await panel.$eval('#action-message', (p) => p.textContent),
      '已采集当前作品的数据，原片已交给 Vantrel（1 个文件）');
    assert.equal(await panel.$eval('#error', (p) => p.textContent), '');
    assert.equal((await capturesOf(url, (e) => e.rawPayload?.aweme_detail)).length, 1);
    await panel.close();
  } finally {
    await page.close();
  }
});

test('a note page posts its page state as an intercepted reply', async () => {
  const url = 'https://www.xiaohongshu.com/explore/6650a1b2c3d4e5f600000009';
  const page = await open(url);
  try {
    const [envelope] = await eventually(() => capturesOf(url).then((l) => l.length && l), { what: 'the note capture' });
    assert.equal(envelope.platform, 'xiaohongshu');
    assert.equal(envelope.scene, 'single');
    assert.equal(envelope.captureLayer, 'L1_PASSIVE_INTERCEPT');
    assert.deepEqual(envelope.rawPayload, payload('xiaohongshu_note_state.json'));
  } finally {
    await page.close();
  }
});

test('a picture note\'s pictures are stored as originals, an AVIF one as JPEG', async () => {
  const url = 'https://www.xiaohongshu.com/search_result/6650a1b2c3d4e5f600000001';
  const page = await open(url);
  try {
    await eventually(() => capturesOf(url).then((l) => l.length), { what: 'the feed capture' });
    const panel = await pressPanelButton(page, '#capture-work');
    const rows = await eventually(() => bridge.query("SELECT idx, path FROM media WHERE platform='xiaohongshu' "
      + "AND work_id='6650a1b2c3d4e5f600000001' ORDER BY idx").then((r) => r.length === 2 && r),
    { what: 'the stored pictures' });
    // Named by their bytes, not by the server's loose label.
    assert.match(rows[0][1], /\.png$/);
    assert.deepEqual(readFileSync(rows[0][1]), PNG);
    assert.match(rows[1][1], /\.jpg$/);
    assert.deepEqual([...readFileSync(rows[1][1]).subarray(0, 3)], [0xff, 0xd8, 0xff]);
    await panel.close();
  } finally {
    await page.close();
  }
});

test('自动采本页列表 scrolls within the limits and stops at a captcha text', async () => {
  const url = 'https://www.xiaohongshu.com/user/profile/5f0000000000000000000001';
  const page = await open(url);
  try {
    const panel = await pressPanelButton(page, '#auto-scroll');
    const state = await scrollRun(url, (s) => s.running === false, { timeoutMs: 30000, what: 'the scrolling to stop' });
    assert.equal(state.stopReason, 'captcha');
    assert.equal(state.scrolls, 1);
    await panel.waitForFunction(() => document.getElementById('action-message').textContent.includes('滑块验证'), MUTATIONS);
    const y = await page.evaluate(() => window.scrollY);
    await new Promise((resolve) => setTimeout(resolve, 3000));
    assert.equal(await page.evaluate(() => window.scrollY), y, 'no scrolling after the stop');
    const cards = await capturesOf(url, (e) => e.captureLayer === 'L2_DOM_FALLBACK');
    assert.equal(cards.flatMap((e) => e.rawPayload.cards).length, 6);
    await panel.close();
  } finally {
    await page.close();
  }
});

test('the bind button creates a creator account with the page\'s public profile', async () => {
  const page = await open('https://creator.douyin.com/creator-micro/home');
  try {
    await page.waitForSelector('#vantrel-bind');
    await page.click('#vantrel-bind');
    await page.waitForFunction(() => document.getElementById('vantrel-creator-status').textContent.includes('已绑定'));
    assert.deepEqual(await bridge.query('SELECT platform, nickname, handle, avatar_url FROM creator_accounts'),
      [['douyin', '春日小店', 'spring_shop', 'https://p3-sign.douyinpic.com/avatar-1.jpeg']]);
  } finally {
    await page.close();
  }
});

test('the publish page is filled from the draft the workbench prepared', async () => {
  const handOut = { aiDeclared: true, body: '今天的穿搭分享', createdAt: new Date().toISOString(),
    expiresAt: Date.now() + 300000, id: 'draft-1', tags: ['穿搭', '春日'], title: '春日穿搭' };
  await bridge.query(`INSERT OR REPLACE INTO settings VALUES('pending_draft:douyin', '${JSON.stringify(handOut)}')`);
  const page = await open('https://creator.douyin.com/creator-micro/content/upload');
  try {
    await page.waitForFunction(() => document.querySelector('input[placeholder*="标题"]').value !== '');
    assert.deepEqual(await page.evaluate(() => ({
      title: document.querySelector('input[placeholder*="标题"]').value,
      body: document.querySelector('textarea').value,
      tags: document.querySelector('input[placeholder*="话题"]').value,
      ai: document.querySelector('input[type=checkbox]').checked,
    })), { title: '春日穿搭', body: '今天的穿搭分享', tags: '穿搭 春日', ai: true });
    // Handed out once: the key is gone.
    assert.deepEqual(await bridge.query("SELECT key FROM settings WHERE key='pending_draft:douyin'"), []);
  } finally {
    await page.close();
  }
});

test('a rich-text publish page without a topic field gets the topics in its body', async () => {
  const handOut = { aiDeclared: false, body: '咖啡店探店', createdAt: new Date().toISOString(),
    expiresAt: Date.now() + 300000, id: 'draft-2', tags: ['咖啡', '周末'], title: '周末咖啡' };
  await bridge.query(`INSERT OR REPLACE INTO settings VALUES('pending_draft:xiaohongshu', '${JSON.stringify(handOut)}')`);
  const page = await open('https://creator.xiaohongshu.com/publish/publish?target=video');
  try {
    await page.waitForFunction(() => document.querySelector('.editor').textContent !== '');
    assert.deepEqual(await page.evaluate(() => ({
      title: document.querySelector('input').value,
      body: document.querySelector('.editor').textContent.replace(/\s+/g, ' ').trim(),
    })), { title: '周末咖啡', body: '咖啡店探店 #咖啡 #周末' });
    // The manual button asks again; with nothing ready it says so in plain words.
    await page.click('#vantrel-fill');
    await page.waitForFunction(() => document.getElementById('vantrel-creator-status').textContent === '工作台没有待发布的草稿');
  } finally {
    await page.close();
  }
});

test('a page on a host outside the rules is never captured', async () => {
  const url = 'https://www.example-outside.test/user/MS4wLjABAAAA_creator';
  const page = await open(url);
  try {
    await page.waitForFunction(() => document.body.dataset.works === '6');
    await new Promise((resolve) => setTimeout(resolve, 5000));  // past the markup fall-back's wait
    assert.deepEqual(await captures("json_extract(envelope, '$.pageUrl') LIKE '%example-outside%'"), []);
  } finally {
    await page.close();
  }
});

test('a reply from a host outside the rules is not captured, even on a platform page', async () => {
  const url = 'https://www.douyin.com/user/MS4wLjABAAAA_mixed';
  const page = await open(url);
  try {
    await page.waitForFunction(() => document.body.dataset.works === '6');
    const list = await eventually(() => capturesOf(url).then((l) => l.length && l), { what: 'the platform reply' });
    assert.deepEqual(list.map((e) => e.rawPayload), [payload('douyin_l1_list.json')]);
    assert.ok(sites.requests.some((r) => r.startsWith('api.example-outside.test ')));
  } finally {
    await page.close();
  }
});

test('the page cannot tell the extension is there', async () => {
  const url = 'https://www.douyin.com/user/MS4wLjABAAAA_quiet';
  const page = await open(url);
  try {
    // The wrappers are in place: the page's reply was captured.
    await eventually(() => capturesOf(url).then((l) => l.length), { what: 'the capture' });
    const seen = await page.evaluate(async (id) => {
      const source = (f) => Function.prototype.toString.call(f);
      const thrown = (call) => {
        try {
          call();
          return 'no error';
        } catch (error) {
          return String(error.stack);
        }
      };
      const fetched = async (path) => {
        try {
          await fetch(`chrome-extension://${id}/${path}`);
          return `${path} fetched`;
        } catch {
          return `${path} refused`;
        }
      };
      return {
        sources: [fetch, XMLHttpRequest.prototype.open, XMLHttpRequest.prototype.send, Function.prototype.toString,
          window.fetch.toString].map(source),
        text: [String(fetch), `${XMLHttpRequest.prototype.open}`],
        ownMembers: [fetch, XMLHttpRequest.prototype.open].map((f) => Object.getOwnPropertyNames(f).sort().join()),
        stacks: [thrown(() => XMLHttpRequest.prototype.open.call({})), thrown(() => fetch.call(document, '/'))]
          .filter((stack) => stack.includes('chrome-extension://')),
        resources: await Promise.all(['lib/scene.js', 'content/page.js', 'manifest.json'].map(fetched)),
      };
    }, chromium.extensionId);
    assert.deepEqual(seen, {
      sources: ['function fetch() { [native code] }', 'function open() { [native code] }',
        'function send() { [native code] }', 'function toString() { [native code] }',
        'function toString() { [native code] }'],
      text: ['function fetch() { [native code] }', 'function open() { [native code] }'],
      ownMembers: ['length,name', 'length,name'],
      stacks: [],
      resources: ['lib/scene.js refused', 'content/page.js refused', 'manifest.json refused'],
    });
  } finally {
    await page.close();
  }
});

test('自动采本页列表 stops when Vantrel refuses what it captures, and says so', async () => {
  const url = 'https://www.xiaohongshu.com/user/profile/5f0000000000000000000002';
  const [pairing] = await bridge.query('SELECT * FROM bridge_pairings');
  const page = await open(url);
  try {
    // The program forgets the pairing: every capture is refused from now on.
    await bridge.query('DELETE FROM bridge_pairings');
    const panel = await pressPanelButton(page, '#auto-scroll');
    const state = await scrollRun(url, (s) => s.running === false, { timeoutMs: 60000, what: 'the scrolling to stop' });
    assert.equal(state.stopReason, 'errors');
    assert.equal(state.scrolls, 3);
    assert.equal(state.message,
      '连续 3 次采集没有存入 Vantrel（Vantrel 拒绝了连接：请在桌面端重新配对，并粘贴新的令牌），已停止自动滚动');
    await panel.waitForFunction(() => document.getElementById('action-message').textContent.includes('已停止自动滚动'), MUTATIONS);
    assert.equal(await panel.$eval('#stop-scroll', (b) => getComputedStyle(b).display), 'none');
    await panel.close();
  } finally {
    const values = pairing.map((v) => (v === null ? 'NULL' : `'${v}'`)).join(',');
    await bridge.query(`INSERT INTO bridge_pairings VALUES(${values})`);
    await page.close();
  }
});

test('a pasted token with blanks around it is taken, on the options page and in the side panel', async () => {
  for (const path of ['options/options.html', 'sidepanel/sidepanel.html']) {
    const page = await chromium.extensionPage(path);
    try {
      if (path.startsWith('sidepanel')) {
        // Nothing scrolls: the stop button is not shown.
        assert.equal(await page.$eval('#stop-scroll', (b) => getComputedStyle(b).display), 'none');
      }
      await page.type('#token', `  ${bridge.token} `);
      await page.click('#save');
      await page.waitForFunction(() => document.getElementById('token-message').textContent !== ''
        && !document.getElementById('status').textContent.startsWith('正在检查'));
      assert.deepEqual(await page.evaluate(() => [document.getElementById('token-message').textContent,
        document.getElementById('status').textContent]), ['已保存', `已连接 Vantrel（端口 ${bridge.port}）`], path);
    } finally {
      await page.close();
    }
  }
});

test('an original declared over 1 GiB is refused before it is downloaded', async () => {
  const url = 'https://www.douyin.com/video/7300000000000000777';
  const page = await open(url);
  try {
    await eventually(() => capturesOf(url).then((l) => l.length), { what: 'the detail capture' });
    const panel = await pressPanelButton(page, '#capture-work');
    await panel.waitForFunction(() => document.getElementById('error').textContent.includes('原片'), MUTATIONS);
    assert.match(await panel.$eval('#error', (p) => p.textContent),
      /原片没有存入 Vantrel：原片文件超过 1 GB，Vantrel 不接收这么大的文件/);
    // The download was dropped at once, not read to its end.
    await eventually(() => huge.closed === huge.asked && huge.asked === 1, { what: 'the dropped download' });
    assert.deepEqual(await bridge.query("SELECT path FROM media WHERE work_id='7300000000000000777'"), []);
    await panel.close();
  } finally {
    await page.close();
  }
});

test('a scroll run whose page was closed shows as ended, with its time and page', async () => {
  const url = 'https://www.xiaohongshu.com/user/profile/5f0000000000000000000002';
  const page = await open(url);
  const panel = await pressPanelButton(page, '#auto-scroll');
  await scrollRun(url, (s) => s.running === true && s.scrolls >= 1, { timeoutMs: 30000, what: 'the run to scroll' });
  await panel.close();
  await page.close();
  const later = await chromium.extensionPage('sidepanel/sidepanel.html');
  try {
    await later.waitForFunction(() => document.getElementById('action-message').textContent.includes('已中断'));
    assert.deepEqual(await later.evaluate(() => [
      document.querySelector('#action-message .notice-meta').textContent.replace(/^[\d:]+ · /, ''),
      document.getElementById('action-message').lastChild.textContent,
      getComputedStyle(document.getElementById('stop-scroll')).display,
    ]), ['www.xiaohongshu.com/user/profile/5f0000000000000000000002', '自动滚动已中断（页面已关闭、刷新或离开）', 'none']);
  } finally {
    await later.close();
  }
});
