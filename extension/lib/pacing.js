// Pacing of automatic scrolling within the rules' `safetyLimits`: a random
// pause between scrolls inside the allowed range, a stop after too many
// errors in a row, and a stop as soon as a captcha or sign-in text shows.

const DEFAULT_LIMITS = { scrollDelayMsMin: 1500, scrollDelayMsMax: 3000, maxConsecutiveErrors: 3, captchaKeywords: [] };

// The limits with missing or broken members replaced by cautious defaults.
export function safeLimits(limits) {
  const num = (value) => (Number.isFinite(value) && value >= 0 ? value : null);
  const min = num(limits?.scrollDelayMsMin) ?? DEFAULT_LIMITS.scrollDelayMsMin;
  const max = Math.max(min, num(limits?.scrollDelayMsMax) ?? Math.max(min, DEFAULT_LIMITS.scrollDelayMsMax));
  const errors = Number.isInteger(limits?.maxConsecutiveErrors) && limits.maxConsecutiveErrors > 0
    ? limits.maxConsecutiveErrors : DEFAULT_LIMITS.maxConsecutiveErrors;
  const keywords = Array.isArray(limits?.captchaKeywords)
    ? limits.captchaKeywords.filter((k) => typeof k === 'string' && k.trim() !== '') : [];
  return { scrollDelayMsMin: min, scrollDelayMsMax: max, maxConsecutiveErrors: errors, captchaKeywords: keywords };
}

// A whole number of milliseconds from min to max inclusive.
export function scrollDelay(limits, random = Math.random) {
  const { scrollDelayMsMin: min, scrollDelayMsMax: max } = safeLimits(limits);
  return Math.min(max, min + Math.floor(random() * (max - min + 1)));
}

// The first captcha keyword found in `text` (Latin letters in any case).
export function findCaptchaKeyword(text, keywords) {
  if (typeof text !== 'string') return null;
  const lower = text.toLowerCase();
  return keywords.find((keyword) => lower.includes(keyword.toLowerCase())) ?? null;
}

export const STOP_TEXT = {
  captcha: (keyword) => `页面出现验证提示（${keyword}），已停止自动滚动，请先在页面中完成验证`,
  errors: (count) => `连续 ${count} 次没有采到新内容，已停止自动滚动`,
  failed: (count, error) => `连续 ${count} 次采集没有存入 Vantrel（${error}），已停止自动滚动`,
  disabled: () => '采集规则已停用该平台，已停止自动滚动',
  end: () => '已到页面底部，自动采集结束',
  user: () => '已停止自动滚动',
};

// One automatic scrolling run: ask `check` before every scroll; report each
// scroll's outcome with `record`.
export class ScrollRun {
  constructor(limits) {
    this.limits = safeLimits(limits);
    this.consecutiveErrors = 0;
    this.lastFailure = null;
    this.scrolls = 0;
  }

  // Call after a scroll: `ok` when it brought something new that Vantrel
  // stored. A scroll whose captures were all refused or lost counts as an
  // error like one that brought nothing; `failure` then says why.
  record(ok, failure = null) {
    this.scrolls += 1;
    this.consecutiveErrors = ok ? 0 : this.consecutiveErrors + 1;
    this.lastFailure = ok ? null : failure;
  }

  // The reason to stop now ({reason, message}) or null to go on.
  check({ pageText = '', platformEnabled = true } = {}) {
    if (!platformEnabled) return { reason: 'disabled', message: STOP_TEXT.disabled() };
    const keyword = findCaptchaKeyword(pageText, this.limits.captchaKeywords);
    if (keyword !== null) return { reason: 'captcha', message: STOP_TEXT.captcha(keyword) };
    if (this.consecutiveErrors >= this.limits.maxConsecutiveErrors) {
      const message = this.lastFailure === null ? STOP_TEXT.errors(this.consecutiveErrors)
        : STOP_TEXT.failed(this.consecutiveErrors, this.lastFailure);
      return { reason: 'errors', message };
    }
    return null;
  }

  nextDelay(random = Math.random) {
    return scrollDelay(this.limits, random);
  }
}
