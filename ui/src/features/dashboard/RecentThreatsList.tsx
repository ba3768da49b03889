// The newest detections of the last 30 days, each one a click from its detail dialog.
import { useTranslation } from "react-i18next";

import type { RecentThreat } from "../../api";
import { CheckCircleIcon } from "../../components/icons";
import { FittedPathText } from "../../components/PathText";
import { RelativeAge } from "../../components/RelativeAge";
import { SeverityChip } from "../../components/SeverityChip";

export function RecentThreatsList({ threats, onInspect }: { threats: RecentThreat[] | null; onInspect: (threat: RecentThreat) => void }) {
  const { t } = useTranslation();
  return (
    <section className="rounded-xl border border-zinc-800 bg-vrell-900/50 p-4">
      <h2 className="text-sm font-semibold text-zinc-200">
        {t("dashboard.recent_threats")}
        {threats !== null && threats.length > 0 && (
          <span className="font-normal text-zinc-500"> · {t("dashboard.recent_threats_subtitle")}</span>
        )}
      </h2>
      {threats === null ? (
        <p className="mt-3 text-xs text-zinc-500">{t("common.loading")}</p>
      ) : threats.length === 0 ? (
        <div className="mt-3 flex items-center gap-3 rounded-lg border border-emerald-500/25 bg-emerald-500/10 px-3 py-2.5 text-sm text-emerald-300">
          <CheckCircleIcon size={18} className="shrink-0" />
          <div>
            <div>{t("dashboard.no_threats_detected")}</div>
            <div className="text-xs text-emerald-400">{t("dashboard.stay_vigilant")}</div>
          </div>
        </div>
      ) : (
        <ul className="mt-2 divide-y divide-zinc-800/70">
          {threats.map((threat) => (
            <li key={`${threat.scan_id}:${threat.path}:${threat.signature_name}`} className="flex min-w-0 items-center gap-3 py-2">
              <SeverityChip severity={threat.severity} />
              <div className="min-w-0 flex-1">
                <div className="truncate text-sm text-zinc-100">{threat.signature_name}</div>
                <FittedPathText value={threat.path} max={70} among={threats.map((other) => other.path)} className="font-mono text-[11px] text-zinc-500" />
              </div>
              <span className="shrink-0 text-xs text-zinc-500">
                <RelativeAge unixSeconds={threat.seen_at / 1000} />
              </span>
              <button
                type="button"
                onClick={() => onInspect(threat)}
                className="shrink-0 rounded-md border border-zinc-700 px-2.5 py-1 text-xs text-zinc-300 hover:bg-zinc-800"
              >
                {t("common.inspect")}
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
