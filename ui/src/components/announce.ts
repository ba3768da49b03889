// Toasts for finished long-running commands. The variant follows what the answer says, not the
// mere fact that an answer came: an update that ended in "Error" or "Skipped", or a self-test that
// failed or missed EICAR, is never shown as a success.
import { errorText, runSelfTestNow, type SelfTestReport, type UpdateOutcome } from "../api";
import i18n from "../i18n";
import { toast } from "./toast";

export function announceUpdate(outcome: UpdateOutcome): void {
  const detail = outcome.message ? ` — ${outcome.message}` : "";
  switch (outcome.status) {
    case "Updated":
      toast.success(i18n.t("ui.toast_updated", { detail }));
      break;
    case "UpToDate":
      toast.success(i18n.t("ui.toast_up_to_date", { detail }));
      break;
    case "Skipped":
      toast.warning(i18n.t("ui.toast_update_skipped", { detail }));
      break;
    default:
      toast.error(i18n.t("ui.toast_update_failed", { message: outcome.message || outcome.status }));
  }
}

// A run whose engine did not fail and that caught EICAR is verified; anything else is incomplete.
export function announceSelfTest(report: SelfTestReport): void {
  const counts = `${report.tests_passed}/${report.tests_total}`;
  if (report.eicar_detected && report.engine_status !== "FAIL") {
    toast.success(i18n.t("ui.toast_engine_verified", { counts }));
  } else {
    toast.warning(i18n.t("ui.toast_verification_incomplete", { counts }));
  }
}

// Runs the self-test and shows its toast: resolves with the report, or null after the failure
// toast, whose text is the translation key given.
export async function selfTestWithToast(failureKey: string): Promise<SelfTestReport | null> {
  try {
    const report = await runSelfTestNow();
    announceSelfTest(report);
    return report;
  } catch (error) {
    toast.error(i18n.t(failureKey, { message: errorText(error) }));
    return null;
  }
}
