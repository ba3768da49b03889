// The files a scan left out, each with its size and why, under the result or the stored scan
// that left them out; more than the list holds are counted as not listed.
import { useTranslation } from "react-i18next";

import { formatNumber } from "../i18n";
import { knownReason, leftOutCount, leftOutList, type LeftOutCounts } from "../lib/leftOut";
import { formatSize } from "../lib/size";
import { FittedPathText } from "./PathText";

export function LeftOutFiles({ scan }: { scan: LeftOutCounts }) {
  const { t } = useTranslation();
  const total = leftOutCount(scan);
  if (total === 0) return null;
  const list = leftOutList(scan) ?? [];
  const paths = list.map((f) => f.path);
  const unlisted = total - list.length;
  return (
    <section aria-label={t("left_out.region")} className="rounded-lg border border-amber-500/30 bg-amber-500/[0.06] px-3 py-2">
      <h3 className="text-sm font-medium text-amber-200">{t("left_out.title", { count: total, n: formatNumber(total) })}</h3>
      {list.length > 0 && (
        <ul className="mt-1 max-h-48 space-y-1 overflow-y-auto">
          {list.map((file, i) => {
            const reason = knownReason(file.reason);
            return (
              <li key={`${file.path}:${i}`} className="min-w-0">
                <FittedPathText value={file.path} max={80} among={paths.slice(Math.max(0, i - 4), i + 5)} className="font-mono text-xs text-zinc-200" />
                <span className="block text-xs text-zinc-400">
                  {file.size === null ? t("left_out.size_unknown") : formatSize(file.size)} ·{" "}
                  {reason ? t(`left_out.reason_${reason}`) : String(file.reason)}
                </span>
              </li>
            );
          })}
        </ul>
      )}
      {unlisted > 0 && (
        <p className="mt-1 text-xs text-amber-200/90">
          {list.length === 0
            ? t("left_out.none_listed")
            : t("left_out.more_not_listed", { count: unlisted, n: formatNumber(unlisted) })}
        </p>
      )}
    </section>
  );
}
