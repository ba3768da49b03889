// The command palette's entries and filter.
import type { RecentThreat } from "../api";
import i18n from "../i18n";
import type { PageId } from "../lib/pageProps";

export type PaletteEntry =
  | { kind: "page"; id: PageId; key: string; label: string; hint?: string }
  | { kind: "action"; id: ActionId; key: string; label: string; hint?: string }
  | { kind: "threat"; id: string; key: string; label: string; hint: string; threat: RecentThreat };

export type ActionId =
  | "quick-scan"
  | "full-scan"
  | "smart-scan"
  | "system-scan"
  | "self-test"
  | "open-quarantine"
  | "update-signatures"
  | "toggle-realtime";

// Every page of the sidebar can be reached from here.
const PAGE_ENTRIES: [PageId, string][] = [
  ["dashboard", "nav.dashboard"],
  ["scan", "nav.scan"],
  ["investigator", "nav.investigator"],
  ["system", "nav.system_scan"],
  ["quarantine", "nav.quarantine"],
  ["alerts", "nav.alerts"],
  ["network", "nav.web_protection"],
  ["exclusions", "nav.exclusions"],
  ["schedule", "nav.schedule"],
  ["settings", "nav.settings"],
  ["about", "nav.about"],
];

const ACTION_ENTRIES: [ActionId, string, string?][] = [
  ["quick-scan", "ui.action_quick_scan", "Ctrl+Shift+R"],
  ["full-scan", "ui.action_full_scan"],
  ["smart-scan", "ui.action_smart_scan", "Ctrl+Shift+S"],
  ["system-scan", "ui.action_system_scan"],
  ["self-test", "ui.action_self_test"],
  ["open-quarantine", "ui.action_open_quarantine"],
  ["update-signatures", "ui.action_update_signatures"],
  ["toggle-realtime", "ui.action_toggle_realtime"],
];

export function paletteEntries(threats: RecentThreat[]): PaletteEntry[] {
  return [
    ...PAGE_ENTRIES.map(([id, label]): PaletteEntry => ({ kind: "page", id, key: `page:${id}`, label: i18n.t(label) })),
    ...ACTION_ENTRIES.map(([id, label, hint]): PaletteEntry => ({
      kind: "action",
      id,
      key: `action:${id}`,
      label: i18n.t(label),
      ...(hint ? { hint } : {}),
    })),
    ...threats.map((threat): PaletteEntry => {
      // One scan can hold the same file content at several paths.
      const id = `${threat.scan_id}-${threat.hash}`;
      return { kind: "threat", id, key: `threat:${id}:${threat.path}`, label: threat.signature_name, hint: threat.path, threat };
    }),
  ];
}

export function filterEntries(entries: PaletteEntry[], query: string): PaletteEntry[] {
  const q = query.toLowerCase();
  if (q === "") return entries;
  return entries.filter((e) => {
    if (e.label.toLowerCase().includes(q)) return true;
    return e.kind !== "action" && !!e.hint && e.hint.toLowerCase().includes(q);
  });
}
