import { useTranslation } from "react-i18next";

import { ageText, dateTimeText, type AgeSteps } from "../lib/time";

// "just now", "5 min ago", "3 h ago", "2 d ago", then the local date (lib/time's ageText).
export function useRelativeAge() {
  const { t } = useTranslation();
  return (unixSeconds: number, nowMs: number = Date.now(), steps?: AgeSteps): string => ageText(t, unixSeconds, nowMs, steps);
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
