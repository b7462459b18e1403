// Wrappers that look like what they wrap. A page can read any function's
// source with Function.prototype.toString and can read the stack of an error
// thrown through a wrapper; either would show the extension's own code (and
// its fixed id) where the browser's built-in function should be. A wrapper
// here is a Proxy of the built-in (so its name, length and properties are the
// built-in's), toString answers for it with the built-in's text, and an error
// thrown through it loses the wrapper's frames from its stack.

export function nativeLook(global) {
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
