// The extension's script in the isolated world of the platforms' pages. It
// passes the capture rules' hosts and paths to the page-world interceptor,
// turns the replies it hands over into captures, falls back to reading the
// page's markup when no reply came, scrolls a list on request within the
// rules' safety limits, and captures the work of a work page with its
// originals. The rules come from the service worker by message: this script
// has no access to the extension's storage (the bridge token is there).
import { platformOfPage, sceneOfPage, pageWorkId } from '../../lib/scene.js';
import { isCaptureReply } from '../../lib/intercept.js';
import * as pacing from '../../lib/pacing.js';
import * as reader from '../../lib/page_reader.js';
import * as originals from '../../lib/originals.js';
import { takePort } from '../../lib/page_channel.js';

// Taken now, at document start, before any of the page's scripts run.
const portReady = takePort(window, (done) => document.addEventListener('DOMContentLoaded', done, { once: true }));

(async () => {
  const L2_WAIT_MS = 4000;
  let rules = null;
  let l1Count = 0;
  const payloads = [];  // recent L1 replies of this page, newest last: {body, result}
  let scrollRun = null;
  let tally = null;  // what the captures of the current scroll step came to
  const pending = new Set();

  const platform = () => platformOfPage(rules, location.href);
  const platformRules = () => rules?.platforms?.[platform()] ?? null;
  const enabled = () => platformRules()?.enabled === true;

  const ask = async (message) => {
    try {
      return await chrome.runtime.sendMessage(message);
    } catch {
      return { ok: false, error: '扩展后台没有响应，请刷新页面后再试' };
    }
  };

  let port = null;
  function sendFilter() {
    const entry = enabled() ? platformRules() : null;
    port?.postMessage({ kind: 'filter', hosts: entry?.hosts ?? [], patterns: entry?.l1InterceptUrlPatterns ?? [] });
  }

  // Posts one capture; resolves to the service worker's answer ({ok, id} or
  // {ok: false, error}). Each capture of a scroll step counts in its tally.
  function capture(captureLayer, rawPayload, pageUrl = location.href) {
    const p = platform();
    const scene = sceneOfPage(p, pageUrl);
    if (!p || !enabled() || !scene) return Promise.resolve({ ok: false, error: '此页面不在采集范围内' });
    const step = tally;
    const result = ask({ type: 'capture', platform: p, scene, captureLayer, pageUrl, rawPayload }).then((answer) => {
      const outcome = answer ?? { ok: false, error: '扩展后台没有响应，请刷新页面后再试' };
      if (step) {
        if (outcome.ok) step.stored += 1;
        else step.failure = outcome.error;
      }
      return outcome;
    });
    pending.add(result);
    result.finally(() => pending.delete(result));
    return result;
  }

  function keep(body, result) {
    payloads.push({ body, result });
    if (payloads.length > 20) payloads.shift();
  }

  const early = [];
  function onPageMessage(message) {
    if (rules === null) {
      if (early.length < 40) early.push(message);
      return;
    }
    if (!enabled()) return;
    if (message?.kind === 'reply') {
      // The page address is this script's own reading: the message comes
      // from the page's world, whose word is not taken for where it is.
      if (!isCaptureReply(platformRules(), message.url, location.href)) return;
      l1Count += 1;
      keep(message.body, capture('L1_PASSIVE_INTERCEPT', message.body));
    } else if (message?.kind === 'state') {
      if (platform() !== 'xiaohongshu' || sceneOfPage('xiaohongshu', location.href) !== 'single') return;
      l1Count += 1;
      keep(message.state, capture('L1_PASSIVE_INTERCEPT', message.state));
    }
  }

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
    if (cards.length) await capture('L2_DOM_FALLBACK', { cards });
    const comments = reader.readComments(document, pageWorkId(platform(), location.href))
      .filter((comment) => !sentComments.has(comment.id) && sentComments.add(comment.id));
    if (comments.length) await capture('L2_DOM_FALLBACK', { domComments: comments });
    return cards.length + comments.length;
  }

  function scheduleFallback() {
    setTimeout(() => {
      if (l1Count === 0) captureMarkup();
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
        const step = { stored: 0, failure: null };
        tally = step;
        window.scrollBy(0, Math.max(200, Math.floor(window.innerHeight * 0.9)));
        await sleep(run.nextDelay());
        await captureMarkupIfNoL1();
        // The step counts only once every capture it started has an answer.
        while (pending.size) await Promise.allSettled([...pending]);
        tally = null;
        run.record(step.stored > 0, step.failure);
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

  // The work of this work page: its data is stored once (the reply that
  // brought it was posted when it arrived; it is posted again only when that
  // post stored nothing), then its originals are streamed.
  async function captureWork() {
    const p = platform();
    const workId = p ? pageWorkId(p, location.href) : null;
    if (!p || !enabled()) return { ok: false, error: '此页面不在采集范围内' };
    if (!workId) return { ok: false, error: '当前页面不是单个作品页，请打开作品详情页后再试' };
    // The newest reply that holds the work with its media (a comment reply
    // may name the work without any), else the newest that holds it at all.
    let found = null;
    let reply = null;
    for (let i = payloads.length - 1; i >= 0; i -= 1) {
      const candidate = originals.originalMedia(payloads[i].body, platformRules(), workId);
      if (candidate && (!found || (!found.items.length && candidate.items.length))) {
        found = candidate;
        reply = payloads[i];
      }
      if (found?.items.length) break;
    }
    let captured;
    if (reply) {
      captured = await reply.result;
      if (!captured?.ok) {
        reply.result = capture('L1_PASSIVE_INTERCEPT', reply.body);
        captured = await reply.result;
      }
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
    const streamed = await ask({ type: 'originals', platform: p, workId, pageUrl: location.href,
      title: found?.title ?? document.title, items: media });
    return { ok: captured?.ok === true && streamed?.ok === true, captured, streamed };
  }

  chrome.runtime.onMessage.addListener((message, _sender, sendResponse) => {
    if (message?.type === 'rules-changed') {
      setRules(message.rules ?? null);
      return false;
    }
    const handlers = {
      'capture-work': captureWork,
      'auto-scroll': autoScroll,
      'stop-scroll': async () => {
        scrollRun = null;
        return { ok: true };
      },
      'scroll-status': async () => ({ ok: true, running: scrollRun !== null, pageUrl: location.href }),
    };
    const handler = handlers[message?.type];
    if (!handler) return false;
    handler().then(sendResponse, (error) => sendResponse({ ok: false, error: String(error?.message ?? error) }));
    return true;
  });

  function setRules(value) {
    rules = value;
    sendFilter();
    if (rules !== null) for (const message of early.splice(0)) onPageMessage(message);
  }

  port = await portReady;
  if (port) port.onmessage = (event) => onPageMessage(event.data);
  const answer = await ask({ type: 'rules' });
  if (rules === null) setRules(answer?.rules ?? null);
  if (document.readyState === 'complete') scheduleFallback();
  else window.addEventListener('load', scheduleFallback, { once: true });
})();
