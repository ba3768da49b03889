import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, vi } from "vitest";

import { preloadPages } from "../app/pages";
import { toast } from "../components/toast";
import i18n, { initI18n } from "../i18n";
import { es } from "../i18n/es";

initI18n("en");
// Tests switch languages at once: the Spanish texts the window fetches on demand are there.
i18n.addResourceBundle("es", "translation", es, true, true);

// findBy… and waitFor wait for a state, however long a loaded machine takes to reach it; a second
// was their default, which such a machine can pass without anything being wrong.
configure({ asyncUtilTimeout: 15_000 });

// Pages are fetched on first opening in the window; tests open them as if already fetched.
beforeAll(() => preloadPages());

// jsdom has no matchMedia; the theme functions need one that tests can flip.
let prefersDark = false;
const mediaListeners = new Set<() => void>();
export function setSystemDark(dark: boolean) {
  prefersDark = dark;
  for (const listener of Array.from(mediaListeners)) listener();
}
export function systemThemeListeners(): number {
  return mediaListeners.size;
}

beforeEach(() => {
  prefersDark = false;
  mediaListeners.clear();
  window.matchMedia = vi.fn((query: string) => ({
    get matches() {
      return query.includes("dark") && prefersDark;
    },
    media: query,
    onchange: null,
    addEventListener: (_: string, listener: () => void) => mediaListeners.add(listener),
    removeEventListener: (_: string, listener: () => void) => mediaListeners.delete(listener),
    addListener: () => undefined,
    removeListener: () => undefined,
    dispatchEvent: () => false,
  })) as unknown as typeof window.matchMedia;
});

afterEach(async () => {
  cleanup();
  toast.reset();
  window.localStorage.clear();
  // Each test is a fresh start: no window state carried in the address from the test before.
  window.history.replaceState(null, "", "/");
  delete window.__KORVANEL__;
  document.documentElement.className = "";
  document.body.className = "";
  if (i18n.language !== "en") await i18n.changeLanguage("en");
  vi.useRealTimers();
});
