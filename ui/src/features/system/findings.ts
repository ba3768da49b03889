// Ordering and grouping of the system scan's findings, and the process ids the back end will
// let the user end. Pure functions, so the page and its tests share them.
import type { Alert, PersistenceEntry, ProcessFinding } from "../../api";

export type Finding =
  | { kind: "persistence"; data: PersistenceEntry }
  | { kind: "process"; data: ProcessFinding };

export type Tier = "critical" | "high" | "medium" | "low";
export const TIERS: readonly Tier[] = ["critical", "high", "medium", "low"];

export function tierOf(severity: string): Tier {
  const s = severity.toLowerCase();
  return s === "critical" || s === "high" || s === "medium" ? s : "low";
}

const RANK: Record<Tier, number> = { critical: 4, high: 3, medium: 2, low: 1 };

// Persistence findings first, then processes; the sort is stable, so equal severity and score
// keep that order.
export function orderFindings(persistence: PersistenceEntry[], processes: ProcessFinding[]): Finding[] {
  const all: Finding[] = [
    ...persistence.map((data) => ({ kind: "persistence" as const, data })),
    ...processes.map((data) => ({ kind: "process" as const, data })),
  ];
  return all.sort(
    (a, b) =>
      RANK[tierOf(b.data.severity)] - RANK[tierOf(a.data.severity)] || b.data.risk_score - a.data.risk_score,
  );
}

export function groupFindings(findings: Finding[]): { tier: Tier; findings: Finding[] }[] {
  return TIERS.map((tier) => ({ tier, findings: findings.filter((f) => tierOf(f.data.severity) === tier) })).filter(
    (group) => group.findings.length > 0,
  );
}

export function findingPath(finding: Finding): string | null {
  const path = finding.kind === "process" ? finding.data.exe_path : finding.data.target_path;
  return path && path.length > 0 ? path : null;
}

// What a quarantine of the finding's file may move: a persistence target only with the content its
// scan judged (its digest), so another file put under the name meanwhile is left alone; none when
// the scan could not hash it. A process's file is quarantined as it is now.
export function quarantineHash(finding: Finding): string | null {
  if (finding.kind === "process") return "";
  const digest = finding.data.target_sha256;
  return digest && digest.length > 0 ? digest : null;
}

// The back end ends only a process that a ransomware alert named in the last two minutes; the
// alert's metadata carries that pid.
export const KILL_WINDOW_MS = 120_000;

export function killablePids(alerts: Alert[], nowMs: number): Set<number> {
  const pids = new Set<number>();
  for (const alert of alerts) {
    if (alert.kind !== "ransomware" || nowMs - alert.occurred_at > KILL_WINDOW_MS || !alert.metadata_json) continue;
    try {
      const pid = (JSON.parse(alert.metadata_json) as { pid?: unknown }).pid;
      if (typeof pid === "number" && Number.isInteger(pid) && pid > 0) pids.add(pid);
    } catch {
      // Unreadable metadata names no process.
    }
  }
  return pids;
}

// The label a person reads for a persistence source; the identifier itself stays what the back end
// sends and stores. A source this page has no words for shows as sent.
export function sourceLabelKey(source: string): string {
  return `system_scan.source_labels.${source}`;
}
