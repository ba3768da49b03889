// The window's frame never scrolls: the sidebar stays where it is and no blank band opens below
// it. The keys that scroll a document move the page area instead, when the focus is on nothing
// that takes them itself (nothing focused, or a control outside the page such as the sidebar).
import { useEffect, type RefObject } from "react";

import { dialogOpen } from "../components/useFocusTrap";

const LINE_PX = 40;
// A page down leaves a line or so of the old view in sight, as browsers do.
const PAGE_SHARE = 0.875;

// Where a key moves an area that shows `view` pixels of `height`: by `by`, or to `to`; null for a
// key that does not scroll.
export function pageAreaMove(key: string, shift: boolean, view: number, height: number): { by: number } | { to: number } | null {
  switch (key) {
    case "PageDown":
      return { by: view * PAGE_SHARE };
    case "PageUp":
      return { by: -view * PAGE_SHARE };
    case " ":
      return { by: (shift ? -1 : 1) * view * PAGE_SHARE };
    case "ArrowDown":
      return { by: LINE_PX };
    case "ArrowUp":
      return { by: -LINE_PX };
    case "Home":
      return { to: 0 };
    case "End":
      return { to: height };
    default:
      return null;
  }
}

const TAKES_KEYS = "input, textarea, select, [contenteditable=''], [contenteditable='true'], [role=listbox], [role=menu], [role=grid], [role=tablist], [role=tree], [role=radiogroup], [role=slider], [role=spinbutton]";

// Whether the focused `target` leaves `key` to the page area: nothing focused takes every key; a
// control outside the page (the sidebar's buttons) only the keys no control there uses.
function leavesKeyToPage(target: EventTarget | null, key: string, area: HTMLElement): boolean {
  if (!(target instanceof Element)) return true;
  if (target === document.body || target === document.documentElement) return true;
  if (area.contains(target)) return false; // the browser scrolls the page area itself
  if (target.closest(TAKES_KEYS)) return false;
  return key === "PageDown" || key === "PageUp" || key === "Home" || key === "End";
}

export function usePageAreaKeys(area: RefObject<HTMLElement | null>): void {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const main = area.current;
      if (main === null || event.defaultPrevented || event.ctrlKey || event.altKey || event.metaKey || dialogOpen()) return;
      const move = pageAreaMove(event.key, event.shiftKey, main.clientHeight, main.scrollHeight);
      if (move === null || !leavesKeyToPage(event.target, event.key, main)) return;
      event.preventDefault();
      if ("to" in move) main.scrollTo({ top: move.to });
      else main.scrollBy({ top: move.by });
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [area]);
}
