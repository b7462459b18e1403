// Which intercepted replies are captures: a reply counts when its request went
// over https to one of the platform's hosts in the rules (or a subdomain of
// one: Xiaohongshu's API answers from its own subdomain) and the path equals
// one of the rules' `l1InterceptUrlPatterns` or lies below it (whole path
// segments only, so "/api/sns/web/v1/feed" does not take in
// "/api/sns/web/v1/feedback"). A page may ask other hosts for the same paths;
// those replies are not the platform's and are never captured.

export function pathMatchesPattern(path, pattern) {
  if (typeof pattern !== 'string' || !pattern.startsWith('/')) return false;
  const base = pattern.endsWith('/') ? pattern.slice(0, -1) : pattern;
  return path === base || path.startsWith(`${base}/`);
}

export function hostNamedByRules(hosts, hostname) {
  if (!Array.isArray(hosts)) return false;
  return hosts.some((host) => typeof host === 'string' && host !== ''
    && (hostname === host || hostname.endsWith(`.${host}`)));
}

// True when `requestUrl` (absolute, or relative to `pageUrl`) is a reply of
// the platform whose rules are `platformRules`: https, no credentials or
// port, a host the rules name, a path among the patterns.
export function isCaptureReply(platformRules, requestUrl, pageUrl) {
  const patterns = platformRules?.l1InterceptUrlPatterns;
  if (!Array.isArray(patterns)) return false;
  let url;
  try {
    url = new URL(requestUrl, pageUrl);
  } catch {
    return false;
  }
  if (url.protocol !== 'https:' || url.username || url.password || url.port) return false;
  if (!hostNamedByRules(platformRules.hosts, url.hostname)) return false;
  return patterns.some((pattern) => pathMatchesPattern(url.pathname, pattern));
}
