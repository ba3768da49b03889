// The one state of protection the dashboard states, in its hero and its status card alike, from
// what was measured: a running scan, threats of the last scan still waiting for the user, the
// real-time watcher's answer, and whether the last scan covered its whole scope.
import { realtimeActive, type RealtimeStatus, type ScanRecord, type ScanResult } from "../../api";
import { isPartialScan } from "../../components/ScanResultBox";
import type { Loaded } from "./StatusChips";

export type ProtectionState =
  | { kind: "scanning" }
  | { kind: "attention"; outstanding: number }
  | { kind: "checking" }
  | { kind: "unknown" }
  | { kind: "realtime_off"; partial: boolean }
  // The watcher runs but watches no folder, as when every configured folder is missing.
  | { kind: "watching_nothing"; partial: boolean; missing: string[] }
  // `missing`: configured folders that are not there yet, so not part of what is protected.
  | { kind: "protected"; partial: boolean; missing: string[] };

export interface ProtectionSources {
  scanning: boolean;
  result: ScanResult | null;
  lastScan: ScanRecord | null;
  realtime: Loaded<RealtimeStatus>;
  // Original paths the quarantine holds or deleted.
  dealtWith: ReadonlySet<string>;
}

function storedPaths(threatsJson: string): string[] {
  try {
    const list: unknown = JSON.parse(threatsJson);
    if (!Array.isArray(list)) return [];
    return list.map((t: unknown) => (typeof t === "object" && t !== null && "path" in t ? String(t.path) : ""));
  } catch {
    return [];
  }
}

// The paths of the last scan's threats: the held result's, else the newest stored scan's. A row
// that counts threats but whose list does not read keeps its count, each an unknown path.
function lastThreatPaths(result: ScanResult | null, lastScan: ScanRecord | null): string[] {
  if (result) return result.threats.map((t) => t.path);
  if (!lastScan) return [];
  const paths = storedPaths(lastScan.threats_json);
  const missing = Math.max(0, lastScan.threats_found - paths.length);
  return [...paths, ...Array<string>(missing).fill("")];
}

export function protectionState({ scanning, result, lastScan, realtime, dealtWith }: ProtectionSources): ProtectionState {
  if (scanning) return { kind: "scanning" };
  const outstanding = lastThreatPaths(result, lastScan).filter((path) => path === "" || !dealtWith.has(path)).length;
  if (outstanding > 0) return { kind: "attention", outstanding };
  if (realtime.state === "pending") return { kind: "checking" };
  if (realtime.state === "failed") return { kind: "unknown" };
  const last = result ?? lastScan;
  const partial = last !== null && isPartialScan(last);
  if (!realtime.value.enabled) return { kind: "realtime_off", partial };
  const missing = realtime.value.folders_missing ?? [];
  return realtimeActive(realtime.value) ? { kind: "protected", partial, missing } : { kind: "watching_nothing", partial, missing };
}
