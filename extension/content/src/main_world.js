// Runs in the page's own world at document start on the platforms' pages.
// Wraps fetch and XMLHttpRequest so that the JSON replies of the requests the
// capture rules name can be copied; the page's own request and reply are never
// altered, the wrappers look like the browser's own functions, and nothing
// that goes wrong here reaches the page. Copies go to the extension's
// isolated-world script over a private port; that script decides (with the
// rules) what becomes a capture.
import { offerPort } from '../../lib/page_channel.js';
import { nativeLook } from '../../lib/native_look.js';
import { hostNamedByRules, pathMatchesPattern } from '../../lib/intercept.js';

const MAX_BODY = 4 * 1024 * 1024;
const MAX_HELD = 40;
const port = offerPort(window, (done) => document.addEventListener('DOMContentLoaded', done, { once: true }));
const wrap = nativeLook(window);
const apply = Reflect.apply;
let filter = null;  // {hosts, patterns}: null until the isolated world sends the rules
const held = [];

// A first filter, so that other replies are not even read; the isolated
// world checks again with the rules.
function wanted(url) {
  if (filter === null) return true;
  try {
    const parsed = new URL(url, location.href);
    return parsed.protocol === 'https:' && hostNamedByRules(filter.hosts, parsed.hostname)
      && filter.patterns.some((p) => pathMatchesPattern(parsed.pathname, p));
  } catch {
    return false;
  }
}

function deliver(url, text) {
  try {
    if (typeof text !== 'string' || text.length > MAX_BODY) return;
    const reply = { kind: 'reply', url: new URL(url, location.href).href, body: JSON.parse(text) };
    if (filter === null) {
      if (held.length < MAX_HELD) held.push(reply);
    } else if (wanted(reply.url)) {
      port.postMessage(reply);
    }
  } catch {
    // Not JSON, or not readable: not a capture.
  }
}

// A Xiaohongshu note page carries its work in the page state; it is handed
// over once the page has loaded (as plain JSON: the state may hold values
// JSON cannot carry, which are dropped).
function sendState() {
  try {
    const note = window.__INITIAL_STATE__?.note;
    if (!note || typeof note !== 'object' || !note.noteDetailMap) return;
    const text = JSON.stringify({ note: { noteDetailMap: note.noteDetailMap } });
    if (text.length > MAX_BODY) return;
    port.postMessage({ kind: 'state', state: JSON.parse(text) });
  } catch {
    // ignore
  }
}

port.onmessage = (event) => {
  const message = event.data;
  if (message?.kind !== 'filter') return;
  const strings = (list) => (Array.isArray(list) ? list.filter((s) => typeof s === 'string') : []);
  filter = { hosts: strings(message.hosts), patterns: strings(message.patterns) };
  for (const reply of held.splice(0)) if (wanted(reply.url)) port.postMessage(reply);
};

const originalFetch = window.fetch;
if (typeof originalFetch === 'function') {
  window.fetch = wrap(originalFetch, (target, thisArg, args) => {
    const result = apply(target, thisArg, args);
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
  });
}

const proto = XMLHttpRequest.prototype;
const urls = new WeakMap();
proto.open = wrap(proto.open, (target, thisArg, args) => {
  const result = apply(target, thisArg, args);
  try {
    urls.set(thisArg, String(args[1]));
  } catch {
    // ignore
  }
  return result;
});
proto.send = wrap(proto.send, (target, thisArg, args) => {
  try {
    const url = urls.get(thisArg);
    if (url && wanted(url)) {
      thisArg.addEventListener('load', () => {
        try {
          if (thisArg.status < 200 || thisArg.status >= 300) return;
          let text = null;
          if (thisArg.responseType === '' || thisArg.responseType === 'text') text = thisArg.responseText;
          else if (thisArg.responseType === 'json') text = JSON.stringify(thisArg.response);
          if (text !== null) deliver(thisArg.responseURL || url, text);
        } catch {
          // ignore
        }
      });
    }
  } catch {
    // ignore
  }
  return apply(target, thisArg, args);
});

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', () => setTimeout(sendState, 0), { once: true });
} else {
  setTimeout(sendState, 0);
}
