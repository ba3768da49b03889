// The engine self-test as the hero and the quick actions run it: the toast follows the report,
// so a run that missed EICAR or failed the engine never reads as a success.
import { errorText, runSelfTestNow, type SelfTestReport } from "../../api";
import { toast } from "../../components/toast";
import i18n from "../../i18n";

export function announceSelfTest(report: SelfTestReport): void {
  const figures = `${report.tests_passed}/${report.tests_total}`;
  if (report.eicar_detected && report.engine_status !== "FAIL") {
    toast.success(i18n.t("ui.toast_engine_verified", { counts: figures }));
  } else {
    toast.warning(i18n.t("ui.toast_verification_incomplete", { counts: figures }));
  }
}

// Resolves with the report, or null after the failure toast, whose text is the translation key
// given.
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
