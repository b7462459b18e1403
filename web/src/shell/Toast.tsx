// The toast: one short message, drawn above everything else in the window and
// never over a control a user could be reaching for.
//
// A modal dialog lives in the browser's top layer, above any z-index, so the
// toast is a manual popover: it enters the top layer too, and is raised again
// whenever a dialog opens after it (the newest top-layer element is drawn on
// top). Its place is the bottom of the main column; when a control lies under
// it there, it moves up into the top bar's free middle instead.
import { useCallback, useLayoutEffect, useRef } from "react";
import { Icon } from "./Icon";

/** A button a toast may carry, such as opening the folder it names. */
export interface ToastAction {
  label: string;
  run: () => void;
}

/** Sent on the document whenever a modal dialog has opened. */
export const TOP_LAYER_EVENT = "vantrel:top-layer";

const CONTROLS = 'button, input, select, textarea, a[href], summary, [role="switch"], [contenteditable="true"]';

/** The number of sample points of `box` under which an enabled, reachable control lies. */
function covered_controls(toast: HTMLElement, box: DOMRect): number {
  if (typeof document.elementsFromPoint !== "function" || box.width === 0) return 0;
  // Under an open modal dialog only that dialog's controls can be reached.
  const modals = [...document.querySelectorAll<HTMLDialogElement>("dialog[open]")].filter((d) => d.matches(":modal"));
  const top = modals[modals.length - 1] ?? null;
  let hits = 0;
  for (const fx of [0.04, 0.27, 0.5, 0.73, 0.96]) {
    for (const fy of [0.15, 0.5, 0.85]) {
      const under = document
        .elementsFromPoint(box.left + box.width * fx, box.top + box.height * fy)
        .find((element) => element !== toast && !toast.contains(element));
      const control = under?.closest<HTMLElement>(CONTROLS);
      if (!control || (control as HTMLButtonElement).disabled) continue;
      if (top && !top.contains(control)) continue;
      hits += 1;
    }
  }
  return hits;
}

export function Toast({
  text,
  action,
  closeDisabled,
  close,
}: {
  text: string;
  action?: ToastAction | null;
  closeDisabled: boolean;
  close: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);

  const raise = useCallback(() => {
    const element = ref.current;
    if (!element || typeof element.showPopover !== "function") return;
    if (element.matches(":popover-open")) element.hidePopover();
    element.showPopover();
  }, []);

  const place = useCallback(() => {
    const element = ref.current;
    if (!element) return;
    element.classList.remove("toast-top");
    const below = covered_controls(element, element.getBoundingClientRect());
    if (below === 0) return;
    element.classList.add("toast-top");
    const above = covered_controls(element, element.getBoundingClientRect());
    if (above > below) element.classList.remove("toast-top");
  }, []);

  useLayoutEffect(() => {
    raise();
    place();
  }, [text, action, raise, place]);

  useLayoutEffect(() => {
    let frame = 0;
    const later = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        place();
      });
    };
    const onTopLayer = () => {
      raise();
      later();
    };
    document.addEventListener(TOP_LAYER_EVENT, onTopLayer);
    window.addEventListener("resize", later);
    window.addEventListener("scroll", later, { capture: true, passive: true });
    return () => {
      if (frame) cancelAnimationFrame(frame);
      document.removeEventListener(TOP_LAYER_EVENT, onTopLayer);
      window.removeEventListener("resize", later);
      window.removeEventListener("scroll", later, { capture: true });
    };
  }, [raise, place]);

  return (
    <div className="toast" role="status" ref={ref} {...{ popover: "manual" }}>
      <span>{text}</span>
      {action ? (
        <button type="button" className="toast-action" onClick={action.run}>
          {action.label}
        </button>
      ) : null}
      <button type="button" className="icon-btn" aria-label="关闭提示" disabled={closeDisabled} onClick={close}>
        <Icon name="close" size={14} />
      </button>
    </div>
  );
}
