// The threats found, one row per file however many scans found it, each marked with what became
// of it and a click from its detail dialog: files still on disk first, then those dealt with in
// the last 30 days.
import { useTranslation } from "react-i18next";

import type { Detection, DetectionState } from "../../api";
import { CheckCircleIcon, WarningIcon } from "../../components/icons";
import { FittedPathText } from "../../components/PathText";
import { RelativeAge } from "../../components/RelativeAge";
import { SeverityChip } from "../../components/SeverityChip";
import type { ScanStanding } from "./protection";

const MARKS: Record<DetectionState, { key: string; tone: string }> = {
  on_disk: { key: "protection_state.mark_on_disk", tone: "border-red-500/40 bg-red-500/10 text-red-300" },
  unverified: { key: "protection_state.mark_unverified", tone: "border-amber-500/40 bg-amber-500/10 text-amber-300" },
  quarantined: { key: "protection_state.mark_quarantined", tone: "border-emerald-500/40 bg-emerald-500/10 text-emerald-300" },
  deleted: { key: "protection_state.mark_deleted", tone: "border-emerald-500/40 bg-emerald-500/10 text-emerald-300" },
  gone: { key: "protection_state.mark_gone", tone: "border-zinc-600 bg-zinc-800/50 text-zinc-300" },
  changed: { key: "protection_state.mark_changed", tone: "border-zinc-600 bg-zinc-800/50 text-zinc-300" },
};

const AMBER: Record<Exclude<ScanStanding, "complete">, { title: string; sub: string }> = {
  none: { title: "standing.recent_none", sub: "standing.recent_none_sub" },
  unfinished: { title: "standing.recent_unfinished", sub: "standing.recent_unfinished_sub" },
  partial: { title: "left_out.recent", sub: "left_out.recent_sub" },
};

// `threats` null: not read yet, or (with `unread`) could not be read. An empty list is an
// all-clear only after a scan that finished: before any scan nothing was looked at, and a scan
// stopped early did not reach everything. `standing` null: not known yet.
export function RecentThreatsList({
  threats,
  unread = false,
  standing = "complete",
  onInspect,
}: {
  threats: Detection[] | null;
  unread?: boolean;
  standing?: ScanStanding | null;
  onInspect: (threat: Detection) => void;
}) {
  const { t } = useTranslation();
  return (
    <section className="rounded-xl border border-zinc-800 bg-vrell-900/50 p-4">
      <h2 className="text-sm font-semibold text-zinc-200">
        {t("dashboard.recent_threats")}
        {threats !== null && threats.length > 0 && (
          <span className="font-normal text-zinc-500"> · {t("protection_state.recent_subtitle")}</span>
        )}
      </h2>
      {unread ? (
        <p className="mt-3 text-xs text-amber-300">{t("protection_state.recent_unread")}</p>
      ) : threats === null || (threats.length === 0 && standing === null) ? (
        <p className="mt-3 text-xs text-zinc-500">{t("common.loading")}</p>
      ) : threats.length === 0 && standing !== null && standing !== "complete" ? (
        <div className="mt-3 flex items-center gap-3 rounded-lg border border-amber-500/25 bg-amber-500/10 px-3 py-2.5 text-sm text-amber-200">
          <WarningIcon size={18} className="shrink-0" />
          <div>
            <div>{t(AMBER[standing].title)}</div>
            <div className="text-xs text-amber-200/90">{t(AMBER[standing].sub)}</div>
          </div>
        </div>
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
          {threats.map((threat) => {
            const mark = MARKS[threat.state] ?? MARKS.unverified;
            return (
              <li key={threat.path} className="flex min-w-0 items-center gap-3 py-2">
                <SeverityChip severity={threat.severity} />
                <div className="min-w-0 flex-1">
                  <div className="flex min-w-0 items-center gap-2">
                    <span className="truncate text-sm text-zinc-100">{threat.signature_name}</span>
                    <span className={`shrink-0 rounded-full border px-2 py-px text-xs font-medium ${mark.tone}`}>{t(mark.key)}</span>
                  </div>
                  <FittedPathText value={threat.path} max={70} among={threats.map((other) => other.path)} className="font-mono text-xs text-zinc-500" />
                </div>
                <span className="shrink-0 text-xs text-zinc-500">
                  <RelativeAge unixSeconds={threat.last_seen / 1000} />
                </span>
                <button
                  type="button"
                  onClick={() => onInspect(threat)}
                  className="shrink-0 rounded-md border border-zinc-700 px-2.5 py-1 text-xs text-zinc-300 hover:bg-zinc-800"
                >
                  {t("common.inspect")}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
