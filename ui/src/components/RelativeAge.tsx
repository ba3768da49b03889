import { useTranslation } from "react-i18next";

import { ageOfUnix, dateTimeText, localDate, type AgeSteps } from "../lib/time";

// "just now", "5m ago", "3h ago", "2d ago", then the local date. Never negative.
export function useRelativeAge() {
  const { t } = useTranslation();
  return (unixSeconds: number, nowMs: number = Date.now(), steps?: AgeSteps): string => {
    const age = ageOfUnix(unixSeconds, nowMs, steps);
    switch (age.unit) {
      case "now":
        return t("common.just_now");
      case "s":
        return t("common.seconds_ago", { n: age.n });
      case "m":
        return t("common.minutes_ago", { n: age.n });
      case "h":
        return t("common.hours_ago", { n: age.n });
      case "d":
        return t("common.days_ago", { n: age.n });
      default:
        return localDate(unixSeconds);
    }
  };
}

export function RelativeAge({ unixSeconds, steps }: { unixSeconds: number; steps?: AgeSteps }) {
  const format = useRelativeAge();
  if (!Number.isFinite(unixSeconds)) return <span>—</span>;
  const at = new Date(unixSeconds * 1000);
  return (
    <time dateTime={at.toISOString()} title={dateTimeText(at)}>
      {format(unixSeconds, Date.now(), steps)}
    </time>
  );
}
