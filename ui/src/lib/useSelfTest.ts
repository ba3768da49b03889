// The engine self-test as the about page and the first-run wizard run it: one run at a time,
// its report or the reason it could not run.
import { useCallback, useState } from "react";

import { errorText, runSelfTestNow, type SelfTestReport } from "../api";

export type SelfTestState =
  | { kind: "idle" }
  | { kind: "running" }
  | { kind: "done"; report: SelfTestReport }
  | { kind: "error"; message: string };

export function useSelfTest(): [SelfTestState, () => Promise<void>] {
  const [state, setState] = useState<SelfTestState>({ kind: "idle" });
  const run = useCallback(async () => {
    setState({ kind: "running" });
    try {
      setState({ kind: "done", report: await runSelfTestNow() });
    } catch (e) {
      setState({ kind: "error", message: errorText(e) });
    }
  }, []);
  return [state, run];
}
