// The command palette's entries and filter.
import type { RecentThreat } from "../api";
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
  ["dashboard", "Dashboard"],
  ["scan", "Scan"],
  ["investigator", "Investigator"],
  ["system", "System Scan"],
  ["quarantine", "Quarantine"],
  ["alerts", "Alerts"],
  ["network", "Web Protection"],
  ["exclusions", "Exclusions"],
  ["schedule", "Schedule"],
  ["settings", "Settings"],
  ["about", "About"],
];

const ACTION_ENTRIES: [ActionId, string, string?][] = [
  ["quick-scan", "Run quick scan", "Ctrl+Q"],
  ["full-scan", "Run full scan"],
  ["smart-scan", "Run smart scan", "Ctrl+Shift+S"],
  ["system-scan", "Run system scan"],
  ["self-test", "Run self-test"],
  ["open-quarantine", "Open quarantine"],
  ["update-signatures", "Update signatures"],
  ["toggle-realtime", "Toggle real-time protection"],
];

export function paletteEntries(threats: RecentThreat[]): PaletteEntry[] {
  return [
    ...PAGE_ENTRIES.map(([id, label]): PaletteEntry => ({ kind: "page", id, key: `page:${id}`, label })),
    ...ACTION_ENTRIES.map(([id, label, hint]): PaletteEntry => ({
      kind: "action",
      id,
      key: `action:${id}`,
      label,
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
