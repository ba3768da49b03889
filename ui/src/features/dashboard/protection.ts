// The one state of protection the dashboard states, in its hero and its status card alike, from
// what was measured: a running scan, every threat still on disk whichever scan or real-time
// protection found it, the stores and the local API this run could not open or hold, the
// real-time watcher's answer, the signatures (updated, and loaded by the engine), and whether the
// last scan covered its whole scope.
import {
  realtimeActive,
  type DetectionsAnswer,
  type RealtimeStatus,
  type ScanRecord,
  type ScanResult,
  type UpdateMeta,
  type UrlProtectionStatus,
} from "../../api";
import { isPartialScan } from "../../components/ScanResultBox";
import { apiHeldAddress } from "../../lib/localApi";
import type { Loaded } from "./StatusChips";

export type ProtectionState =
  | { kind: "scanning" }
  | { kind: "attention"; outstanding: number }
  // Stores this run could not open: what they would tell is not known.
  | { kind: "stores_closed"; stores: string[] }
  // Another program holds an address of the browser extension's local API.
  | { kind: "api_held"; problem: string }
  // The signature database is there but could not be loaded: the engine knows its built-in test
  // entry alone, so threats the signatures list go unseen.
  | { kind: "signatures_unloaded"; problem: string }
  | { kind: "checking" }
  | { kind: "unknown" }
  | { kind: "realtime_off"; partial: boolean }
  // The watcher runs but watches no folder, as when every configured folder is missing.
  | { kind: "watching_nothing"; partial: boolean; missing: string[] }
  // Real-time protection runs, but the signatures were never updated: only the built-in test
  // entries are known.
  | { kind: "no_signatures"; partial: boolean; missing: string[] }
  // `missing`: configured folders that are not there yet, so not part of what is protected.
  | { kind: "protected"; partial: boolean; missing: string[] };

export interface ProtectionSources {
  scanning: boolean;
  result: ScanResult | null;
  lastScan: ScanRecord | null;
  realtime: Loaded<RealtimeStatus>;
  detections: Loaded<DetectionsAnswer>;
  meta: Loaded<UpdateMeta | null>;
  web: Loaded<UrlProtectionStatus>;
}

export function apiHeldProblem(web: Loaded<UrlProtectionStatus>): string | null {
  if (web.state !== "ok") return null;
  const problem = web.value.local_api?.problem ?? null;
  return apiHeldAddress(problem) !== null ? problem : null;
}

export function protectionState({ scanning, result, lastScan, realtime, detections, meta, web }: ProtectionSources): ProtectionState {
  if (scanning) return { kind: "scanning" };
  if (detections.state === "ok") {
    const { outstanding, stores_closed } = detections.value;
    if (outstanding !== null && outstanding > 0) return { kind: "attention", outstanding };
    const closed = Array.isArray(stores_closed) ? stores_closed : [];
    if (closed.length > 0 || outstanding === null) return { kind: "stores_closed", stores: closed.length > 0 ? closed : ["history"] };
  }
  const held = apiHeldProblem(web);
  if (held !== null) return { kind: "api_held", problem: held };
  const unloaded = detections.state === "ok" ? (detections.value.signatures_unloaded ?? null) : null;
  if (unloaded !== null) return { kind: "signatures_unloaded", problem: unloaded };
  if (detections.state === "pending" || realtime.state === "pending" || meta.state === "pending") return { kind: "checking" };
  if (detections.state === "failed" || realtime.state === "failed" || meta.state === "failed") return { kind: "unknown" };
  const last = result ?? lastScan;
  const partial = last !== null && isPartialScan(last);
  if (!realtime.value.enabled) return { kind: "realtime_off", partial };
  const missing = realtime.value.folders_missing ?? [];
  if (!realtimeActive(realtime.value)) return { kind: "watching_nothing", partial, missing };
  if (meta.value === null) return { kind: "no_signatures", partial, missing };
  return { kind: "protected", partial, missing };
}
