// Theme functions: the "dark" class on the document element drives every dark variant; the body
// carries the chosen theme's name as a class for the colour scheme.
export type Theme = "dark" | "light" | "system";
export const THEME_KEY = "korvanel.theme";

const DARK_QUERY = "(prefers-color-scheme: dark)";

function prefersDark(): boolean {
  try {
    return window.matchMedia(DARK_QUERY).matches;
  } catch {
    return false;
  }
}

export function isTheme(value: unknown): value is Theme {
  return value === "dark" || value === "light" || value === "system";
}

export function applyTheme(theme: Theme): void {
  const body = document.body;
  body.classList.remove("theme-dark", "theme-light", "theme-system");
  body.classList.add(`theme-${theme}`);
  const dark = theme === "dark" || (theme === "system" && prefersDark());
  document.documentElement.classList.toggle("dark", dark);
  try {
    window.localStorage.setItem(THEME_KEY, theme);
  } catch {
    // A storage failure only costs the remembered choice.
  }
}

let systemListener: { query: MediaQueryList; handler: () => void } | null = null;

// At most one listener on the system preference, and only while the theme is "system".
export function followSystemTheme(theme: Theme): void {
  if (systemListener) {
    systemListener.query.removeEventListener("change", systemListener.handler);
    systemListener = null;
  }
  if (theme !== "system") return;
  let query: MediaQueryList;
  try {
    query = window.matchMedia(DARK_QUERY);
  } catch {
    return;
  }
  const handler = () => applyTheme("system");
  query.addEventListener("change", handler);
  systemListener = { query, handler };
}

// Before the first render: the stored theme (dark when none), dark when storage is unreadable.
export function applyStoredTheme(): Theme {
  let stored: string | null;
  try {
    stored = window.localStorage.getItem(THEME_KEY);
  } catch {
    document.documentElement.classList.add("dark");
    return "dark";
  }
  const theme = isTheme(stored) ? stored : "dark";
  const dark = theme === "dark" || (theme === "system" && prefersDark());
  document.documentElement.classList.toggle("dark", dark);
  document.body.classList.add(`theme-${theme}`);
  followSystemTheme(theme);
  return theme;
}

// The stored settings hold the theme; local storage only mirrors it so the next start paints the
// right colours before the settings arrive. Anything unreadable counts as dark, the default.
export function showTheme(theme: unknown): Theme {
  const chosen = isTheme(theme) ? theme : "dark";
  applyTheme(chosen);
  followSystemTheme(chosen);
  return chosen;
}
