// Layout for the windowed lists in jsdom, which lays nothing out: a
// ResizeObserver that never reports, and the computed grid style of the
// element with class `className` (its column tracks and row gap). Undo with
// `vi.unstubAllGlobals()` and the returned spy's `mockRestore()`.
import { vi } from "vitest";

export function fake_list_style(className: string, style: { gridTemplateColumns: string; rowGap: string }) {
  vi.stubGlobal(
    "ResizeObserver",
    class {
      observe() {}
      disconnect() {}
    },
  );
  const computed = window.getComputedStyle.bind(window);
  return vi.spyOn(window, "getComputedStyle").mockImplementation((element, pseudo) => {
    const real = computed(element, pseudo);
    if (!(element as HTMLElement).classList?.contains(className)) return real;
    return { ...real, ...style } as CSSStyleDeclaration;
  });
}
