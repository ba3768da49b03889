// Keeps keyboard focus somewhere visible. A busy button that disables itself drops focus onto the
// page body, and so does removing the focused element: focus then waits on the button's section
// (or dialog) and goes back to the button once it is enabled again, or falls back to the page
// heading when the element is gone.
import { dialogOpen, focusFallback } from "./useFocusTrap";

function disabled(element: HTMLElement): boolean {
  return element.matches(":disabled");
}

function holderFor(element: HTMLElement): HTMLElement | null {
  const holder = element.closest<HTMLElement>('[role="dialog"], section, main');
  if (holder && !holder.hasAttribute("tabindex")) holder.setAttribute("tabindex", "-1");
  return holder;
}

export function keepFocusVisible(): () => void {
  let last: HTMLElement | null = null;
  let holder: HTMLElement | null = null;

  const onFocusIn = (event: FocusEvent) => {
    if (event.target instanceof HTMLElement && event.target !== holder) {
      last = event.target;
      holder = null;
    }
  };

  const check = () => {
    const active = document.activeElement;
    if (holder && last && active === holder) {
      if (last.isConnected && !disabled(last)) {
        holder = null;
        last.focus();
      }
      return;
    }
    if ((active && active !== document.body) || !last) return;
    if (last.isConnected && disabled(last)) {
      holder = holderFor(last);
      holder?.focus();
    } else if (!last.isConnected && !dialogOpen()) {
      last = null;
      focusFallback();
    }
  };

  const observer = new MutationObserver(check);
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled"] });
  document.addEventListener("focusin", onFocusIn);
  return () => {
    observer.disconnect();
    document.removeEventListener("focusin", onFocusIn);
  };
}
