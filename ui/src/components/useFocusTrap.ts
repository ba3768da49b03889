// Keeps keyboard focus inside an open dialog: focus moves in on open, Tab and Shift+Tab cycle
// within the panel, Escape closes, and focus returns to where it was when the dialog closes.
// Open dialogs form one stack with one key listener on the document, in the capture phase: only
// the top dialog acts on Escape and Tab, and the window's shortcuts stay quiet while any is open.
import { useEffect, useRef } from "react";

const FOCUSABLE = [
  "a[href]",
  "button:not([disabled])",
  "textarea:not([disabled])",
  "select:not([disabled])",
  'input:not([disabled]):not([type="hidden"])',
  '[tabindex]:not([tabindex="-1"])',
].join(",");

export function focusableIn(panel: HTMLElement): HTMLElement[] {
  return Array.from(panel.querySelectorAll<HTMLElement>(FOCUSABLE));
}

interface OpenDialog {
  panel: () => HTMLElement | null;
  close: () => void;
}

const stack: OpenDialog[] = [];

// True while any dialog is open: the window's shortcuts then stay quiet.
export function dialogOpen(): boolean {
  return stack.length > 0;
}

// WebKitGTK reports Shift+Tab with the key "Unidentified" and the code "Tab".
export function isTabKey(event: KeyboardEvent): boolean {
  return event.key === "Tab" || event.code === "Tab";
}

function cycle(event: KeyboardEvent, panel: HTMLElement) {
  const items = focusableIn(panel);
  if (items.length === 0) {
    event.preventDefault();
    return;
  }
  const first = items[0]!;
  const last = items[items.length - 1]!;
  const active = document.activeElement;
  const inside = active instanceof Node && panel.contains(active);
  if (event.shiftKey && (active === first || !inside)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (active === last || !inside)) {
    event.preventDefault();
    first.focus();
  }
}

function onKey(event: KeyboardEvent) {
  const top = stack[stack.length - 1];
  if (!top) return;
  if (event.key === "Escape") {
    event.preventDefault();
    event.stopPropagation();
    top.close();
    return;
  }
  const panel = top.panel();
  if (isTabKey(event) && panel) cycle(event, panel);
}

// Where focus goes when the element it should return to is gone: the dialog below, else the
// current page's heading, so it is never left on the page body. The page stays where the reader
// had scrolled it: the heading takes the focus without bringing the page back to its top.
export function focusFallback() {
  const below = stack[stack.length - 1]?.panel();
  if (below) {
    (focusableIn(below)[0] ?? focusPanel(below)).focus();
    return;
  }
  const target = document.querySelector<HTMLElement>("main h1, main h2") ?? document.querySelector<HTMLElement>("main");
  if (target) focusPanel(target).focus({ preventScroll: true });
}

function focusPanel(element: HTMLElement): HTMLElement {
  if (!element.hasAttribute("tabindex")) element.setAttribute("tabindex", "-1");
  return element;
}

export function useFocusTrap<T extends HTMLElement = HTMLDivElement>(
  open: boolean,
  onClose: () => void,
) {
  const ref = useRef<T>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    if (!open) return;
    const panel = ref.current;
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (panel) (focusableIn(panel)[0] ?? focusPanel(panel)).focus();
    const entry: OpenDialog = { panel: () => ref.current, close: () => close.current() };
    stack.push(entry);
    if (stack.length === 1) document.addEventListener("keydown", onKey, true);
    return () => {
      const at = stack.indexOf(entry);
      if (at >= 0) stack.splice(at, 1);
      if (stack.length === 0) document.removeEventListener("keydown", onKey, true);
      if (previous && previous.isConnected && previous !== document.body) previous.focus();
      else focusFallback();
    };
  }, [open]);

  return ref;
}
