// The state of the scan this window started, driven by the back end's scan events. Scan jobs
// name themselves in their events (`scan_id`): only this window's job moves its progress and
// ends it, while any job's end still refreshes history. A job that finishes before start_scan
// has answered is kept aside until the answer says whether it was ours. Another job's result
// (the boot-time, scheduled or tray scan) is never held as this window's: the user did not start
// it, and its history row already shows it.
import type { ScanProgress, ScanResult } from "../api";

export interface ScanState {
  scanning: boolean;
  // The id start_scan answered; null while the answer is pending or no scan is running.
  ownId: number | null;
  progress: ScanProgress | null;
  result: ScanResult | null;
  // Whether the held result is of a scan this window started.
  resultOwn: boolean;
  error: string | null;
  // Cancel was asked for and the job has not ended yet.
  cancelling: boolean;
  // Why the last cancel was refused; cleared by the next cancel or scan.
  cancelError: string | null;
  historyNonce: number;
  early: ScanResult[];
}

export const initialScanState: ScanState = {
  scanning: false,
  ownId: null,
  progress: null,
  result: null,
  resultOwn: false,
  error: null,
  cancelling: false,
  cancelError: null,
  historyNonce: 0,
  early: [],
};

// The state of a page whose window hid while this window's scan `ownId` ran: it runs on, and its
// events reach the new page.
export function resumedScanState(ownId: number, progress: ScanProgress | null): ScanState {
  return { ...initialScanState, scanning: true, ownId, progress };
}

export type ScanAction =
  | { type: "start" }
  | { type: "started"; id: number }
  | { type: "start-failed"; error: string }
  | { type: "progress"; payload: ScanProgress }
  | { type: "complete"; payload: ScanResult }
  | { type: "error"; message: string }
  | { type: "cancel" }
  | { type: "cancel-failed"; error: string };

function finishOwn(state: ScanState, result: ScanResult): ScanState {
  return {
    ...state,
    scanning: false,
    ownId: null,
    progress: null,
    result,
    resultOwn: true,
    cancelling: false,
    cancelError: null,
    early: [],
  };
}

export function scanReducer(state: ScanState, action: ScanAction): ScanState {
  switch (action.type) {
    case "start":
      return {
        ...state,
        scanning: true,
        ownId: null,
        error: null,
        result: null,
        resultOwn: false,
        progress: null,
        cancelling: false,
        cancelError: null,
        early: [],
      };
    case "started": {
      if (!state.scanning) return state;
      const done = state.early.find((r) => r.scan_id === action.id);
      if (done) return finishOwn(state, done);
      return { ...state, ownId: action.id, early: [] };
    }
    case "start-failed":
      return { ...state, scanning: false, ownId: null, error: action.error, early: [] };
    case "progress": {
      const p = action.payload;
      if (state.scanning && state.ownId !== null && p.scan_id !== state.ownId) return state;
      return { ...state, progress: p };
    }
    case "complete": {
      const r = action.payload;
      const counted = { ...state, historyNonce: state.historyNonce + 1 };
      if (state.scanning) {
        const untagged = r.scan_id === undefined;
        if (untagged || (state.ownId !== null && r.scan_id === state.ownId)) {
          return finishOwn(counted, r);
        }
        if (state.ownId === null) return { ...counted, early: [...counted.early, r] };
        return counted;
      }
      return { ...counted, progress: null };
    }
    case "error":
      return {
        ...state,
        error: action.message,
        progress: null,
        scanning: false,
        ownId: null,
        cancelling: false,
      };
    case "cancel":
      if (!state.scanning) return state;
      return { ...state, cancelling: true, cancelError: null };
    case "cancel-failed":
      if (!state.cancelling) return state;
      return { ...state, cancelling: false, cancelError: action.error };
  }
}
