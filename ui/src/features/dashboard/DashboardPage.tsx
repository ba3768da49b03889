// The first page: the state of protection, the last seven days, the latest threats, scan
// shortcuts, and the running or last scan. Every figure is loaded again once a minute, after each
// real-time detection, after each finished scan and after the shell's auto-quarantine.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import {
  getNextScheduledRun,
  getRecentThreats,
  getScanHistory,
  getScanTimeline,
  getSignatureMeta,
  listQuarantined,
  quarantineThreat,
  realtimeStatus,
  urlProtectionStatus,
  useEvent,
  type RecentThreat,
  type ScanRecord,
  type ThreatHit,
  type TimelineDay,
} from "../../api";
import { useRelativeAge } from "../../components/RelativeAge";
import { ScanProgressCard } from "../../components/ScanProgressCard";
import { ThreatDetailModal, type DetailThreat } from "../../components/ThreatDetailModal";
import { formatNumber } from "../../i18n";
import type { DashboardPageProps } from "../../lib/pageProps";
import { elapsed } from "../../lib/time";
import { useAlive } from "../../lib/useAlive";
import { AutoQuarantineToggle } from "./AutoQuarantineToggle";
import { DashboardHero } from "./DashboardHero";
import { QuickActions } from "./QuickActions";
import { RecentThreatsList } from "./RecentThreatsList";
import { ScanTimelineChart } from "./ScanTimelineChart";
import { PENDING, StatusChips, type ChipSources, type Loaded } from "./StatusChips";

export const REFRESH_MS = 60_000;

function settle<T>(promise: Promise<T>): Promise<Loaded<T>> {
  return promise.then(
    (value) => ({ state: "ok", value }) as const,
    () => ({ state: "failed" }) as const,
  );
}

interface Figures extends ChipSources {
  lastScan: ScanRecord | null;
  timeline: TimelineDay[] | null;
  recent: RecentThreat[] | null;
  // Original paths of what the quarantine holds: nothing there is offered for quarantine again.
  quarantined: ReadonlySet<string>;
}

const INITIAL: Figures = {
  lastScan: null,
  timeline: null,
  recent: null,
  realtime: PENDING,
  nextRun: PENDING,
  meta: PENDING,
  web: PENDING,
  quarantineCount: null,
  quarantined: new Set(),
};

function useDashboardFigures(refreshKeys: unknown[]): [Figures, () => void] {
  const [figures, setFigures] = useState<Figures>(INITIAL);
  const [tick, setTick] = useState(0);
  const alive = useAlive();

  useEffect(() => {
    const timer = setInterval(() => setTick((n) => n + 1), REFRESH_MS);
    return () => clearInterval(timer);
  }, []);
  useEvent("realtime-threat", () => setTick((n) => n + 1));

  useEffect(() => {
    const wanted = alive.next();
    void Promise.all([
      settle(getScanHistory(1)),
      settle(getScanTimeline(7)),
      settle(getRecentThreats(30, 5)),
      settle(realtimeStatus()),
      settle(getNextScheduledRun()),
      settle(getSignatureMeta()),
      settle(urlProtectionStatus()),
      settle(listQuarantined()),
    ]).then(([history, timeline, recent, realtime, nextRun, meta, web, quarantine]) => {
      // A slower answer of an older refresh never overwrites a newer one.
      if (!wanted()) return;
      setFigures((before) => ({
        lastScan: history.state === "ok" ? (history.value[0] ?? null) : before.lastScan,
        timeline: timeline.state === "ok" && Array.isArray(timeline.value) ? timeline.value : [],
        recent: recent.state === "ok" && Array.isArray(recent.value) ? recent.value : [],
        realtime,
        nextRun,
        meta,
        web,
        quarantineCount: quarantine.state === "ok" ? quarantine.value.length : null,
        quarantined:
          quarantine.state === "ok" ? new Set(quarantine.value.map((e) => e.original_path)) : before.quarantined,
      }));
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tick, ...refreshKeys]);

  return [figures, () => setTick((n) => n + 1)];
}

function StatCard({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="min-w-0 rounded-xl border border-zinc-800 bg-vrell-900/50 p-4">
      <div className="text-[11px] tracking-wide text-zinc-500 uppercase">{label}</div>
      <div className="mt-1 text-lg font-semibold break-words">{children}</div>
    </div>
  );
}

export function DashboardPage({
  scanning,
  progress,
  result,
  error,
  historyNonce,
  quarantineNonce = 0,
  onStartScan,
  onPickFolder,
  onNavigate,
}: DashboardPageProps) {
  const { t } = useTranslation();
  const age = useRelativeAge();
  const [figures, refresh] = useDashboardFigures([historyNonce, result, quarantineNonce]);
  const [selected, setSelected] = useState<DetailThreat | null>(null);

  const { lastScan } = figures;
  let lastScanText = "—";
  const files = (n: number) => t("ui.file_count", { count: n, n: formatNumber(n) });
  if (result) lastScanText = files(result.files_scanned);
  else if (lastScan) lastScanText = `${files(lastScan.files_scanned)} · ${age(lastScan.finished_at / 1000)}`;
  const threatCount = result ? result.threats.length : lastScan ? lastScan.threats_found : null;

  const quarantine = async (threat: DetailThreat) => {
    await quarantineThreat({
      path: threat.path,
      signatureName: threat.signature_name,
      severity: threat.severity,
      fileHash: threat.hash,
      ...(threat.path_bytes ? { pathBytes: threat.path_bytes } : {}),
    });
    refresh();
  };
  const offerQuarantine = selected !== null && !figures.quarantined.has(selected.path);

  return (
    <div className="space-y-5">
      <DashboardHero scanning={scanning} meta={figures.meta.state === "ok" ? figures.meta.value : null} />
      <div>
        <h1 className="text-2xl font-semibold text-zinc-50">{t("dashboard.title")}</h1>
        <p className="text-sm text-zinc-400">{t("dashboard.subtitle")}</p>
      </div>
      <StatusChips sources={figures} onNavigate={onNavigate} />
      <div className="grid grid-cols-1 gap-3 sm:grid-cols-3">
        <StatCard label={t("dashboard.status")}>
          {scanning ? (
            <span className="text-cyan-300">{t("dashboard.status_scanning")}</span>
          ) : (
            <span className="text-emerald-400">{t("dashboard.status_idle")}</span>
          )}
        </StatCard>
        <StatCard label={t("dashboard.last_scan")}>
          <span className="text-zinc-100">{lastScanText}</span>
        </StatCard>
        <StatCard label={t("dashboard.threats_found")}>
          {threatCount === null ? (
            <span className="text-zinc-100">—</span>
          ) : (
            <span className={threatCount > 0 ? "text-red-400" : "text-emerald-400"}>{formatNumber(threatCount)}</span>
          )}
        </StatCard>
      </div>
      <ScanTimelineChart timeline={figures.timeline} />
      <RecentThreatsList threats={figures.recent} onInspect={setSelected} />
      {!scanning && (
        <>
          <QuickActions onStartScan={onStartScan} onPickFolder={onPickFolder} onNavigate={onNavigate} />
          <div className="flex justify-end">
            <AutoQuarantineToggle />
          </div>
        </>
      )}
      {scanning && progress && <ScanProgressCard progress={progress} />}
      {error && <p className="text-sm text-red-400">{error}</p>}
      {!scanning && result && <ScanResultBox result={result} onSelect={setSelected} />}
      {selected && (
        <ThreatDetailModal
          threat={selected}
          onClose={() => setSelected(null)}
          onQuarantine={offerQuarantine ? quarantine : undefined}
        />
      )}
    </div>
  );
}

function ScanResultBox({
  result,
  onSelect,
}: {
  result: { files_scanned: number; duration_ms: number; threats: ThreatHit[] };
  onSelect: (threat: ThreatHit) => void;
}) {
  const { t } = useTranslation();
  const n = result.threats.length;
  return (
    <section className="space-y-2">
      <p className="text-sm text-zinc-300">
        {t("dashboard.scanned_files_in", {
          files: formatNumber(result.files_scanned),
          duration: elapsed(result.duration_ms),
        })}
      </p>
      {n === 0 ? (
        <div className="rounded-lg border border-emerald-500/25 bg-emerald-500/10 px-3 py-2.5 text-sm text-emerald-300">
          {t("dashboard.no_threats_found")}
        </div>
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
                  <span className="block truncate text-sm text-red-200">{threat.signature_name}</span>
                  <span className="block truncate font-mono text-[11px] text-zinc-400">{threat.path}</span>
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
    </section>
  );
}
