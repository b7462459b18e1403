// Built by scripts/bundle_extension.mjs from extension/content/src/main_world.js: edit that file, not this one.
(() => {
'use strict';

// extension/lib/page_channel.js
const module_page_channel_0 = (() => {
  // The private line between the extension's two scripts on a platform page.
  //
  // The script in the page's own world (it wraps fetch and XMLHttpRequest) and
  // the one in the extension's isolated world share nothing but the DOM, and
  // events on the DOM can be heard by the page: a page listening for them would
  // know the extension is there. So the DOM carries one thing only, a
  // MessagePort, handed over while both scripts run at document start, before
  // any script of the page exists; from then on the two talk over the port,
  // which the page cannot reach. Both scripts run at document start in either
  // order, so each side announces itself and the one that comes second
  // completes the hand-over, synchronously.

  const OFFER = 'x-port-offer';
  const ASK = 'x-port-ask';
  const TAKEN = 'x-port-taken';

  // The page-world side: the port to talk over.
  function offerPort(target, whenPageRuns) {
    const channel = new MessageChannel();
    const offer = () => target.dispatchEvent(new MessageEvent(OFFER, { ports: [channel.port2] }));
    const done = () => {
      target.removeEventListener(ASK, offer, true);
      target.removeEventListener(TAKEN, done, true);
    };
    target.addEventListener(ASK, offer, true);
    target.addEventListener(TAKEN, done, true);
    offer();
    // Had the other side never come, nothing may answer once the page runs.
    whenPageRuns(done);
    return channel.port1;
  }

  // The isolated-world side: resolves to the port (null when the page-world
  // script never offered one before the page's own scripts ran).
  function takePort(target, whenPageRuns) {
    return new Promise((resolve) => {
      const take = (event) => {
        const port = event.ports?.[0];
        if (!port) return;
        event.stopImmediatePropagation();
        target.removeEventListener(OFFER, take, true);
        target.dispatchEvent(new Event(TAKEN));
        resolve(port);
      };
      target.addEventListener(OFFER, take, true);
      target.dispatchEvent(new Event(ASK));
      whenPageRuns(() => {
        target.removeEventListener(OFFER, take, true);
        resolve(null);
      });
    });
  }
  return { offerPort, takePort };
})();

// extension/lib/native_look.js
const module_native_look_1 = (() => {
  // Wrappers that look like what they wrap. A page can read any function's
  // source with Function.prototype.toString and can read the stack of an error
  // thrown through a wrapper; either would show the extension's own code (and
  // its fixed id) where the browser's built-in function should be. A wrapper
  // here is a Proxy of the built-in (so its name, length and properties are the
  // built-in's), toString answers for it with the built-in's text, and an error
  // thrown through it loses the wrapper's frames from its stack.

  function nativeLook(global) {
    const { Proxy, WeakMap, Reflect } = global;
    const apply = Reflect.apply;
    const functionPrototype = global.Function.prototype;
    const nativeToString = functionPrototype.toString;
    const weakGet = WeakMap.prototype.get;
    const weakSet = WeakMap.prototype.set;
    const originals = new WeakMap();
    const originalOf = (value) => apply(weakGet, originals, [value]) ?? value;

    const toString = new Proxy(nativeToString, {
      apply(target, thisArg, args) {
        return apply(target, originalOf(thisArg), args);
      },
    });
    apply(weakSet, originals, [toString, nativeToString]);
    const descriptor = Reflect.getOwnPropertyDescriptor(functionPrototype, 'toString');
    Reflect.defineProperty(functionPrototype, 'toString', { ...descriptor, value: toString });

    const ownFrames = /chrome-extension:\/\/|moz-extension:\/\//;
    function scrub(error) {
      try {
        const stack = error !== null && typeof error === 'object' ? error.stack : undefined;
        if (typeof stack !== 'string' || !ownFrames.test(stack)) return;
        error.stack = stack.split('\n').filter((line) => !ownFrames.test(line)).join('\n');
      } catch {
        // leave the error as it is
      }
    }

    // A stand-in for `original` that runs `hook(original, thisArg, args)`.
    return function wrap(original, hook) {
      const proxy = new Proxy(original, {
        apply(target, thisArg, args) {
          try {
            return hook(target, thisArg, args);
          } catch (error) {
            scrub(error);
            throw error;
          }
        },
      });
      apply(weakSet, originals, [proxy, original]);
      return proxy;
    };
  }
  return { nativeLook };
})();

// extension/lib/intercept.js
const module_intercept_2 = (() => {
  // Which intercepted replies are captures: a reply counts when its request went
  // over https to one of the platform's hosts in the rules (or a subdomain of
  // one: Xiaohongshu's API answers from its own subdomain) and the path equals
  // one of the rules' `l1InterceptUrlPatterns` or lies below it (whole path
  // segments only, so "/api/sns/web/v1/feed" does not take in
  // "/api/sns/web/v1/feedback"). A page may ask other hosts for the same paths;
  // those replies are not the platform's and are never captured.

  function pathMatchesPattern(path, pattern) {
    if (typeof pattern !== 'string' || !pattern.startsWith('/')) return false;
    const base = pattern.endsWith('/') ? pattern.slice(0, -1) : pattern;
    return path === base || path.startsWith(`${base}/`);
  }

  function hostNamedByRules(hosts, hostname) {
    if (!Array.isArray(hosts)) return false;
    return hosts.some((host) => typeof host === 'string' && host !== ''
      && (hostname === host || hostname.endsWith(`.${host}`)));
  }

  // True when `requestUrl` (absolute, or relative to `pageUrl`) is a reply of
  // the platform whose rules are `platformRules`: https, no credentials or
  // port, a host the rules name, a path among the patterns.
  function isCaptureReply(platformRules, requestUrl, pageUrl) {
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
  return { pathMatchesPattern, hostNamedByRules, isCaptureReply };
})();

const { offerPort } = module_page_channel_0;
const { nativeLook } = module_native_look_1;
const { hostNamedByRules, pathMatchesPattern } = module_intercept_2;

// Runs in the page's own world at document start on the platforms' pages.
// Wraps fetch and XMLHttpRequest so that the JSON replies of the requests the
// capture rules name can be copied; the page's own request and reply are never
// altered, the wrappers look like the browser's own functions, and nothing
// that goes wrong here reaches the page. Copies go to the extension's
// isolated-world script over a private port; that script decides (with the
// rules) what becomes a capture.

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
})();
