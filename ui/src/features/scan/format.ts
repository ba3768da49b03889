// Figures the scan page writes: ages of stored scans, durations, and the progress card's clock.

// Whole seconds, minutes, hours, then days; a finish time ahead of the clock reads "just now".
export type ScanAge = { unit: "now" | "s" | "min" | "h" | "d"; n: number };

export function scanAge(finishedMs: number, nowMs: number = Date.now()): ScanAge {
  const diff = nowMs - finishedMs;
  if (!(diff >= 0)) return { unit: "now", n: 0 };
  const s = Math.floor(diff / 1000);
  if (s < 60) return { unit: "s", n: s };
  const m = Math.floor(s / 60);
  if (m < 60) return { unit: "min", n: m };
  const h = Math.floor(m / 60);
  if (h < 24) return { unit: "h", n: h };
  return { unit: "d", n: Math.floor(h / 24) };
}

export { duration } from "../../lib/time";

export { etaMs, minutesSeconds, percent, tailOfPath } from "../../lib/progress";

export interface StoredThreat {
  signature_name: string;
  severity: string;
  path: string;
  hash: string;
}

// A stored threat list that is not a JSON list (or holds things that are not records) counts
// as no threats.
export function parseThreats(json: string | null | undefined): StoredThreat[] {
  try {
    const value: unknown = JSON.parse(json ?? "");
    if (!Array.isArray(value)) return [];
    return value
      .filter((v): v is Record<string, unknown> => typeof v === "object" && v !== null)
      .map((v) => ({
        signature_name: String(v.signature_name ?? ""),
        severity: String(v.severity ?? ""),
        path: String(v.path ?? ""),
        hash: String(v.hash ?? ""),
      }));
  } catch {
    return [];
  }
}
