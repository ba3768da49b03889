// Figures the scan page writes: durations and the progress card's clock.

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
