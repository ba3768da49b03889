// The threats one stored scan found.
import { useId } from "react";
import { useTranslation } from "react-i18next";

import type { ScanRecord } from "../../api";
import { LeftOutFiles } from "../../components/LeftOutFiles";
import { Modal } from "../../components/Modal";
import { isPartialScan } from "../../components/ScanResultBox";
import { displayPath } from "../../lib/pathDisplay";
import { localCount } from "../../lib/time";
import { duration, parseThreats } from "./format";
import { severityText } from "../../lib/engineText";
import { useScanAge } from "./useScanAge";

// A stored scan keeps no kind of its own, only the roots it covered, which tell it: a full scan
// starts at "/", a smart scan's are written after "Smart scan: ", a quick scan covers the user's
// folders (several, joined by ", "), and a scan of one chosen folder has that one.
export function storedScanKind(rootPath: string, origin?: ScanRecord["origin"]): "full" | "smart" | "quick" | "folder" | "realtime" {
  if (origin === "realtime") return "realtime";
  if (rootPath === "/") return "full";
  if (rootPath.startsWith("Smart scan: ")) return "smart";
  return rootPath.includes(", /") ? "quick" : "folder";
}

export function ScanHistoryDetailModal({ row, onClose }: { row: ScanRecord; onClose: () => void }) {
  const { t } = useTranslation();
  const age = useScanAge();
  const titleId = useId();
  const threats = parseThreats(row.threats_json);
  return (
    <Modal
      onClose={onClose}
      labelledBy={titleId}
      overlayClassName="fixed inset-0 z-[60] flex items-center justify-center bg-black/60 p-4"
      className="max-h-[80vh] w-[min(640px,100%)] overflow-y-auto rounded-xl border border-zinc-800 bg-vrell-900 p-5 text-zinc-200 shadow-2xl"
    >
        <div className="flex items-start gap-3">
          <div className="min-w-0 flex-1">
            <h2 id={titleId} className="text-base font-semibold text-zinc-100">
              {t("stored_scan.title", { kind: t(`stored_scan.kind_${storedScanKind(row.root_path, row.origin)}`), when: age(row.finished_at), duration: duration(row.duration_ms) })}
            </h2>
            <p className="mt-0.5 font-mono text-xs break-all text-zinc-400">{displayPath(row.root_path)}</p>
          </div>
          <button type="button" onClick={onClose} className="shrink-0 rounded-md border border-zinc-700 px-2.5 py-1 text-xs text-zinc-300 hover:bg-zinc-800">
            {t("common.close")}
          </button>
        </div>
        {row.cancelled === true && (
          <p className="mt-3 rounded-lg border border-amber-500/30 bg-amber-500/10 px-3 py-2 text-sm text-amber-200">
            {t("scan_outcome.detail_cancelled")}
          </p>
        )}
        {(row.files_unreadable ?? 0) > 0 && (
          <p className="mt-2 text-sm text-amber-300">
            {t("scan_outcome.unreadable", { count: row.files_unreadable, n: localCount(row.files_unreadable ?? 0) })}
          </p>
        )}
        {(row.folders_unreadable ?? 0) > 0 && (
          <p className="mt-2 text-sm text-amber-300">
            {t("scan_outcome.unreadable_folders", { count: row.folders_unreadable, n: localCount(row.folders_unreadable ?? 0) })}
          </p>
        )}
        {(row.files_too_large ?? 0) > 0 && (
          <p className="mt-2 text-sm text-amber-300">
            {t("scan_outcome.too_large", { count: row.files_too_large, n: localCount(row.files_too_large ?? 0) })}
          </p>
        )}
        {(row.files_not_fully_scanned ?? 0) > 0 && (
          <p className="mt-2 text-sm text-amber-300">
            {t("scan_outcome.not_fully_scanned", { count: row.files_not_fully_scanned, n: localCount(row.files_not_fully_scanned ?? 0) })}
          </p>
        )}
        <div className="mt-2">
          <LeftOutFiles scan={row} />
        </div>
        {threats.length === 0 && isPartialScan(row) ? (
          <div className="mt-4 rounded-lg border border-amber-500/30 bg-amber-500/10 px-3 py-2.5 text-sm text-amber-200">
            {t("scan_outcome.none_in_part")}
          </div>
        ) : threats.length === 0 ? (
          <div className="mt-4 rounded-lg border border-emerald-500/25 bg-emerald-500/10 px-3 py-2.5 text-sm text-emerald-300">
            {t("scan.no_threats_in_scan")}
          </div>
        ) : (
          <ul className="mt-4 space-y-2">
            {threats.map((threat, i) => (
              <li key={`${threat.path}:${threat.signature_name}:${i}`} className="rounded-lg border border-zinc-800 bg-vrell-950/60 px-3 py-2">
                <div className="flex items-baseline gap-2">
                  <span className="text-sm font-medium text-red-400">{threat.signature_name}</span>
                  <span className="text-xs tracking-wide text-zinc-500 uppercase">{severityText(t, threat.severity)}</span>
                </div>
                <div className="font-mono text-xs break-all text-zinc-300">{displayPath(threat.path)}</div>
                <div className="font-mono text-xs text-zinc-500">{threat.hash.slice(0, 16)}…</div>
              </li>
            ))}
          </ul>
        )}
    </Modal>
  );
}
