// The window's keyboard shortcuts. Keys act only once the pages are shown and never under an
// open dialog; Esc closes the palette, then the help, then the banners.
import { useEffect, useRef } from "react";

import { dialogOpen } from "../components/useFocusTrap";
import type { PageId } from "../lib/pageProps";
import { dispatchShortcut, type ShortcutHandlers } from "./shortcuts";

export interface ShortcutTargets {
  ready: boolean;
  paletteOpen: boolean;
  helpOpen: boolean;
  setPaletteOpen: (open: boolean) => void;
  setHelpOpen: (open: boolean) => void;
  // Dismisses the banners; false when there were none, so Esc goes on to the page.
  clearBanners: () => boolean;
  navigate: (page: PageId) => void;
  startScan: (path: string) => void;
}

export function useShortcuts({
  ready,
  paletteOpen,
  helpOpen,
  setPaletteOpen,
  setHelpOpen,
  clearBanners,
  navigate,
  startScan,
}: ShortcutTargets): void {
  // Overlays are read through refs so the Esc handler sees what is open right now.
  const overlays = useRef({ paletteOpen, helpOpen });
  overlays.current = { paletteOpen, helpOpen };

  const shortcutHandlers: ShortcutHandlers = {
    "open-palette": () => setPaletteOpen(true),
    "focus-palette-search": () => setPaletteOpen(true),
    "show-help": () => setHelpOpen(true),
    "close-modal": () => {
      if (overlays.current.paletteOpen) setPaletteOpen(false);
      else if (overlays.current.helpOpen) setHelpOpen(false);
      else return clearBanners();
      return true;
    },
    "open-settings": () => navigate("settings"),
    "nav-1": () => navigate("dashboard"),
    "nav-2": () => navigate("scan"),
    "nav-3": () => navigate("investigator"),
    "nav-4": () => navigate("system"),
    "nav-5": () => navigate("quarantine"),
    "nav-6": () => navigate("alerts"),
    "nav-7": () => navigate("network"),
    "quick-scan": () => startScan("quick"),
    "smart-scan": () => startScan("smart"),
  };
  const handlers = useRef(shortcutHandlers);
  handlers.current = shortcutHandlers;
  const isReady = useRef(false);
  isReady.current = ready;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      // Under an open dialog the keys are the dialog's alone.
      if (isReady.current && !dialogOpen()) dispatchShortcut(event, handlers.current);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
