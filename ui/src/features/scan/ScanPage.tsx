// Start a scan of a chosen scope, follow it and act on its result right here, and browse the
// twenty newest stored scans: those someone started, or with a tick real-time detections too,
// each marked as such. The running scan and its result sit between the scopes and the
// history, so they are in view without scrolling past the table.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import { errorText, getScanHistory, listQuarantined, openDialog, quarantineHit, type ScanRecord, type ThreatHit } from "../../api";
import { PageHeader } from "../../components/PageHeader";
import { ScanProgressCard } from "../../components/ScanProgressCard";
import { dealtWithPaths, isPartialScan, ScanResultBox } from "../../components/ScanResultBox";
import { ThreatDetailModal, type DetailThreat } from "../../components/ThreatDetailModal";
import type { ScanPageProps } from "../../lib/pageProps";
import { displayPath } from "../../lib/pathDisplay";
import { startedProgress } from "../../lib/progress";
import { useAlive } from "../../lib/useAlive";
import { localCount } from "../../lib/time";
import { duration } from "./format";
import { ReportButtons } from "./ReportButtons";
import { ScanHistoryDetailModal } from "./ScanHistoryDetailModal";
import { useScanAge } from "./useScanAge";

export const HISTORY_LIMIT = 20;

// `note`: a line on what the scope takes. The quick and smart scans carry none: how many files a
// quick scan meets and how much a repeat saves are not measured, so no figure is guessed.
const SCOPES = [
  { key: "quick_scan", dot: "bg-cyan-400", hover: "hover:border-cyan-400/60", scope: "quick", note: false },
  { key: "full_scan", dot: "bg-violet-400", hover: "hover:border-violet-400/60", scope: "full", note: true },
  { key: "smart_scan", dot: "bg-sky-400", hover: "hover:border-sky-400/60", scope: "smart", note: false },
  { key: "custom_folder", dot: "bg-amber-400", hover: "hover:border-amber-400/60", scope: null, note: true },
  { key: "system_scan", dot: "bg-emerald-400", hover: "hover:border-emerald-400/60", scope: "system", note: true },
] as const;

export function ScanPage({
  scanning,
  onStart,
  refreshNonce,
  onSystemScan,
  progress = null,
  result = null,
  error: scanError = null,
  cancelling = false,
  cancelError = null,
  onCancel = () => undefined,
}: ScanPageProps) {
  const { t } = useTranslation();
  const age = useScanAge();
  const [rows, setRows] = useState<ScanRecord[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState<ScanRecord | null>(null);
  const [withRealtime, setWithRealtime] = useState(false);
  const [threat, setThreat] = useState<ThreatHit | null>(null);
  // Paths the quarantine holds or has deleted, and those moved from this page's dialog, so the
  // result marks them and the dialog does not offer them again.
  const [quarantined, setQuarantined] = useState<ReadonlySet<string>>(new Set());
  const alive = useAlive();
  const held = useAlive();

  // The page is built again on each visit: what the quarantine holds is read, not remembered.
  const threatCount = result?.threats.length ?? 0;
  useEffect(() => {
    if (threatCount === 0) return;
    const wanted = held.next();
    listQuarantined().then(
      (entries) => {
        if (!wanted() || !Array.isArray(entries)) return;
        const paths = dealtWithPaths(entries);
        setQuarantined((before) => new Set([...before, ...paths]));
      },
      // Without the list, only this page's own moves are marked.
      () => undefined,
    );
  }, [result, threatCount, held]);

  useEffect(() => {
    const wanted = alive.next();
    getScanHistory(HISTORY_LIMIT, withRealtime ? undefined : "scan").then(
      (answer) => {
        if (!wanted()) return;
        setRows(Array.isArray(answer) ? answer : []);
        setError(null);
      },
      (e: unknown) => {
        if (wanted()) setError(errorText(e));
      },
    );
  }, [refreshNonce, alive, withRealtime]);

  const quarantine = async (hit: DetailThreat) => {
    await quarantineHit(hit);
    if (alive()) setQuarantined((before) => new Set(before).add(hit.path));
  };

  const pickFolder = () => {
    openDialog({ directory: true, multiple: false }).then(
      (path) => {
        if (path !== null && alive()) onStart(path);
      },
      (e: unknown) => console.error("[korvanel] scan page: folder dialog failed:", e),
    );
  };

  const act = (scope: (typeof SCOPES)[number]["scope"]) => {
    if (scope === "system") onSystemScan();
    else if (scope === null) pickFolder();
    else onStart(scope);
  };

  return (
    <section aria-labelledby="page-title" className="space-y-5">
      <PageHeader title={t("scan.title")} subtitle={t("scan.subtitle")} />
      <div className="grid grid-cols-2 gap-3 xl:grid-cols-5">
        {SCOPES.map((card) => (
          <button
            key={card.key}
            type="button"
            disabled={scanning && card.scope !== "system"}
            onClick={() => act(card.scope)}
            className={`flex min-w-0 flex-col items-start gap-1 rounded-xl border border-zinc-800 bg-vrell-900/50 p-3.5 text-left transition-colors disabled:cursor-not-allowed disabled:opacity-50 ${card.hover}`}
          >
            <span className="flex items-center gap-2 text-sm font-medium text-zinc-100">
              <span aria-hidden="true" className={`h-2 w-2 rounded-full ${card.dot}`} />
              {t(`scan.${card.key}_title`)}
            </span>
            <span className="text-xs text-zinc-400">{t(`scan.${card.key}_subtitle`)}</span>
            {card.note && <span className="text-xs text-zinc-500">{t(`scan.${card.key}_scope`)}</span>}
          </button>
        ))}
      </div>

      {scanning && (
        <ScanProgressCard progress={progress ?? startedProgress()} cancelling={cancelling} cancelError={cancelError} onCancel={onCancel} />
      )}
      {scanError && <p className="text-sm text-red-400">{scanError}</p>}
      {!scanning && result && <ScanResultBox result={result} onSelect={setThreat} dealtWith={quarantined} />}

      <section className="space-y-2">
        <div className="flex flex-wrap items-center justify-between gap-2">
          <h2 className="text-sm font-semibold text-zinc-200">{t("scan.recent_scans")}</h2>
          <label className="flex items-center gap-2 text-xs text-zinc-300">
            <input
              type="checkbox"
              className="h-4 w-4"
              checked={withRealtime}
              onChange={(e) => setWithRealtime(e.target.checked)}
            />
            {t("standing.show_realtime")}
          </label>
        </div>
        {error && <p className="text-sm text-red-400">{error}</p>}
        <div className="overflow-x-auto rounded-xl border border-zinc-800">
          <table className="w-full text-sm">
            <thead className="bg-vrell-900/70 text-xs tracking-wide text-zinc-500 uppercase">
              <tr>
                <th className="px-2.5 py-2 text-left font-medium">{t("scan.th_when")}</th>
                <th className="px-2.5 py-2 text-left font-medium">{t("scan.th_path")}</th>
                <th className="px-2.5 py-2 text-right font-medium">{t("scan.th_files")}</th>
                <th className="px-2.5 py-2 text-right font-medium">{t("scan.th_threats")}</th>
                <th className="px-2.5 py-2 text-right font-medium">{t("scan.th_duration")}</th>
                <th className="px-2.5 py-2 text-right font-medium">{t("scan.th_report")}</th>
              </tr>
            </thead>
            <tbody className="divide-y divide-zinc-800/70">
              {rows.length === 0 ? (
                <tr>
                  <td colSpan={6} className="px-3 py-6 text-center text-zinc-500">
                    {t(withRealtime ? "scan.no_scans_yet" : "standing.no_realtime_rows")}
                  </td>
                </tr>
              ) : (
                rows.map((row) => (
                  <tr key={row.id} onClick={() => setSelected(row)} className="cursor-pointer align-top hover:bg-zinc-800/30">
                    <td className="px-2.5 py-2 whitespace-nowrap text-zinc-300">
                      {/* The row opens its threats on a click; this button is the keyboard's way in. */}
                      <button
                        type="button"
                        title={t("ui.scan_show_threats")}
                        onClick={(e) => {
                          e.stopPropagation();
                          setSelected(row);
                        }}
                        className="rounded text-left hover:text-cyan-300 hover:underline focus-visible:outline-2 focus-visible:outline-cyan-500"
                      >
                        {age(row.finished_at)}
                      </button>
                    </td>
                    <td className="w-full max-w-0 px-2.5 py-2">
                      {/* The marks go under the path: beside it they squeezed a short path ("/")
                          to nothing and ran over the file count in a narrow window. */}
                      <div className="min-w-[6rem] truncate font-mono text-xs text-zinc-300" title={displayPath(row.root_path)}>
                        {displayPath(row.root_path)}
                      </div>
                      <RowMarks row={row} />
                    </td>
                    <td className="px-2.5 py-2 text-right text-zinc-300">{localCount(row.files_scanned ?? 0)}</td>
                    <td className={`px-3 py-2 text-right ${(row.threats_found ?? 0) > 0 ? "text-red-400" : "text-zinc-300"}`}>
                      {row.threats_found ?? 0}
                    </td>
                    <td className="px-2.5 py-2 text-right whitespace-nowrap text-zinc-300">{duration(row.duration_ms ?? 0)}</td>
                    <td className="px-2.5 py-2 text-right">
                      <ReportButtons scanId={row.id} />
                    </td>
                  </tr>
                ))
              )}
            </tbody>
          </table>
        </div>
      </section>
      {selected && <ScanHistoryDetailModal row={selected} onClose={() => setSelected(null)} />}
      {threat && (
        <ThreatDetailModal
          threat={threat}
          onClose={() => setThreat(null)}
          onQuarantine={quarantined.has(threat.path) ? undefined : quarantine}
        />
      )}
    </section>
  );
}

// What keeps a stored scan from being a complete one, beside its path.
function RowMarks({ row }: { row: ScanRecord }) {
  const { t } = useTranslation();
  const unreadable = row.files_unreadable ?? 0;
  const unreadableFolders = row.folders_unreadable ?? 0;
  const tooLarge = row.files_too_large ?? 0;
  const cut = row.files_not_fully_scanned ?? 0;
  const realtime = row.origin === "realtime";
  if (!isPartialScan(row) && !realtime) return null;
  // amber-200: the light theme's amber-300 reads at 4.3:1 on the chip's tint, short of 4.5:1.
  const mark = "rounded-md border border-amber-500/40 bg-amber-500/10 px-1.5 text-xs text-amber-200";
  return (
    <div className="mt-1 flex flex-wrap gap-1">
      {realtime && (
        <span className="rounded-full border border-cyan-500/40 bg-cyan-500/10 px-1.5 text-xs whitespace-nowrap text-cyan-200" data-origin="realtime">
          {t("standing.origin_realtime")}
        </span>
      )}
      {row.cancelled === true && <span className={mark}>{t("scan_outcome.history_cancelled")}</span>}
      {unreadable > 0 && (
        <span className={mark}>{t("scan_outcome.history_unreadable", { count: unreadable, n: localCount(unreadable) })}</span>
      )}
      {unreadableFolders > 0 && (
        <span className={mark}>
          {t("scan_outcome.history_unreadable_folders", { count: unreadableFolders, n: localCount(unreadableFolders) })}
        </span>
      )}
      {tooLarge > 0 && <span className={mark}>{t("scan_outcome.history_too_large", { count: tooLarge, n: localCount(tooLarge) })}</span>}
      {cut > 0 && <span className={mark}>{t("scan_outcome.history_not_fully_scanned", { count: cut, n: localCount(cut) })}</span>}
    </div>
  );
}
