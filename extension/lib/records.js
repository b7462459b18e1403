// The side panel's records in the extension's storage: the recent captures
// (with the work ids the program took from each) and three notices, the last
// error, the state of automatic scrolling and that of the originals.
//
// Every change reads a record, changes it and writes it back; two captures
// answered at once would each write the list they read and one would be
// lost. So changes run one at a time, in the order they were asked for.
//
// A notice names its time and page. A failure (and a finished scroll run)
// stays until an action of the same page that started after it succeeds;
// what is still running, and a success, stay as they are.

export const RECENT_LIMIT = 20;
export const NOTICE_KEYS = ['lastError', 'scrollState', 'originalProgress'];

export function panelRecords(area, { now = () => new Date() } = {}) {
  let queue = Promise.resolve();
  const serially = (change) => {
    const run = queue.then(change);
    queue = run.catch(() => {});
    return run;
  };
  const updateRecent = (change) => serially(async () => {
    const { recentCaptures = [] } = await area.get('recentCaptures');
    await area.set({ recentCaptures: change(recentCaptures) });
  });

  return {
    remember(entry) {
      return updateRecent((list) => [entry, ...list.filter((e) => e.key !== entry.key)].slice(0, RECENT_LIMIT));
    },
    setWorkIds(key, workIds) {
      return updateRecent((list) => list.map((e) => (e.key === key ? { ...e, workIds } : e)));
    },
    setNotice(key, notice) {
      return serially(() => area.set({ [key]: { ...notice, at: now().toISOString() } }));
    },
    // An action of `pageUrl` that started at `startedAt` (ms) succeeded.
    pageSucceeded(pageUrl, startedAt) {
      if (!pageUrl) return Promise.resolve();
      return serially(async () => {
        const notices = await area.get(NOTICE_KEYS);
        const stale = Object.entries(notices).filter(([key, notice]) => notice?.pageUrl === pageUrl
          && notice.running !== true && Date.parse(notice.at) <= startedAt
          && (key !== 'originalProgress' || notice.failed === true))
          .map(([key]) => key);
        if (stale.length) await area.remove(stale);
      });
    },
  };
}
