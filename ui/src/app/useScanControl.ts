// The scan this window started: its state from the back end's events, a start that a second
// click in the same tick cannot repeat, its cancel (which says "Cancelling…" until the job ends
// and tells a refusal), the folder picker, and the auto-quarantine that follows a finished scan.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";

import {
  cancelScan as cancelScanCommand,
  errorText,
  openDialog,
  startScan as startScanCommand,
  useEvent,
  type ScanProgress,
} from "../api";
import { throttleLatest } from "../lib/throttle";
import { useAlive } from "../lib/useAlive";
import { autoQuarantine } from "./autoQuarantine";
import { initialScanState, scanReducer, type ScanState } from "./scanState";

export interface ScanControl {
  scan: ScanState;
  // Raised after the auto-quarantine moved files, so no list offers them again.
  quarantineNonce: number;
  startScan: (path: string) => void;
  cancelScan: () => void;
  pickFolderAndScan: () => void;
}

// `resumed`: the state of a scan still running when the window's view was rebuilt.
export function useScanControl(resumed?: ScanState): ScanControl {
  const [scan, dispatch] = useReducer(scanReducer, resumed ?? initialScanState);
  // Set at the moment a start is asked for, so a second click in the same tick starts nothing.
  const scanningNow = useRef(false);
  const alive = useAlive();
  const [quarantineNonce, setQuarantineNonce] = useState(0);

  useEffect(() => {
    scanningNow.current = scan.scanning;
  }, [scan.scanning]);

  // Progress reaches the pages a few times a second at most, whatever the event rate.
  const progressGate = useMemo(
    () => throttleLatest((payload: ScanProgress) => dispatch({ type: "progress", payload })),
    [],
  );
  useEffect(() => () => progressGate.cancel(), [progressGate]);
  useEvent("scan-progress", progressGate.push);
  useEvent("scan-complete", (payload) => {
    progressGate.cancel();
    dispatch({ type: "complete", payload });
    if (Array.isArray(payload.threats) && payload.threats.length > 0) {
      void autoQuarantine(payload.threats).then((moved) => {
        if (moved > 0 && alive()) setQuarantineNonce((n) => n + 1);
      });
    }
  });
  useEvent("scan-error", (payload) => {
    progressGate.cancel();
    dispatch({ type: "error", message: String(payload) });
  });

  const startScan = useCallback(
    (path: string) => {
      if (scanningNow.current) return;
      scanningNow.current = true;
      dispatch({ type: "start" });
      startScanCommand(path).then(
        (id) => {
          if (alive()) dispatch({ type: "started", id });
        },
        (error: unknown) => {
          if (!alive()) return;
          scanningNow.current = false;
          dispatch({ type: "start-failed", error: errorText(error) });
        },
      );
    },
    [alive],
  );

  const cancelScan = useCallback(() => {
    dispatch({ type: "cancel" });
    cancelScanCommand().then(
      () => undefined,
      (error: unknown) => {
        if (alive()) dispatch({ type: "cancel-failed", error: errorText(error) });
      },
    );
  }, [alive]);

  const pickFolderAndScan = useCallback(() => {
    openDialog({ directory: true, multiple: false }).then(
      (path) => {
        if (path !== null && alive()) startScan(path);
      },
      (error: unknown) => console.error("[korvanel] folder dialog failed:", error),
    );
  }, [startScan, alive]);

  return { scan, quarantineNonce, startScan, cancelScan, pickFolderAndScan };
}
