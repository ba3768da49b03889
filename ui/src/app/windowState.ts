// What the window shows (the current page, this window's running scan, the banners), kept in the
// page's address. The shell hands the web view back when the window hides to the tray and builds
// a new one on show at the address the page last had, so the new page starts where the old one
// stopped; the events it missed meanwhile come after it, from the shell. A start of the program
// loads the address without any of this, so nothing of an earlier run comes back.
import { useEffect, useRef } from "react";

import type { ScanProgress } from "../api";
import type { Banner } from "./banners";
import type { PageId } from "../lib/pageProps";
import { PAGES } from "./pages";
import type { ScanState } from "./scanState";

export interface WindowState {
  page: PageId;
  // The scan this window started and still waits for, with its last progress.
  scan: { ownId: number; progress: ScanProgress | null } | null;
  banners: Banner[];
}

// A page keeps only the newest banners in its address; the stack never shows more at once.
const KEPT_BANNERS = 10;

export function windowStateOf(page: PageId, scan: ScanState, banners: Banner[]): WindowState {
  return {
    page,
    scan: scan.scanning && scan.ownId !== null ? { ownId: scan.ownId, progress: scan.progress } : null,
    banners: banners.slice(-KEPT_BANNERS),
  };
}

export function encodeWindowState(state: WindowState): string {
  return `#${encodeURIComponent(JSON.stringify(state))}`;
}

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null;

function isBanner(value: unknown): value is Banner {
  return (
    isObject(value) &&
    (value.kind === "threat" || value.kind === "ransomware") &&
    typeof value.id === "number" &&
    typeof value.prompt === "boolean" &&
    isObject(value.payload)
  );
}

// The state an address carries; none for an address without one or with one this page cannot
// read (it starts afresh then, as on a program start).
export function decodeWindowState(hash: string): WindowState | null {
  if (hash.length < 2) return null;
  let value: unknown;
  try {
    value = JSON.parse(decodeURIComponent(hash.slice(1)));
  } catch {
    return null;
  }
  if (!isObject(value) || !PAGES.some((p) => p.id === value.page)) return null;
  const scan = isObject(value.scan) && typeof value.scan.ownId === "number" ? value.scan : null;
  return {
    page: value.page as PageId,
    scan: scan
      ? { ownId: scan.ownId as number, progress: isObject(scan.progress) ? (scan.progress as unknown as ScanProgress) : null }
      : null,
    banners: Array.isArray(value.banners) ? value.banners.filter(isBanner) : [],
  };
}

// The address keeps the state without a navigation, so nothing reloads and history stays as it is.
export function storeWindowState(state: WindowState): void {
  try {
    window.history.replaceState(window.history.state, "", encodeWindowState(state));
  } catch {
    // An address that cannot be changed only costs the restore after a hide.
  }
}

export function restoredWindowState(): WindowState | null {
  return decodeWindowState(window.location.hash);
}

// The engine refuses a page that changes its address too often (about a hundred times in ten
// seconds), and progress changes the state several times a second: the address follows the state
// at most this often, the latest state always last.
export const STORE_INTERVAL_MS = 500;

export function useStoredWindowState(enabled: boolean, state: () => WindowState, deps: unknown[]): void {
  const latest = useRef(state);
  latest.current = state;
  const lastWrite = useRef(0);
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    if (!enabled) return;
    const write = () => {
      pending.current = null;
      lastWrite.current = Date.now();
      storeWindowState(latest.current());
    };
    const wait = STORE_INTERVAL_MS - (Date.now() - lastWrite.current);
    if (wait <= 0) write();
    else if (pending.current === null) pending.current = setTimeout(write, wait);
    // The caller's list: the state function is new on every render.
  }, [enabled, ...deps]);

  useEffect(
    () => () => {
      if (pending.current !== null) clearTimeout(pending.current);
      pending.current = null;
    },
    [],
  );
}
