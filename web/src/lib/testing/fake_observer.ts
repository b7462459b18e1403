// An IntersectionObserver driven by hand (jsdom has no layout): a test stubs
// the global with `FakeObserver`, then tells an observer which elements came
// near (or went away) with `reach`.
import { act } from "@testing-library/react";

export class FakeObserver {
  /** Every observer made since the last `forget`, oldest first. */
  static made: FakeObserver[] = [];
  static get last(): FakeObserver | null {
    return FakeObserver.made.at(-1) ?? null;
  }
  static forget() {
    FakeObserver.made = [];
  }

  observed = new Set<Element>();
  constructor(readonly callback: IntersectionObserverCallback) {
    FakeObserver.made.push(this);
  }
  observe(element: Element) {
    this.observed.add(element);
  }
  unobserve(element: Element) {
    this.observed.delete(element);
  }
  disconnect() {
    this.observed.clear();
  }
  /** Reports `elements` as intersecting (or not) and waits for what the page does about it. */
  async reach(elements: Element[], isIntersecting = true) {
    await act(async () =>
      this.callback(
        elements.map((target) => ({ target, isIntersecting }) as unknown as IntersectionObserverEntry),
        this as unknown as IntersectionObserver,
      ),
    );
  }
}
