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

// "mm:ss"; minutes may grow past 99.
export function minutesSeconds(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000) || 0);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(Math.floor(s / 60))}:${pad(s % 60)}`;
}

export function percent(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.round((done / total) * 100));
}

export function etaMs(done: number, total: number, elapsedMs: number): number | null {
  if (!(done > 0) || !(total > done)) return null;
  return ((total - done) * elapsedMs) / done;
}

export function tailOfPath(path: string): string {
  return path.length > 60 ? `...${path.slice(-57)}` : path;
}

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
