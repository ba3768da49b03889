// Ages of stored scans in the current language.
import { useTranslation } from "react-i18next";

import { scanAge } from "./format";

export function useScanAge() {
  const { t } = useTranslation();
  return (finishedMs: number, nowMs: number = Date.now()): string => {
    const age = scanAge(finishedMs, nowMs);
    switch (age.unit) {
      case "now":
        return t("common.just_now");
      case "s":
        return t("common.seconds_ago", { n: age.n });
      case "min":
        return t("common.minutes_ago_long", { count: age.n, n: age.n });
      case "h":
        return t("common.hours_ago", { n: age.n });
      default:
        return t("common.days_ago", { n: age.n });
    }
  };
}
