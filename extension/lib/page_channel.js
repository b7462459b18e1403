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
export function offerPort(target, whenPageRuns) {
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
export function takePort(target, whenPageRuns) {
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
