// Which platform a page belongs to and which of the five capture scenes it
// is, read from the page address alone.

// The platform whose rule `hosts` list the page's host exactly, or null.
export function platformOfPage(rules, pageUrl) {
  let url;
  try {
    url = new URL(pageUrl);
  } catch {
    return null;
  }
  for (const [platform, entry] of Object.entries(rules?.platforms ?? {})) {
    if (Array.isArray(entry?.hosts) && entry.hosts.includes(url.hostname)) return platform;
  }
  return null;
}

const WORK_ID = '[A-Za-z0-9_-]+';
const DOUYIN_WORK = new RegExp(`^/(?:video|note)/(${WORK_ID})/?$`);
const XHS_WORK = new RegExp(`^/(?:explore|discovery/item|search_result)/(${WORK_ID})/?$`);

// The work id of a work's own page (or of a work opened over a list, as
// Douyin's `modal_id` does), else null.
export function pageWorkId(platform, pageUrl) {
  let url;
  try {
    url = new URL(pageUrl);
  } catch {
    return null;
  }
  if (platform === 'douyin') {
    const modal = url.searchParams.get('modal_id');
    if (modal && /^\d+$/.test(modal)) return modal;
    return DOUYIN_WORK.exec(url.pathname)?.[1] ?? null;
  }
  return XHS_WORK.exec(url.pathname)?.[1] ?? null;
}

// "creator", "search", "single", "like" or "collection"; null for pages that
// are none of them (home feeds, settings), where nothing is captured.
export function sceneOfPage(platform, pageUrl) {
  let url;
  try {
    url = new URL(pageUrl);
  } catch {
    return null;
  }
  if (pageWorkId(platform, pageUrl) !== null) return 'single';
  const path = url.pathname;
  const query = url.searchParams;
  if (platform === 'douyin') {
    if (/^\/user\/[^/]+\/?$/.test(path)) {
      const tab = query.get('showTab');
      if (tab === 'like') return 'like';
      if (tab === 'favorite_collection' || tab === 'collection') return 'collection';
      return 'creator';
    }
    if (/^\/search\//.test(path) || path === '/search' || /^\/root\/search\//.test(path)) return 'search';
    if (/^\/collection\/[^/]+\/?$/.test(path)) return 'collection';
    return null;
  }
  if (platform === 'xiaohongshu') {
    if (/^\/user\/profile\/[^/]+\/?$/.test(path)) {
      const tab = query.get('tab');
      if (tab === 'liked' || tab === 'like') return 'like';
      if (tab === 'fav' || tab === 'collect' || tab === 'collection') return 'collection';
      return 'creator';
    }
    if (/^\/search_result\/?$/.test(path)) return 'search';
    if (/^\/board\/[^/]+\/?$/.test(path)) return 'collection';
    return null;
  }
  return null;
}
