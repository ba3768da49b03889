// Toasts for finished long-running commands. The variant follows what the answer says, not the
// mere fact that an answer came: an update that ended in "Error" or "Skipped", or a self-test that
// failed or missed EICAR, is never shown as a success.
import { errorText, runSelfTestNow, type SelfTestReport, type UpdateOutcome } from "../api";
import { toast } from "./toast";

export function announceUpdate(outcome: UpdateOutcome): void {
  const detail = outcome.message ? ` — ${outcome.message}` : "";
  switch (outcome.status) {
    case "Updated":
      toast.success(`Signatures updated${detail}`);
      break;
    case "UpToDate":
      toast.success(`Signatures up to date${detail}`);
      break;
    case "Skipped":
      toast.warning(`Signature update skipped${detail}`);
      break;
    default:
      toast.error(`Update failed: ${outcome.message || outcome.status}`);
  }
}

// A run whose engine did not fail and that caught EICAR is verified; anything else is incomplete.
export function announceSelfTest(report: SelfTestReport): void {
  const counts = `${report.tests_passed}/${report.tests_total}`;
  if (report.eicar_detected && report.engine_status !== "FAIL") {
    toast.success(`Engine verified · ${counts} tests passed`);
  } else {
    toast.warning(`Verification incomplete · ${counts}`);
  }
}

// Runs the self-test and shows its toast: resolves with the report, or null after the failure
// toast that starts with `failurePrefix`.
export async function selfTestWithToast(failurePrefix: string): Promise<SelfTestReport | null> {
  try {
    const report = await runSelfTestNow();
    announceSelfTest(report);
    return report;
  } catch (error) {
    toast.error(`${failurePrefix}${errorText(error)}`);
    return null;
  }
}
