// Clock arithmetic shared by the pages, and the one way every page writes an age. Ages are never
// negative: a timestamp a little ahead of the clock reads as "just now", one further ahead (the
// clock moved back after it was taken) is said to be dated later than now, with its date.
import type { TFunction } from "i18next";

import i18n, { formatDecimal, formatNumber, localeFor } from "../i18n";

export type AgeUnit = "future" | "now" | "s" | "m" | "h" | "d" | "date";

// How far ahead of the clock a time may be and still read "just now": two clocks a moment apart.
export const FUTURE_SLACK_SECONDS = 60;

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
  if (elapsedSeconds < -FUTURE_SLACK_SECONDS) return { unit: "future", n: 0 };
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

// Dates, clocks and counts follow the window's language, not the desktop's locale. The clock has
// 24 hours in both languages, as the schedule's time field does, so a time set there reads the
// same wherever it is shown.
function locale(): string {
  return localeFor(i18n.language ?? "en");
}

function clock(): Intl.DateTimeFormatOptions {
  return { hourCycle: "h23" };
}

export function dateText(when: Date, options: Intl.DateTimeFormatOptions = {}): string {
  return when.toLocaleDateString(locale(), options);
}

// The one form a date with its clock takes in each language ("Dec 18, 2026, 15:00",
// "18 dic 2026, 15:00"), on every page.
const DATE_TIME: Intl.DateTimeFormatOptions = { dateStyle: "medium", timeStyle: "short" };

export function dateTimeText(when: Date): string {
  return when.toLocaleString(locale(), { ...DATE_TIME, ...clock() });
}

export function timeText(when: Date): string {
  return when.toLocaleTimeString(locale(), clock());
}

// A date alone, in the date-with-clock form's words ("Dec 18, 2026", "18 dic 2026").
export const DATE: Intl.DateTimeFormatOptions = { dateStyle: "medium" };

export function localDate(unixSeconds: number): string {
  return dateText(new Date(unixSeconds * 1000), DATE);
}

export function localDateTime(unixSeconds: number): string {
  return dateTimeText(new Date(unixSeconds * 1000));
}

// The same form, where a card once wanted a shorter one: two forms in one language read as two kinds of date.
export function shortDateTime(unixSeconds: number): string {
  return localDateTime(unixSeconds);
}

// How long a scan or an analysis took, written one way on every page: "999 ms", "2.5 s",
// "1 min 1 s", "2 h 0 min", rounded to the last figure shown, with the window's decimal mark and
// digit grouping.
export function duration(ms: number, language: string = i18n.language ?? "en"): string {
  const d = Math.max(0, Math.floor(ms || 0));
  if (d < 1000) return `${formatNumber(d, language)} ms`;
  const tenths = Math.round(d / 100);
  if (tenths < 600) return `${formatDecimal(tenths / 10, 1, language)} s`;
  const s = Math.round(d / 1000);
  if (s < 3_600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  return `${formatNumber(Math.floor(s / 3_600), language)} h ${Math.floor(s / 60) % 60} min`;
}

// A time still to come in the same words: "42 s", "5 min", "3 h 7 min", "1 d 1 h"; a zero
// remainder is left out, and a time already due reads "now".
export function countdown(seconds: number): string {
  const s = Math.floor(seconds);
  if (!(s > 0)) return "now";
  if (s < 60) return `${s} s`;
  if (s < 3_600) return `${Math.floor(s / 60)} min`;
  if (s < 86_400) {
    const minutes = Math.floor((s % 3_600) / 60);
    return `${Math.floor(s / 3_600)} h${minutes ? ` ${minutes} min` : ""}`;
  }
  const hours = Math.floor((s % 86_400) / 3_600);
  return `${formatNumber(Math.floor(s / 86_400))} d${hours ? ` ${hours} h` : ""}`;
}

// A scan's running time: the same form as every other duration.
export const elapsed = (ms: number): string => duration(ms);

// A count with the digit grouping of the window's language.
export function localCount(n: number): string {
  return formatNumber(n);
}

// The age of a Unix-seconds timestamp in the window's words: "just now", "21 s ago", "3 min ago",
// "3 h ago", "2 d ago", then its date; the same on every page.
export function ageText(t: TFunction, unixSeconds: number, nowMs: number = Date.now(), steps?: AgeSteps): string {
  const age = ageOfUnix(unixSeconds, nowMs, steps);
  switch (age.unit) {
    case "future":
      return t("common.dated_later", { date: localDateTime(unixSeconds) });
    case "now":
      return t("common.just_now");
    case "s":
      return t("common.seconds_ago", { n: age.n });
    case "m":
      return t("common.minutes_ago", { n: age.n });
    case "h":
      return t("common.hours_ago", { n: age.n });
    case "d":
      return t("common.days_ago", { n: formatNumber(age.n) });
    default:
      return localDate(unixSeconds);
  }
}
