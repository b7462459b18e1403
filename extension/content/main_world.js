// Runs in the page's own world at document start on the platforms' pages.
// Wraps fetch and XMLHttpRequest so that the JSON replies of the requests the
// capture rules name can be copied; the page's own request and reply are never
// altered, and nothing that goes wrong here reaches the page. Copies go to
// the extension's isolated-world script as a DOM event; that script decides
// (with the rules) what becomes a capture.
(() => {
  const REPLY_EVENT = 'vantrel:l1-reply';
  const PATTERNS_EVENT = 'vantrel:l1-patterns';
  const STATE_EVENT = 'vantrel:page-state';
  const MAX_BODY = 4 * 1024 * 1024;
  const MAX_HELD = 40;
  let patterns = null;  // null until the isolated world sends the rules
  const held = [];

  // A first, loose filter; the isolated world checks again with the rules.
  function wanted(url) {
    if (patterns === null) return true;
    try {
      const path = new URL(url, location.href).pathname;
      return patterns.some((p) => {
        const base = p.endsWith('/') ? p.slice(0, -1) : p;
        return path === base || path.startsWith(`${base}/`);
      });
    } catch {
      return false;
    }
  }

  function send(detail) {
    document.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: JSON.stringify(detail) }));
  }

  function deliver(url, text) {
    try {
      if (typeof text !== 'string' || text.length > MAX_BODY) return;
      const body = JSON.parse(text);
      const reply = { url: new URL(url, location.href).href, body };
      if (patterns === null) {
        if (held.length < MAX_HELD) held.push(reply);
      } else if (wanted(reply.url)) {
        send(reply);
      }
    } catch {
      // Not JSON, or not readable: not a capture.
    }
  }

  document.addEventListener(PATTERNS_EVENT, (event) => {
    try {
      const list = JSON.parse(event.detail);
      if (!Array.isArray(list)) return;
      patterns = list.filter((p) => typeof p === 'string');
      for (const reply of held.splice(0)) if (wanted(reply.url)) send(reply);
    } catch {
      // ignore
    }
  });

  const originalFetch = window.fetch;
  if (typeof originalFetch === 'function') {
    const wrapped = function fetch(...args) {
      const result = originalFetch.apply(this, args);
      try {
        const input = args[0];
        const url = typeof input === 'string' ? input : (input instanceof Request ? input.url : String(input));
        if (wanted(url)) {
          result.then((response) => {
            try {
              const type = response.headers.get('content-type') ?? '';
              if (!response.ok || (type && !/json|text\/plain|javascript/i.test(type))) return;
              response.clone().text().then((text) => deliver(response.url || url, text), () => {});
            } catch {
              // ignore
            }
          }, () => {});
        }
      } catch {
        // ignore
      }
      return result;
    };
    Object.defineProperty(wrapped, 'toString', { value: () => originalFetch.toString() });
    window.fetch = wrapped;
  }

  const proto = XMLHttpRequest.prototype;
  const originalOpen = proto.open;
  const originalSend = proto.send;
  const urls = new WeakMap();
  proto.open = function open(method, url, ...rest) {
    try {
      urls.set(this, String(url));
    } catch {
      // ignore
    }
    return originalOpen.call(this, method, url, ...rest);
  };
  proto.send = function send(...args) {
    try {
      const url = urls.get(this);
      if (url && wanted(url)) {
        this.addEventListener('load', () => {
          try {
            if (this.status < 200 || this.status >= 300) return;
            let text = null;
            if (this.responseType === '' || this.responseType === 'text') text = this.responseText;
            else if (this.responseType === 'json') text = JSON.stringify(this.response);
            if (text !== null) deliver(this.responseURL || url, text);
          } catch {
            // ignore
          }
        });
      }
    } catch {
      // ignore
    }
    return originalSend.apply(this, args);
  };

  // A Xiaohongshu note page carries its work in the page state; it is handed
  // over once the page has loaded (as plain JSON: the state may hold values
  // JSON cannot carry, which are dropped).
  function sendState() {
    try {
      const note = window.__INITIAL_STATE__?.note;
      if (!note || typeof note !== 'object' || !note.noteDetailMap) return;
      const text = JSON.stringify({ note: { noteDetailMap: note.noteDetailMap } });
      if (text.length > MAX_BODY) return;
      document.dispatchEvent(new CustomEvent(STATE_EVENT, { detail: text }));
    } catch {
      // ignore
    }
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => setTimeout(sendState, 0), { once: true });
  } else {
    setTimeout(sendState, 0);
  }
  document.addEventListener('vantrel:request-state', sendState);
})();
