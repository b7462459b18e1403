// A native modal dialog. Escape asks the owner to close it (the dialog does
// not close itself), and so does a click on the backdrop around it.
//
// WebKit does not send the dialog's cancel event for an Escape pressed in a
// field that uses the key itself (a search field clears its text with it), so
// Escape is also taken from the key events that reach the dialog.
import { useEffect, useRef, type ReactNode } from "react";
import { Icon } from "./Icon";
import { TOP_LAYER_EVENT } from "./Toast";

export function Modal({ title, children, close }: { title: string; children?: ReactNode; close: () => void }) {
  const ref = useRef<HTMLDialogElement>(null);

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (!dialog.open) {
      if (typeof dialog.showModal === "function") dialog.showModal();
      else dialog.setAttribute("open", "");
      // A toast shown before this dialog must stay above it.
      document.dispatchEvent(new Event(TOP_LAYER_EVENT));
    }
    return () => {
      if (dialog.open && typeof dialog.close === "function") dialog.close();
      document.dispatchEvent(new Event(TOP_LAYER_EVENT));
    };
  }, []);

  return (
    <dialog
      ref={ref}
      className="modal"
      aria-label={title}
      onCancel={(event) => {
        event.preventDefault();
        close();
      }}
      onKeyDown={(event) => {
        if (event.key !== "Escape" || event.nativeEvent.isComposing || event.defaultPrevented) return;
        // The key also reaches outer dialogs: only the innermost one closes.
        event.preventDefault();
        event.stopPropagation();
        close();
      }}
      onClick={(event) => {
        // Only the dialog element itself lies under the backdrop: a click on
        // its content targets a child.
        if (event.target !== event.currentTarget) return;
        const box = event.currentTarget.getBoundingClientRect();
        const inside =
          event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
        if (!inside || (box.width === 0 && box.height === 0)) close();
      }}
    >
      <div className="modal-head">
        <h2>{title}</h2>
        <button type="button" className="icon-btn" aria-label="关闭" onClick={close}>
          <Icon name="close" />
        </button>
      </div>
      {children}
    </dialog>
  );
}
