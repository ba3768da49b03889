// The window's keyboard shortcuts and their dispatch. "Ctrl" accepts the Command key too.
export type ShortcutCategory = "Navigation" | "Actions" | "Help";

export interface Shortcut {
  id: string;
  chord: string;
  // Translation key of what the shortcut does, with its values.
  description: string;
  values?: Record<string, number>;
  // Translation key of the page a navigation shortcut opens, named in its description.
  page?: string;
  category: ShortcutCategory;
  matches: (event: KeyboardEvent) => boolean;
  allowInInput: boolean;
}

const ctrl = (e: KeyboardEvent) => e.ctrlKey || e.metaKey;
const key = (e: KeyboardEvent) => e.key.toLowerCase();

// The pages behind Ctrl+1 to Ctrl+7, in the sidebar's order.
export const NAV_PAGES = [
  "nav.dashboard",
  "nav.scan",
  "nav.investigator",
  "nav.system_scan",
  "nav.quarantine",
  "nav.alerts",
  "nav.web_protection",
] as const;

const navShortcut = (n: number): Shortcut => ({
  id: `nav-${n}`,
  chord: `Ctrl+${n}`,
  description: "shortcuts_help.go_to",
  page: NAV_PAGES[n - 1],
  category: "Navigation",
  matches: (e) => ctrl(e) && e.key === String(n),
  allowInInput: false,
});

export const SHORTCUTS: readonly Shortcut[] = [
  {
    id: "open-palette",
    chord: "Ctrl+K",
    description: "ui.shortcut_open_palette",
    category: "Navigation",
    matches: (e) => ctrl(e) && !e.shiftKey && key(e) === "k",
    allowInInput: false,
  },
  {
    id: "open-settings",
    chord: "Ctrl+,",
    description: "ui.shortcut_open_settings",
    category: "Navigation",
    matches: (e) => ctrl(e) && e.key === ",",
    allowInInput: false,
  },
  ...[1, 2, 3, 4, 5, 6, 7].map(navShortcut),
  {
    // Not Ctrl+Q: that quits a GNOME program, and a user pressing it must not start a scan.
    id: "quick-scan",
    chord: "Ctrl+Shift+R",
    description: "ui.shortcut_quick_scan",
    category: "Actions",
    matches: (e) => ctrl(e) && e.shiftKey && key(e) === "r",
    allowInInput: false,
  },
  {
    id: "smart-scan",
    chord: "Ctrl+Shift+S",
    description: "ui.shortcut_smart_scan",
    category: "Actions",
    matches: (e) => ctrl(e) && e.shiftKey && key(e) === "s",
    allowInInput: false,
  },
  {
    id: "focus-palette-search",
    chord: "/",
    description: "ui.shortcut_focus_palette_search",
    category: "Navigation",
    matches: (e) => !ctrl(e) && !e.shiftKey && e.key === "/",
    allowInInput: false,
  },
  {
    id: "show-help",
    chord: "?",
    description: "ui.shortcut_show_help",
    category: "Help",
    matches: (e) => !ctrl(e) && e.key === "?",
    allowInInput: false,
  },
  {
    id: "close-modal",
    chord: "Esc",
    description: "ui.shortcut_close_modal",
    category: "Help",
    matches: (e) => e.key === "Escape",
    allowInInput: true,
  },
];

// A handler answers false when it had nothing to do, letting the key go on.
export type ShortcutHandlers = Partial<Record<string, () => boolean | void>>;

function inEditable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  const tag = target.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || target.isContentEditable;
}

export function dispatchShortcut(
  event: KeyboardEvent,
  handlers: ShortcutHandlers,
  table: readonly Shortcut[] = SHORTCUTS,
): boolean {
  const editable = inEditable(event.target);
  for (const shortcut of table) {
    if (editable && !shortcut.allowInInput) continue;
    const handler = handlers[shortcut.id];
    if (!handler || !shortcut.matches(event)) continue;
    if (handler() === false) continue;
    event.preventDefault();
    event.stopPropagation();
    return true;
  }
  return false;
}
