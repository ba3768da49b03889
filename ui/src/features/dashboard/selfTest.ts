// The engine self-test as the hero and the quick actions run it: the toast follows the report,
// so a run that missed EICAR or failed the engine never reads as a success.
import { errorText, runSelfTestNow, type SelfTestReport } from "../../api";
import { toast } from "../../components/toast";

export function announceSelfTest(report: SelfTestReport): void {
  const figures = `${report.tests_passed}/${report.tests_total}`;
  if (report.eicar_detected && report.engine_status !== "FAIL") {
    toast.success(`Engine verified · ${figures} tests passed`);
  } else {
    toast.warning(`Verification incomplete · ${figures}`);
  }
}

// Resolves with the report, or null after the failure toast.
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
