// The result of the scan this window started, where it was started (dashboard or scan page): what
// it covered, whether it finished, what it could not read or record, and its threats, each of
// which opens the threat dialog. Only a finished scan that read every file and found nothing is
// shown as clean.
import { useTranslation } from "react-i18next";

import type { QuarantineEntry, ScanResult, ThreatHit } from "../api";
import { formatNumber } from "../i18n";
import { elapsed } from "../lib/time";
import { leftOutCount, type LeftOutCounts } from "../lib/leftOut";
import { LeftOutFiles } from "./LeftOutFiles";
import { FittedPathText } from "./PathText";

// A scan that was cancelled, could not read some files or folders, left some files out for their
// size, or is of unknown completeness covered only part of its scope.
export function isPartialScan(
  result: Pick<ScanResult, "cancelled" | "folders_unreadable"> & LeftOutCounts,
): boolean {
  return result.cancelled === true || (result.folders_unreadable ?? 0) > 0 || leftOutCount(result) > 0;
}

// `dealtWith`: the paths already moved to the quarantine, marked so in the list, which stays what
// the scan found.
// The original paths of what the quarantine holds or has deleted: threats dealt with.
export function dealtWithPaths(entries: readonly QuarantineEntry[]): string[] {
  return entries.filter((e) => e.status !== "restored").map((e) => e.original_path);
}

export function ScanResultBox({
  result,
  onSelect,
  dealtWith = new Set(),
}: {
  result: ScanResult;
  onSelect: (threat: ThreatHit) => void;
  dealtWith?: ReadonlySet<string>;
}) {
  const { t } = useTranslation();
  const n = result.threats.length;
  const unreadable = result.files_unreadable ?? 0;
  const unreadableFolders = result.folders_unreadable ?? 0;
  const tooLarge = result.files_too_large ?? 0;
  const cut = result.files_not_fully_scanned ?? 0;
  const partial = isPartialScan(result);
  const figures = { files: formatNumber(result.files_scanned), duration: elapsed(result.duration_ms) };
  return (
    <section aria-label={t("scan_outcome.region")} className="space-y-2">
      <p className="text-sm text-zinc-300">
        {result.cancelled ? t("scan_outcome.cancelled_after", figures) : t("dashboard.scanned_files_in", figures)}
      </p>
      {unreadable > 0 && (
        <p className="text-sm text-amber-300">{t("scan_outcome.unreadable", { count: unreadable, n: formatNumber(unreadable) })}</p>
      )}
      {unreadableFolders > 0 && (
        <p className="text-sm text-amber-300">
          {t("scan_outcome.unreadable_folders", { count: unreadableFolders, n: formatNumber(unreadableFolders) })}
        </p>
      )}
      {tooLarge > 0 && (
        <p className="text-sm text-amber-300">{t("scan_outcome.too_large", { count: tooLarge, n: formatNumber(tooLarge) })}</p>
      )}
      {cut > 0 && (
        <p className="text-sm text-amber-300">{t("scan_outcome.not_fully_scanned", { count: cut, n: formatNumber(cut) })}</p>
      )}
      <LeftOutFiles scan={result} />
      {typeof result.record_error === "string" && result.record_error !== "" && (
        <p role="alert" className="text-sm text-red-400">
          {t("scan_outcome.not_recorded", { reason: result.record_error })}
        </p>
      )}
      {n === 0 ? (
        partial ? (
          <div className="rounded-lg border border-amber-500/30 bg-amber-500/10 px-3 py-2.5 text-sm text-amber-200">
            {t("scan_outcome.none_in_part")}
          </div>
        ) : (
          <div className="rounded-lg border border-emerald-500/25 bg-emerald-500/10 px-3 py-2.5 text-sm text-emerald-300">
            {t("dashboard.no_threats_found")}
          </div>
        )
      ) : (
        <div className="rounded-lg border border-red-500/30 bg-red-500/10 p-3">
          <h2 className="text-sm font-semibold text-red-300">
            {t(n === 1 ? "dashboard.threat_detected_singular" : "dashboard.threat_detected_plural", { count: n })}
          </h2>
          <ul className="mt-2 space-y-1">
            {result.threats.map((threat) => (
              <li key={`${threat.path}:${threat.signature_name}`}>
                <button
                  type="button"
                  onClick={() => onSelect(threat)}
                  className="w-full min-w-0 rounded-md px-2 py-1 text-left hover:bg-red-500/10"
                >
                  <span className="flex min-w-0 items-baseline gap-2">
                    <span className="truncate text-sm text-red-200">{threat.signature_name}</span>
                    {dealtWith.has(threat.path) && (
                      <span className="shrink-0 text-xs text-emerald-300">{t("scan_outcome.quarantined")}</span>
                    )}
                  </span>
                  {/* Cut in the middle to the room there is: the end is the file's name. */}
                  <span className="block font-mono text-xs text-zinc-400">
                    <FittedPathText value={threat.path} max={80} />
                  </span>
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
    </section>
  );
}
