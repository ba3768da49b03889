// Scans someone started and the files found in the last seven days, drawn as bars on one axis in
// a small SVG.
// Detections count files as every page does: a file found by several scans, or by a scan and by
// real-time protection, is one file found, once a day in the bars and once in the week's total
// (`filesFound`, from the list of detections; the days' sum while it is not known).
import { useState } from "react";
import { useTranslation } from "react-i18next";

import type { TimelineDay } from "../../api";
import { formatNumber } from "../../i18n";
import { dateText } from "../../lib/time";
import { CHART, dayAtNoon, timelineAxis, timelineBars } from "./format";

const TOOLTIP_WIDTH = 110;

export function ScanTimelineChart({ timeline, filesFound = null }: { timeline: TimelineDay[] | null; filesFound?: number | null }) {
  const { t } = useTranslation();
  const [hover, setHover] = useState<number | null>(null);
  const heading = <h2 className="text-sm font-semibold text-zinc-200">{t("dashboard.last_7_days")}</h2>;

  if (timeline === null) {
    return (
      <section className="rounded-xl border border-zinc-800 bg-vrell-900/50 p-4">
        {heading}
        <div className="mt-3 rounded-lg border border-zinc-800 px-3 py-6 text-center text-xs text-zinc-500">
          {t("dashboard.loading_timeline")}
        </div>
      </section>
    );
  }

  const scans = timeline.reduce((sum, d) => sum + d.scan_count, 0);
  const threats = filesFound ?? timeline.reduce((sum, d) => sum + d.threats_found, 0);
  const bars = timelineBars(timeline);
  const axis = timelineAxis(timeline);
  const shown = hover !== null ? timeline[hover] : undefined;
  const shownBar = hover !== null ? bars[hover] : undefined;

  return (
    <section className="rounded-xl border border-zinc-800 bg-vrell-900/50 p-4">
      <div className="flex flex-wrap items-baseline justify-between gap-2">
        {heading}
        <span className="text-xs text-zinc-400">
          <span>{t(scans === 1 ? "dashboard.scans_count" : "dashboard.scans_count_plural", { count: scans })}</span> ·{" "}
          <span className={threats > 0 ? "text-red-400" : "text-emerald-400"}>
            {t("protection_state.chart_detections", { count: threats, n: formatNumber(threats) })}
          </span>
        </span>
      </div>
      <div className="mt-3 flex flex-wrap items-end gap-4">
        <div className="relative" style={{ width: CHART.width, height: CHART.height }} onMouseLeave={() => setHover(null)}>
          <svg width={CHART.width} height={CHART.height} viewBox={`0 0 ${CHART.width} ${CHART.height}`} role="img" aria-label={t("ui.chart_label")}>
            {/* The one axis both series are drawn on: its top figure and 0. */}
            <line x1={CHART.left} x2={CHART.width} y1={CHART.baseline + 0.5} y2={CHART.baseline + 0.5} className="stroke-zinc-700" strokeWidth={1} />
            <line x1={CHART.left} x2={CHART.width} y1={CHART.baseline - CHART.barMax + 0.5} y2={CHART.baseline - CHART.barMax + 0.5} className="stroke-zinc-800" strokeWidth={1} strokeDasharray="2 3" />
            <text x={CHART.left - 4} y={CHART.baseline - CHART.barMax + 4} textAnchor="end" fontSize={12} className="fill-zinc-400" data-axis="top">
              {formatNumber(axis)}
            </text>
            <text x={CHART.left - 4} y={CHART.baseline + 4} textAnchor="end" fontSize={12} className="fill-zinc-400" data-axis="zero">
              {formatNumber(0)}
            </text>
            {bars.map((bar, i) => {
              const day = timeline[i]!;
              return (
                <g key={day.date} data-date={day.date} onMouseEnter={() => setHover(i)}>
                  <rect x={bar.x} y={0} width={bar.width} height={CHART.height} fill="transparent" />
                  {bar.scanHeight > 0 && (
                    <rect
                      data-bar="scans"
                      x={bar.x}
                      y={CHART.baseline - bar.scanHeight}
                      width={bar.scanWidth}
                      height={bar.scanHeight}
                      rx={1.5}
                      className="fill-cyan-400"
                      fillOpacity={0.85}
                    />
                  )}
                  {bar.threatHeight > 0 && (
                    <rect
                      data-bar="threats"
                      x={bar.threatX}
                      y={CHART.baseline - bar.threatHeight}
                      width={bar.threatWidth}
                      height={bar.threatHeight}
                      className="fill-red-500"
                    />
                  )}
                  <text x={bar.x + bar.width / 2} y={CHART.height - 4} textAnchor="middle" fontSize={12} className="fill-zinc-400">
                    {dateText(dayAtNoon(day.date), { weekday: "short" })}
                  </text>
                </g>
              );
            })}
          </svg>
          {shown && shownBar && (
            <div
              role="tooltip"
              className="pointer-events-none absolute z-10 rounded-md border border-zinc-700 bg-vrell-950 px-2 py-1 text-xs whitespace-nowrap text-zinc-200 shadow-lg"
              style={{
                left: Math.min(shownBar.x, CHART.width - TOOLTIP_WIDTH),
                top: Math.max(8, CHART.baseline - Math.max(shownBar.scanHeight, shownBar.threatHeight) - 40),
              }}
            >
              <div className="font-medium">
                {dateText(dayAtNoon(shown.date), { month: "short", day: "numeric" })}
              </div>
              <div>
                {t("ui.chart_scans", { count: shown.scan_count })},{" "}
                <span className={shown.threats_found > 0 ? "text-red-400" : "text-emerald-400"}>
                  {t("protection_state.chart_detections", { count: shown.threats_found, n: formatNumber(shown.threats_found) })}
                </span>
              </div>
              {shown.files_scanned > 0 && <div>{t("ui.chart_files", { n: formatNumber(shown.files_scanned) })}</div>}
            </div>
          )}
        </div>
        <div className="flex gap-3 text-xs text-zinc-400">
          <span className="flex items-center gap-1">
            <span aria-hidden="true" className="h-2 w-2 bg-cyan-400" />
            {t("dashboard.scans_legend")}
          </span>
          <span className="flex items-center gap-1">
            <span aria-hidden="true" className="h-2 w-2 bg-red-500" />
            {t("protection_state.chart_legend_detections")}
          </span>
        </div>
      </div>
    </section>
  );
}
