// Figures the dashboard writes: the countdown to the next scheduled run (written as every other
// time is) and the geometry of the seven-day chart.
import type { TimelineDay } from "../../api";

export { countdown } from "../../lib/time";

export const CHART = { width: 220, height: 80, baseline: 66, barMax: 60, inner: 212, gap: 4, left: 4 };

export interface TimelineBar {
  x: number;
  width: number;
  // 0 when the day had no scans (no bar is drawn).
  scanHeight: number;
  // 0 when the day had no threats. The threat bar stands inside the scan bar, narrower and
  // centred, so the scans stay visible beside it even when it is as tall as they are.
  threatHeight: number;
  threatX: number;
  threatWidth: number;
}

export function timelineBars(days: readonly TimelineDay[]): TimelineBar[] {
  const n = days.length;
  if (n === 0) return [];
  const width = (CHART.inner - CHART.gap * (n - 1)) / n;
  const max = Math.max(1, ...days.map((d) => d.scan_count));
  return days.map((day, i) => {
    const scanHeight = day.scan_count > 0 ? Math.max(1, (day.scan_count / max) * CHART.barMax) : 0;
    let threatHeight = 0;
    if (day.threats_found > 0 && scanHeight > 0) {
      // More threats than scans (several threats in one scan) still fill at most the scan bar.
      const ratio = Math.min(1, day.threats_found / day.scan_count);
      threatHeight = Math.min(scanHeight, Math.max(2, ratio * scanHeight));
    }
    const x = CHART.left + i * (width + CHART.gap);
    const threatWidth = width / 2;
    return { x, width, scanHeight, threatHeight, threatX: x + (width - threatWidth) / 2, threatWidth };
  });
}

// The date's own day, taken at local noon so no time zone moves it to a neighbour.
export function dayAtNoon(date: string): Date {
  const [y, m, d] = date.split("-").map(Number);
  return new Date(y ?? 1970, (m ?? 1) - 1, d ?? 1, 12);
}

