// Clock arithmetic shared by the pages. Ages are never negative: a timestamp from the future (a
// clock that moved back) reads as "just now".

export type AgeUnit = "now" | "s" | "m" | "h" | "d" | "date";

export interface Age {
  unit: AgeUnit;
  n: number;
}

export interface AgeSteps {
  // Below this many seconds the age reads as "now" (0: never; seconds are counted instead).
  nowBelow: number;
  // From this many seconds on, the age is written as a date.
  dateFrom: number;
}

export const DASHBOARD_AGE: AgeSteps = { nowBelow: 60, dateFrom: 604_800 };

export function ageOf(elapsedSeconds: number, steps: AgeSteps = DASHBOARD_AGE): Age {
  const d = Math.max(0, Math.floor(elapsedSeconds));
  if (steps.nowBelow > 0 && d < steps.nowBelow) return { unit: "now", n: 0 };
  if (d < 60) return { unit: "s", n: d };
  if (d < 3_600) return { unit: "m", n: Math.floor(d / 60) };
  if (d < 86_400) return { unit: "h", n: Math.floor(d / 3_600) };
  if (d < steps.dateFrom) return { unit: "d", n: Math.floor(d / 86_400) };
  return { unit: "date", n: 0 };
}

// Age of a Unix-seconds timestamp against a millisecond clock.
export function ageOfUnix(unixSeconds: number, nowMs: number = Date.now(), steps?: AgeSteps): Age {
  return ageOf(nowMs / 1000 - unixSeconds, steps);
}

export function localDate(unixSeconds: number): string {
  return new Date(unixSeconds * 1000).toLocaleDateString();
}

export function localDateTime(unixSeconds: number): string {
  return new Date(unixSeconds * 1000).toLocaleString();
}

// A count with the digit grouping of the webview's own locale.
export function localCount(n: number): string {
  return n.toLocaleString();
}
