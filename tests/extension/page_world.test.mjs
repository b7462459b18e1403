// What the extension puts into the platforms' pages must not give it away:
// its wrappers answer toString and throw errors as the built-ins do, and the
// two page scripts find each other over a port handed over before the page
// runs, whichever of them starts first.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';

import { nativeLook } from '../../extension/lib/native_look.js';
import { offerPort, takePort } from '../../extension/lib/page_channel.js';

test('wrapped functions look like the built-ins they wrap', () => {
  // A fresh realm stands in for the page's world; the wrapped functions are
  // built-ins of that realm.
  const realm = vm.runInNewContext('this');
  const wrap = nativeLook(realm);
  const { toString } = realm.Function.prototype;
  const originals = {
    parse: realm.JSON.parse,
    keys: realm.Object.keys,
    ownKeys: realm.Reflect.ownKeys,
  };
  const seen = [];
  const wrapped = Object.fromEntries(Object.entries(originals).map(([name, original]) => [name,
    wrap(original, (target, thisArg, args) => {
      seen.push(name);
      return Reflect.apply(target, thisArg, args);
    })]));
  for (const [name, original] of Object.entries(originals)) {
    const proxy = wrapped[name];
    assert.notEqual(proxy, original);
    assert.equal(toString.call(proxy), toString.call(original), name);
    assert.equal(realm.String(proxy), toString.call(original), name);
    assert.equal(proxy.toString(), `function ${original.name}() { [native code] }`, name);
    assert.deepEqual([proxy.name, proxy.length], [original.name, original.length], name);
    assert.equal(Object.hasOwn(proxy, 'toString'), false, name);
  }
  // toString itself looks untouched, and calls go through the hook.
  assert.equal(toString.call(toString), 'function toString() { [native code] }');
  assert.equal(toString.call(realm.Function.prototype.toString), 'function toString() { [native code] }');
  assert.equal(vm.runInContext('Object.getOwnPropertyDescriptor(Function.prototype, "toString").enumerable',
    vm.createContext(realm)), false);
  assert.equal(wrapped.parse('{"a":1}').a, 1);
  assert.deepEqual(seen, ['parse']);
  // Ordinary functions keep their own source.
  assert.equal(toString.call(vm.runInContext('(function page(a) { return a; })', realm)), 'function page(a) { return a; }');
});

test('an error thrown through a wrapper carries no frame of the extension', () => {
  const realm = vm.runInNewContext('this');
  const wrap = nativeLook(realm);
  const parse = wrap(realm.JSON.parse, (target, thisArg, args) => {
    // As a stack in the browser reads, with this wrapper's own frame in it.
    try {
      return Reflect.apply(target, thisArg, args);
    } catch (error) {
      error.stack = `${error.stack.split('\n')[0]}\n    at Object.apply (chrome-extension://foebihdndhdlfilfcmnahipjajjefhbn/content/main_world.js:9:20)\n    at https://www.douyin.com/app.js:1:2`;
      throw error;
    }
  });
  assert.throws(() => parse('{'), (error) => error instanceof realm.SyntaxError
    && !error.stack.includes('chrome-extension://') && error.stack.includes('https://www.douyin.com/app.js:1:2'));
});

test('the page scripts\' port is handed over whichever starts first, and no one can ask for it later', async () => {
  for (const order of [['page world', 'isolated'], ['isolated', 'page world']]) {
    const window = new EventTarget();
    const pageRuns = [];
    const whenPageRuns = (done) => pageRuns.push(done);
    let offered = null;
    let taken = null;
    for (const side of order) {
      if (side === 'page world') offered = offerPort(window, whenPageRuns);
      else taken = takePort(window, whenPageRuns);
    }
    const port = await taken;
    assert.ok(port, order.join(' then '));
    const heard = new Promise((resolve) => { port.onmessage = (event) => resolve(event.data); });
    offered.postMessage({ kind: 'reply', url: 'https://www.douyin.com/x', body: { a: '\ud83d' } });
    assert.deepEqual(await heard, { kind: 'reply', url: 'https://www.douyin.com/x', body: { a: '\ud83d' } });
    // Once the page runs, asking gets no port.
    for (const done of pageRuns) done();
    let answered = false;
    window.addEventListener('x-port-offer', () => { answered = true; });
    window.dispatchEvent(new Event('x-port-ask'));
    assert.equal(answered, false, order.join(' then '));
    offered.close();
    port.close();
  }
});

test('without a page-world script the isolated side gives up once the page runs', async () => {
  const window = new EventTarget();
  const pageRuns = [];
  const taken = takePort(window, (done) => pageRuns.push(done));
  for (const done of pageRuns) done();
  assert.equal(await taken, null);
});
