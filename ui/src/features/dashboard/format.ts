// Figures the dashboard writes: the countdown to the next scheduled run (written as every other
// time is) and the geometry of the seven-day chart.
import type { TimelineDay } from "../../api";

export { countdown } from "../../lib/time";

// `left` leaves room for the axis's figures.
export const CHART = { width: 260, height: 96, baseline: 76, barMax: 62, inner: 232, gap: 4, left: 24 };

export interface TimelineBar {
  x: number;
  width: number;
  // 0 when the day had no scans, or no files found (no bar is drawn).
  scanHeight: number;
  scanWidth: number;
  threatHeight: number;
  threatX: number;
  threatWidth: number;
}

// Both series stand on one axis, side by side in each day's slot, so a day's files found and its
// scans compare at a glance and a day with detections but no scan (real-time protection's) still
// shows them. `max` is the axis's top figure.
export function timelineAxis(days: readonly TimelineDay[]): number {
  return Math.max(1, ...days.map((d) => d.scan_count), ...days.map((d) => d.threats_found));
}

export function timelineBars(days: readonly TimelineDay[]): TimelineBar[] {
  const n = days.length;
  if (n === 0) return [];
  const width = (CHART.inner - CHART.gap * (n - 1)) / n;
  const max = timelineAxis(days);
  const height = (value: number) => (value > 0 ? Math.max(2, (value / max) * CHART.barMax) : 0);
  const half = (width - 1) / 2;
  return days.map((day, i) => {
    const x = CHART.left + i * (width + CHART.gap);
    return {
      x,
      width,
      scanHeight: height(day.scan_count),
      scanWidth: half,
      threatHeight: height(day.threats_found),
      threatX: x + half + 1,
      threatWidth: half,
    };
  });
}

// The date's own day, taken at local noon so no time zone moves it to a neighbour.
export function dayAtNoon(date: string): Date {
  const [y, m, d] = date.split("-").map(Number);
  return new Date(y ?? 1970, (m ?? 1) - 1, d ?? 1, 12);
}

