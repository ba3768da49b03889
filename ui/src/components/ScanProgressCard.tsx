// The running scan: counts, a bar, the file being read, the clock and a way to stop it. The frame
// owns the cancel: the card says "Cancelling…" from the click until the job ends, and tells a
// refusal instead of dropping it.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import type { ScanProgress } from "../api";
import { formatNumber } from "../i18n";
import { isListing, minutesSeconds, percent, scanEtaMs } from "../lib/progress";
import { formatSize } from "../lib/size";
import { FittedPathText } from "./PathText";

// The scan's running time, ticking every second from the last event's figure: one large file
// can keep the events far apart, and a clock that stands still reads as a scan that hangs.
function useTickingElapsed(elapsedMs: number): number {
  const [anchor, setAnchor] = useState(() => ({ elapsedMs, at: Date.now() }));
  const [, setTick] = useState(0);
  if (anchor.elapsedMs !== elapsedMs) setAnchor({ elapsedMs, at: Date.now() });
  useEffect(() => {
    const timer = setInterval(() => setTick((n) => n + 1), 1_000);
    return () => clearInterval(timer);
  }, []);
  return anchor.elapsedMs + Math.max(0, Date.now() - anchor.at);
}

export interface ScanProgressCardProps {
  progress: ScanProgress;
  cancelling?: boolean;
  cancelError?: string | null;
  onCancel: () => void;
}

export function ScanProgressCard({ progress, cancelling = false, cancelError = null, onCancel }: ScanProgressCardProps) {
  const { t } = useTranslation();
  const listing = isListing(progress);
  const bytes = typeof progress.total_bytes === "number" && progress.total_bytes > 0;
  // The bar follows the bytes when the scan tells them, as the time left does.
  const p = listing ? 0 : bytes ? percent(progress.bytes_scanned ?? 0, progress.total_bytes ?? 0) : percent(progress.files_scanned, progress.total_files);
  const eta = listing ? null : scanEtaMs(progress);
  const elapsedMs = useTickingElapsed(progress.elapsed_ms);
  return (
    <section role="status" aria-label={t("ui.scan_progress_label")} className="rounded-xl border border-cyan-500/25 bg-vrell-900/60 p-4">
      <div className="flex items-baseline justify-between gap-3 text-sm">
        <span className="text-zinc-200">
          {listing
            ? progress.total_files > 0
              ? t("protection_state.listing", { n: formatNumber(progress.total_files) })
              : t("protection_state.listing_started")
            : t("standing.progress_files", {
                current: formatNumber(progress.files_scanned),
                total: formatNumber(progress.total_files),
              })}
        </span>
        {!listing && (
          <span className="font-semibold text-cyan-300" data-testid="scan-percent">
            {t(bytes ? "standing.percent_bytes" : "standing.percent_files", { p })}
          </span>
        )}
      </div>
      <div className="mt-2 h-1.5 overflow-hidden rounded-full bg-zinc-800">
        {listing ? (
          // No share to show while the files are listed: a moving strip says the scan works.
          <div className="h-full w-1/4 animate-pulse rounded-full bg-cyan-400/60" data-testid="scan-listing" />
        ) : (
          <div className="h-full rounded-full bg-cyan-400 transition-[width] duration-300" style={{ width: `${p}%` }} />
        )}
      </div>
      {progress.current_path ? (
        // The file being read, named whole at its end; the bytes done move while one large file
        // is read, as the engine tells them at least once a second.
        <div className="mt-2 flex min-w-0 items-baseline gap-2 text-xs text-zinc-400">
          <span className="shrink-0">{t("scan.reading_now")}</span>
          <div className="min-w-0 flex-1">
            <FittedPathText value={progress.current_path} max={120} className="font-mono text-xs text-zinc-300" />
          </div>
          {bytes && (
            <span className="shrink-0 font-mono" data-testid="scan-bytes">
              {t("scan.bytes_of", { done: formatSize(progress.bytes_scanned ?? 0), total: formatSize(progress.total_bytes ?? 0) })}
            </span>
          )}
        </div>
      ) : (
        <p className="mt-2 truncate text-xs text-zinc-400">
          {!listing && progress.files_scanned < progress.total_files ? t("protection_state.reading_first") : "\u00a0"}
        </p>
      )}
      <div className="mt-3 flex flex-wrap items-end gap-6">
        <div>
          <div className="text-xs tracking-wide text-zinc-500 uppercase">{t("scan.elapsed")}</div>
          <div className="font-mono text-sm text-zinc-200" data-testid="scan-elapsed">{minutesSeconds(elapsedMs)}</div>
        </div>
        <div>
          <div className="text-xs tracking-wide text-zinc-500 uppercase">{t("scan.eta")}</div>
          <div className="font-mono text-sm text-zinc-200">{eta === null ? "—" : minutesSeconds(eta)}</div>
        </div>
        <div>
          <div className="text-xs tracking-wide text-zinc-500 uppercase">{t("scan.threats")}</div>
          <div className={`font-mono text-sm ${progress.threats_so_far > 0 ? "text-red-400" : "text-zinc-200"}`}>
            {progress.threats_so_far}
          </div>
        </div>
        <button
          type="button"
          onClick={onCancel}
          disabled={cancelling}
          aria-busy={cancelling}
          className="ml-auto rounded-md border border-zinc-700 px-3 py-1 text-xs text-zinc-300 hover:bg-zinc-800 disabled:cursor-wait disabled:opacity-70"
        >
          {cancelling ? t("scan_outcome.cancelling") : t("common.cancel")}
        </button>
      </div>
      {cancelError && (
        <p role="alert" className="mt-2 text-xs text-red-400">
          {t("scan_outcome.cancel_failed", { error: cancelError })}
        </p>
      )}
    </section>
  );
}
