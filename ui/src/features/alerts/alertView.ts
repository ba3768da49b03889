// What the alerts page derives from the loaded list: filters, search, pages, ages and metadata.
import type { Alert } from "../../api";

export type AlertFilter = "all" | "unread" | "critical" | "high" | "24h" | "7d";
export const FILTERS: readonly AlertFilter[] = ["all", "unread", "critical", "high", "24h", "7d"];
export const PAGE_SIZE = 50;
export const LOAD_LIMIT = 500;

const DAY_MS = 86_400_000;

// `shown`: the alert's texts as the window shows them (another language than the stored ones), which
// the search reads as well.
export function filterAlerts(
  alerts: readonly Alert[],
  filter: AlertFilter,
  search: string,
  nowMs: number,
  shown: (alert: Alert) => string = () => "",
): Alert[] {
  const needle = search.trim().toLowerCase();
  return alerts.filter((a) => {
    const severity = (a.severity ?? "").toLowerCase();
    if (filter === "critical" && severity !== "critical") return false;
    if (filter === "high" && severity !== "high") return false;
    if (filter === "24h" && nowMs - a.occurred_at > DAY_MS) return false;
    if (filter === "7d" && nowMs - a.occurred_at > 7 * DAY_MS) return false;
    if (!needle) return true;
    return `${a.title} ${a.message} ${a.metadata_json ?? ""} ${shown(a)}`.toLowerCase().includes(needle);
  });
}

export function pageCount(total: number): number {
  return Math.max(1, Math.ceil(total / PAGE_SIZE));
}

export function clampPage(index: number, total: number): number {
  return Math.min(Math.max(0, index), pageCount(total) - 1);
}

export type AlertTone = "critical" | "high" | "medium" | "info" | "other";

export function alertTone(severity: string | null | undefined): AlertTone {
  const s = (severity ?? "").toLowerCase();
  if (s === "critical" || s === "high" || s === "info") return s;
  if (s === "medium" || s === "suspicious") return "medium";
  return "other";
}

export interface MetaChip {
  key: string;
  label: string;
  value: string;
}

// The metadata as a record, or null when it is absent or not a JSON object.
export function parseMetadata(json: string | null): Record<string, unknown> | null {
  if (!json) return null;
  try {
    const value: unknown = JSON.parse(json);
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

// `label`: the chip's name, a translation key.
const CHIP_KEYS: readonly { key: string; label: string; type: "string" | "number" }[] = [
  { key: "path", label: "alert_chips.path", type: "string" },
  { key: "signature_name", label: "alert_chips.signature", type: "string" },
  { key: "process_name", label: "alert_chips.process", type: "string" },
  { key: "pid", label: "alert_chips.pid", type: "number" },
];

export function metadataChips(meta: Record<string, unknown> | null): MetaChip[] {
  if (!meta) return [];
  return CHIP_KEYS.filter(({ key, type }) => typeof meta[key] === type).map(({ key, label }) => ({
    key,
    label,
    value: String(meta[key]),
  }));
}
