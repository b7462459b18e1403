// The toast: one short message, drawn above everything else in the window and
// never over a control a user could be reaching for.
//
// A modal dialog lives in the browser's top layer, above any z-index, and
// makes everything outside itself inert (not even hit by the pointer). So the
// toast is a manual popover, which enters the top layer too, and while a modal
// dialog is open it is placed inside that dialog, the one part of the page
// that stays alive. A player in full screen is drawn alone: outside it nothing
// takes the pointer, so a toast drawn over it from elsewhere could not be
// closed or used; it is placed inside the player while the player fills the
// screen. It is shown again whenever a dialog opens or closes or a player
// enters or leaves full screen, so it is always the newest, topmost layer. Its
// place is the bottom of the main column; when a control lies under it there,
// it moves up into the top bar's free middle instead.
import { useCallback, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { Icon } from "./Icon";

/** A button a toast may carry, such as opening the folder it names. */
export interface ToastAction {
  label: string;
  run: () => void;
}

/** Sent on the document whenever a modal dialog has opened or closed. */
export const TOP_LAYER_EVENT = "vantrel:top-layer";

const CONTROLS = 'button, input, select, textarea, a[href], summary, [role="switch"], [contenteditable="true"]';

/** The modal dialog opened last, if one is open. */
function top_modal(): HTMLDialogElement | null {
  const open = [...document.querySelectorAll<HTMLDialogElement>("dialog[open]")].filter((dialog) => {
    try {
      return dialog.matches(":modal");
    } catch {
      return true;
    }
  });
  return open[open.length - 1] ?? null;
}

/** Where the toast lives: the top modal dialog, else the element in full screen, else the page. */
function top_host(): Element | null {
  return top_modal() ?? document.fullscreenElement ?? null;
}

/**
 * How badly `box` covers controls: one for every sample point over an enabled,
 * reachable control, a hundred over the focused one.
 */
function covered_controls(toast: HTMLElement, box: DOMRect): number {
  if (typeof document.elementsFromPoint !== "function" || box.width === 0) return 0;
  // Under an open modal dialog only that dialog's controls can be reached.
  const top = top_modal();
  let hits = 0;
  for (const fx of [0.04, 0.27, 0.5, 0.73, 0.96]) {
    for (const fy of [0.15, 0.5, 0.85]) {
      const under = document
        .elementsFromPoint(box.left + box.width * fx, box.top + box.height * fy)
        .find((element) => element !== toast && !toast.contains(element));
      // The other floating bars are kept clear as a whole.
      if (under?.closest(".batch-bar, .queue-control")) {
        hits += 1;
        continue;
      }
      const control = under?.closest<HTMLElement>(CONTROLS);
      if (!control || (control as HTMLButtonElement).disabled) continue;
      if (top && !top.contains(control)) continue;
      // Above all, the control just used (what the toast most likely reports on) stays clear.
      hits += control === document.activeElement ? 100 : 1;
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
  const [host, setHost] = useState<Element | null>(top_host);

  const raise = useCallback(() => {
    const element = ref.current;
    // A toast that was inside a dialog being removed is drawn anew elsewhere.
    if (!element || !element.isConnected || typeof element.showPopover !== "function") return;
    try {
      if (element.matches(":popover-open")) element.hidePopover();
      element.showPopover();
    } catch {
      // Not in a state to be shown (its dialog is closing): shown again on the next change.
    }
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
    // The dialog it was drawn in went away in the same update.
    if (host && !host.isConnected) {
      setHost(top_host());
      return;
    }
    raise();
    place();
  }, [text, action, host, raise, place]);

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
      setHost(top_host());
      raise();
      later();
    };
    // What lies under the toast changes with the page too (a view switched in,
    // the batch bar shown). Placed at once, before the next paint or click:
    // a control that has just appeared under the toast must not be covered
    // for even one frame.
    const observer = typeof MutationObserver === "function" ? new MutationObserver(place) : null;
    observer?.observe(document.body, { childList: true, subtree: true });
    document.addEventListener(TOP_LAYER_EVENT, onTopLayer);
    // A player in full screen enters the top layer too.
    document.addEventListener("fullscreenchange", onTopLayer);
    window.addEventListener("resize", later);
    window.addEventListener("scroll", later, { capture: true, passive: true });
    return () => {
      if (frame) cancelAnimationFrame(frame);
      observer?.disconnect();
      document.removeEventListener(TOP_LAYER_EVENT, onTopLayer);
      document.removeEventListener("fullscreenchange", onTopLayer);
      window.removeEventListener("resize", later);
      window.removeEventListener("scroll", later, { capture: true });
    };
  }, [raise, place]);

  const toast = (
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
  return host && host.isConnected ? createPortal(toast, host) : toast;
}
