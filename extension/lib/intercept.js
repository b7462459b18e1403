// Which intercepted replies are captures: a reply counts when the path of its
// request equals one of the rules' `l1InterceptUrlPatterns` or lies below it
// (whole path segments only, so "/api/sns/web/v1/feed" does not take in
// "/api/sns/web/v1/feedback").

export function pathMatchesPattern(path, pattern) {
  if (typeof pattern !== 'string' || !pattern.startsWith('/')) return false;
  const base = pattern.endsWith('/') ? pattern.slice(0, -1) : pattern;
  return path === base || path.startsWith(`${base}/`);
}

// True when `requestUrl` (absolute, or relative to `pageUrl`) is an http(s)
// request whose path matches one of `patterns`.
export function matchesInterceptPatterns(patterns, requestUrl, pageUrl) {
  if (!Array.isArray(patterns)) return false;
  let url;
  try {
    url = new URL(requestUrl, pageUrl);
  } catch {
    return false;
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') return false;
  return patterns.some((pattern) => pathMatchesPattern(url.pathname, pattern));
}
