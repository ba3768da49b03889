// View or save the HTML report of one stored scan. A failure is written beside the buttons, so
// a refused folder is never only a tooltip away.
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { errorText, openReportInWindow, saveDialog, saveReportToFile } from "../../api";

export function ReportButtons({ scanId }: { scanId: number }) {
  const { t } = useTranslation();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);

  const run = async (work: () => Promise<unknown>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  const view = () => run(() => openReportInWindow(scanId));
  const save = () =>
    run(async () => {
      const path = await saveDialog({
        defaultPath: `korvanel-scan-${scanId}.html`,
        filters: [{ name: t("scan_report.html_report_filter"), extensions: ["html"] }],
      });
      if (path !== null) await saveReportToFile(scanId, path);
    });

  const button = "rounded border border-zinc-700 px-2 py-0.5 text-xs text-zinc-300 hover:bg-zinc-800 disabled:opacity-50";
  return (
    <div
      className="flex flex-col items-end gap-1"
      title={error ?? undefined}
      onClick={(e) => e.stopPropagation()}
      onKeyDown={(e) => e.stopPropagation()}
    >
      <div className="flex gap-1">
        <button type="button" className={button} disabled={busy} onClick={() => void view()} title={t("scan_report.view_title")} aria-label={t("scan_report.view_title")}>
          {t("scan_report.view")}
        </button>
        <button type="button" className={button} disabled={busy} onClick={() => void save()} title={t("scan_report.save_title")} aria-label={t("ui.save_report_name")}>
          {t("scan_report.save")}
        </button>
      </div>
      {error && (
        <span role="alert" className="max-w-[16rem] text-right text-xs leading-snug break-words whitespace-normal text-red-400">
          {error}
        </span>
      )}
    </div>
  );
}
