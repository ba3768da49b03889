// The system scan page: runs the persistence scan and the process analysis together and shows
// their findings by severity, with per-finding actions. Results live only while the page is shown.
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import {
  analyzeProcessesNow,
  getAlerts,
  scanPersistenceNow,
  type PersistenceEntry,
  type ProcessFinding,
} from "../../api";
import { ChevronIcon, ShieldCheckIcon } from "../../components/icons";
import { PageHeader } from "../../components/PageHeader";
import { timeText } from "../../lib/time";
import { groupFindings, killablePids, orderFindings, type Finding, type Tier } from "./findings";
import { FindingRow } from "./FindingRow";
import { describeError } from "../../lib/engineText";

interface Results {
  persistence: PersistenceEntry[];
  processes: ProcessFinding[];
  at: Date;
  killable: Set<number>;
}

// Enough recent alerts to cover any two minutes of ransomware alerts.
const ALERT_LOOKBACK = 200;

async function recentKillablePids(): Promise<Set<number>> {
  try {
    return killablePids(await getAlerts(ALERT_LOOKBACK, 0, false), Date.now());
  } catch {
    // Without the alert log no process is known to be accepted, so none gets a kill button.
    return new Set();
  }
}

const TIER_STYLE: Record<Tier, { frame: string; title: string }> = {
  critical: { frame: "border-red-500/60 bg-red-500/10", title: "text-red-300" },
  high: { frame: "border-red-500/30 bg-red-500/5", title: "text-red-300" },
  medium: { frame: "border-amber-500/30 bg-amber-500/5", title: "text-amber-300" },
  low: { frame: "border-zinc-700 bg-zinc-800/20", title: "text-zinc-400" },
};

function TierPanel({ tier, findings, killable }: { tier: Tier; findings: Finding[]; killable: Set<number> }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(tier !== "low");
  const style = TIER_STYLE[tier];
  return (
    <section className={`rounded-xl border ${style.frame}`}>
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex w-full items-center gap-2 px-4 py-2.5 text-left text-sm font-semibold"
      >
        <ChevronIcon open={open} size={14} className="text-zinc-500" />
        <span className={style.title}>{t(`system_scan.tier_${tier}`)}</span>
        <span className="font-normal text-zinc-500">({findings.length})</span>
      </button>
      {open && (
        <ul className="space-y-2 px-3 pb-3">
          {findings.map((finding, i) => (
            <FindingRow
              key={`${finding.kind}:${finding.kind === "process" ? finding.data.pid : finding.data.source}:${finding.data.name}:${i}`}
              finding={finding}
              canKill={finding.kind === "process" && killable.has(finding.data.pid)}
            />
          ))}
        </ul>
      )}
    </section>
  );
}

export function SystemScanPage() {
  const { t } = useTranslation();
  const [results, setResults] = useState<Results | null>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const runningRef = useRef(false);

  const run = async () => {
    if (runningRef.current) return;
    runningRef.current = true;
    setRunning(true);
    setError(null);
    try {
      const [persistence, processes] = await Promise.all([scanPersistenceNow(), analyzeProcessesNow()]);
      const killable = await recentKillablePids();
      setResults({ persistence, processes, at: new Date(), killable });
    } catch (e) {
      // The earlier lists stay on screen under the error.
      setError(describeError(t, e));
    } finally {
      runningRef.current = false;
      setRunning(false);
    }
  };

  const ordered = results ? orderFindings(results.persistence, results.processes) : [];
  const count = ordered.length;

  return (
    <section aria-labelledby="page-title" className="space-y-5">
      <PageHeader title={t("system_scan.title")} subtitle={t("system_scan.subtitle")} />

      <div className="space-y-2">
        <div className="flex flex-wrap items-center gap-3">
          <button
            type="button"
            disabled={running}
            onClick={() => void run()}
            className="rounded-lg bg-cyan-500 px-4 py-2 text-sm font-semibold text-cyan-950 hover:bg-cyan-400 disabled:cursor-not-allowed disabled:opacity-60"
          >
            {running ? t("system_scan.scanning") : results ? t("system_scan.rescan") : t("system_scan.run_scan")}
          </button>
          {results && (
            <span className="text-xs text-zinc-400">
              {t("system_scan.last_scan", {
                time: timeText(results.at),
                count,
                label: count === 1 ? t("system_scan.finding") : t("system_scan.findings"),
              })}
            </span>
          )}
        </div>
        {error && (
          <p role="alert" className="text-sm break-words text-red-400">
            {error}
          </p>
        )}
      </div>

      {!results && !running && !error && <p className="text-sm text-zinc-400">{t("system_scan.not_run")}</p>}
      {results &&
        (count === 0 ? (
          <div className="flex items-center gap-2 rounded-xl border border-emerald-500/30 bg-emerald-500/10 px-4 py-3 text-sm text-emerald-300">
            <ShieldCheckIcon size={16} />
            {t("system_scan.no_suspicious_findings")}
          </div>
        ) : (
          <div className="space-y-3">
            {groupFindings(ordered).map((group) => (
              <TierPanel key={group.tier} tier={group.tier} findings={group.findings} killable={results.killable} />
            ))}
          </div>
        ))}
    </section>
  );
}
