// The extension's script in the isolated world of the platforms' pages. It
// passes the capture rules' paths to the page-world interceptor, turns the
// replies it hands over into captures, falls back to reading the page's
// markup when no reply came, scrolls a list on request within the rules'
// safety limits, and captures the work of a work page with its originals.
(async () => {
  const load = (path) => import(chrome.runtime.getURL(path));
  const [{ platformOfPage, sceneOfPage, pageWorkId }, { matchesInterceptPatterns }, pacing, reader, originals] =
    await Promise.all([load('lib/scene.js'), load('lib/intercept.js'), load('lib/pacing.js'),
      load('lib/page_reader.js'), load('lib/originals.js')]);

  const L2_WAIT_MS = 4000;
  let rules = (await chrome.storage.local.get('captureRules')).captureRules ?? null;
  let l1Count = 0;
  let cardCount = 0;
  const payloads = [];  // recent L1 payloads of this page, newest last
  let scrollRun = null;

  const platform = () => platformOfPage(rules, location.href);
  const platformRules = () => rules?.platforms?.[platform()] ?? null;
  const enabled = () => platformRules()?.enabled === true;

  function sendPatterns() {
    const patterns = enabled() ? platformRules().l1InterceptUrlPatterns ?? [] : [];
    document.dispatchEvent(new CustomEvent('vantrel:l1-patterns', { detail: JSON.stringify(patterns) }));
  }

  async function capture(captureLayer, rawPayload, pageUrl = location.href) {
    const p = platform();
    const scene = sceneOfPage(p, pageUrl);
    if (!p || !enabled() || !scene) return { ok: false, error: '此页面不在采集范围内' };
    try {
      return await chrome.runtime.sendMessage({ type: 'capture', platform: p, scene, captureLayer, pageUrl, rawPayload });
    } catch {
      return { ok: false, error: '扩展后台没有响应，请刷新页面后再试' };
    }
  }

  document.addEventListener('vantrel:l1-reply', (event) => {
    let reply;
    try {
      reply = JSON.parse(event.detail);
    } catch {
      return;
    }
    if (!enabled() || !matchesInterceptPatterns(platformRules().l1InterceptUrlPatterns, reply.url, location.href)) return;
    l1Count += 1;
    payloads.push(reply.body);
    if (payloads.length > 20) payloads.shift();
    // The page address is this script's own reading: the event comes from
    // the page's world, whose word is not taken for where it is.
    capture('L1_PASSIVE_INTERCEPT', reply.body);
  });
  document.addEventListener('vantrel:page-state', (event) => {
    let state;
    try {
      state = JSON.parse(event.detail);
    } catch {
      return;
    }
    if (!enabled() || platform() !== 'xiaohongshu' || sceneOfPage('xiaohongshu', location.href) !== 'single') return;
    l1Count += 1;
    payloads.push(state);
    capture('L1_PASSIVE_INTERCEPT', state);
  });

  // Markup fall-back: the cards seen (new ones only) and the comments shown.
  const sentCards = new Set();
  const sentComments = new Set();
  async function captureMarkup() {
    if (!enabled()) return 0;
    const cards = reader.readCards(document, platformRules().l2DomFallback).filter((card) => {
      const key = card.href || card.text;
      if (!key || sentCards.has(key)) return false;
      sentCards.add(key);
      return true;
    });
    cardCount += cards.length;
    if (cards.length) await capture('L2_DOM_FALLBACK', { cards });
    const comments = reader.readComments(document, pageWorkId(platform(), location.href))
      .filter((comment) => !sentComments.has(comment.id) && sentComments.add(comment.id));
    if (comments.length) await capture('L2_DOM_FALLBACK', { domComments: comments });
    return cards.length + comments.length;
  }

  function scheduleFallback() {
    const seen = l1Count;
    setTimeout(() => {
      if (l1Count === seen && l1Count === 0) captureMarkup();
    }, L2_WAIT_MS);
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  function report(state) {
    chrome.runtime.sendMessage({ type: 'scroll-state', pageUrl: location.href, ...state }).catch(() => {});
  }

  async function autoScroll() {
    if (!enabled() || !sceneOfPage(platform(), location.href)) return { ok: false, error: '此页面不在采集范围内' };
    if (scrollRun) return { ok: false, error: '本页已在自动采集中' };
    const run = new pacing.ScrollRun(platformRules().safetyLimits);
    scrollRun = run;
    (async () => {
      let stop = null;
      report({ running: true, scrolls: 0, message: '正在自动滚动采集本页列表…' });
      await captureMarkupIfNoL1();
      while (scrollRun === run) {
        stop = run.check({ pageText: document.body?.innerText ?? '', platformEnabled: enabled() });
        if (stop) break;
        const before = l1Count + cardCount;
        window.scrollBy(0, Math.max(200, Math.floor(window.innerHeight * 0.9)));
        await sleep(run.nextDelay());
        await captureMarkupIfNoL1();
        run.record(l1Count + cardCount > before);
        report({ running: true, scrolls: run.scrolls, message: `已滚动 ${run.scrolls} 次` });
      }
      if (scrollRun === run) scrollRun = null;
      report({ running: false, scrolls: run.scrolls, stopReason: stop?.reason ?? 'user',
        message: stop?.message ?? pacing.STOP_TEXT.user() });
    })();
    return { ok: true };
  }
  async function captureMarkupIfNoL1() {
    if (l1Count === 0) await captureMarkup();
  }

  async function captureWork() {
    const p = platform();
    const workId = p ? pageWorkId(p, location.href) : null;
    if (!p || !enabled()) return { ok: false, error: '此页面不在采集范围内' };
    if (!workId) return { ok: false, error: '当前页面不是单个作品页，请打开作品详情页后再试' };
    // The newest reply that holds the work with its media (a comment reply
    // may name the work without any), else the newest that holds it at all.
    let found = null;
    let payload = null;
    for (let i = payloads.length - 1; i >= 0; i -= 1) {
      const candidate = originals.originalMedia(payloads[i], platformRules(), workId);
      if (candidate && (!found || (!found.items.length && candidate.items.length))) {
        found = candidate;
        payload = payloads[i];
      }
      if (found?.items.length) break;
    }
    let captured;
    if (payload) {
      captured = await capture('L1_PASSIVE_INTERCEPT', payload);
    } else {
      const cards = reader.readCards(document, platformRules().l2DomFallback);
      captured = cards.length ? await capture('L2_DOM_FALLBACK', { cards })
        : { ok: false, error: '页面上没有找到这个作品的数据，请刷新作品页后再试' };
    }
    let media = found?.items ?? [];
    if (!media.length) {
      const video = Array.from(document.querySelectorAll('video')).map((v) => v.currentSrc || v.src)
        .find((src) => /^https:\/\//.test(src));
      if (video) media = [{ index: 0, url: video, kind: 'video' }];
    }
    if (!media.length) return { ok: false, captured, error: '没有找到这个作品的原片地址' };
    const streamed = await chrome.runtime.sendMessage({ type: 'originals', platform: p, workId,
      title: found?.title ?? document.title, items: media });
    return { ok: streamed?.ok === true, captured, streamed, error: streamed?.error };
  }

  chrome.runtime.onMessage.addListener((message, _sender, sendResponse) => {
    const handlers = {
      'capture-work': captureWork,
      'auto-scroll': autoScroll,
      'stop-scroll': async () => {
        scrollRun = null;
        return { ok: true };
      },
    };
    const handler = handlers[message?.type];
    if (!handler) return false;
    handler().then(sendResponse, (error) => sendResponse({ ok: false, error: String(error?.message ?? error) }));
    return true;
  });
  chrome.storage.onChanged.addListener((changes, area) => {
    if (area === 'local' && changes.captureRules) {
      rules = changes.captureRules.newValue ?? null;
      sendPatterns();
    }
  });

  sendPatterns();
  document.dispatchEvent(new CustomEvent('vantrel:request-state'));
  if (document.readyState === 'complete') scheduleFallback();
  else window.addEventListener('load', scheduleFallback, { once: true });
})();
