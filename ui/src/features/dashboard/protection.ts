// The one state of protection the dashboard states, in its hero and its status card alike, from
// what was measured: a running scan, every threat still on disk whichever scan or real-time
// protection found it, the stores and the local API this run could not open or hold, the
// real-time watcher's answer, the signatures (updated, and loaded by the engine), and the last scan
// someone started: green needs one that finished (a real-time detection is no scan of what is on
// disk).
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
import { leftOutCount, type LeftOutCounts } from "../../lib/leftOut";
import { apiHeldAddress } from "../../lib/localApi";
import type { Loaded } from "./StatusChips";

export type ProtectionState =
  | { kind: "scanning" }
  | { kind: "attention"; outstanding: number }
  // Stores this run could not open: what they would tell is not known.
  | { kind: "stores_closed"; stores: string[] }
  // Another program holds an address of the browser extension's local API.
  | { kind: "api_held"; problem: string }
  // The copy of Korvanel that ran before still holds that address on its way out.
  | { kind: "api_closing" }
  // The signature database is there but could not be loaded: the engine knows its built-in test
  // entry alone, so threats the signatures list go unseen.
  | { kind: "signatures_unloaded"; problem: string }
  | { kind: "checking" }
  | { kind: "unknown" }
  // `partial`: the last scan did not cover all it was given; `unfinished`: because it was stopped.
  | { kind: "realtime_off"; partial: boolean; unfinished: boolean }
  // The watcher runs but watches no folder, as when every configured folder is missing.
  | { kind: "watching_nothing"; partial: boolean; missing: string[] }
  // Real-time protection runs, but the signatures were never updated: only the built-in test
  // entries are known.
  | { kind: "no_signatures"; partial: boolean; missing: string[] }
  // Everything else holds, but no scan was ever run, or the last one was stopped: what is already
  // on disk is not known.
  | { kind: "no_scan"; missing: string[] }
  | { kind: "scan_unfinished"; missing: string[] }
  // Everything else holds, but the last scan left files (`leftOut`) or folders out: they were
  // not checked, so this is no all-clear.
  | { kind: "scan_partial"; leftOut: number; missing: string[] }
  // Everything else holds, but the watcher lost changes in `folders` and is looking them through
  // again: until it is done, what changed there meanwhile is not known to be checked.
  | { kind: "catching_up"; folders: string[] }
  // `missing`: configured folders that are not there yet, so not part of what is protected.
  | { kind: "protected"; missing: string[] };

// The last scan someone started: none, stopped before it covered its scope, finished with parts
// it could not read, or finished whole.
export type ScanStanding = "none" | "unfinished" | "partial" | "complete";

export type StandingSource = Pick<ScanResult, "cancelled" | "folders_unreadable"> & LeftOutCounts;

export function scanStanding(last: StandingSource | null): ScanStanding {
  if (last === null) return "none";
  if (last.cancelled === true) return "unfinished";
  return isPartialScan(last) ? "partial" : "complete";
}

export interface ProtectionSources {
  scanning: boolean;
  result: ScanResult | null;
  // The newest row of a scan someone started (never a real-time detection's row).
  lastScan: Loaded<ScanRecord | null>;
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
  if (web.state === "ok" && web.value.local_api?.previous_copy_closing === true) return { kind: "api_closing" };
  const held = apiHeldProblem(web);
  if (held !== null) return { kind: "api_held", problem: held };
  const unloaded = detections.state === "ok" ? (detections.value.signatures_unloaded ?? null) : null;
  if (unloaded !== null) return { kind: "signatures_unloaded", problem: unloaded };
  if (detections.state === "pending" || realtime.state === "pending" || meta.state === "pending") return { kind: "checking" };
  if (detections.state === "failed" || realtime.state === "failed" || meta.state === "failed") return { kind: "unknown" };
  if (result === null && lastScan.state === "pending") return { kind: "checking" };
  if (result === null && lastScan.state === "failed") return { kind: "unknown" };
  const last = result ?? (lastScan.state === "ok" ? lastScan.value : null);
  const standing = scanStanding(last);
  const partial = standing === "unfinished" || standing === "partial";
  if (!realtime.value.enabled) return { kind: "realtime_off", partial, unfinished: standing === "unfinished" };
  const missing = realtime.value.folders_missing ?? [];
  if (!realtimeActive(realtime.value)) return { kind: "watching_nothing", partial, missing };
  if (meta.value === null) return { kind: "no_signatures", partial, missing };
  if (standing === "none") return { kind: "no_scan", missing };
  if (standing === "unfinished") return { kind: "scan_unfinished", missing };
  if (standing === "partial") return { kind: "scan_partial", leftOut: last ? leftOutCount(last) : 0, missing };
  // Either watcher's: the ransomware watcher catching up on a folder has not seen its changes yet.
  const catchingUp = [...new Set([...(realtime.value.folders_catching_up ?? []), ...(realtime.value.protected_folders_catching_up ?? [])])];
  if (catchingUp.length > 0) return { kind: "catching_up", folders: catchingUp };
  return { kind: "protected", missing };
}
