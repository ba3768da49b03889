// The first page: the state of protection, the last seven days, the threats found (one row per
// file, with what became of each), scan shortcuts, and the running or last scan. Every figure is
// loaded again once a minute, after each real-time detection, after each finished scan and after
// the shell's auto-quarantine.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import {
  getDetections,
  getNextScheduledRun,
  getScanHistory,
  getScanTimeline,
  getSignatureMeta,
  getSignatureStatus,
  listQuarantined,
  quarantineThreat,
  realtimeStatus,
  urlProtectionStatus,
  useEvent,
  type Detection,
  type DetectionState,
  type DetectionsAnswer,
  type ScanRecord,
  type TimelineDay,
} from "../../api";
import { PageHeader } from "../../components/PageHeader";
import { useRelativeAge } from "../../components/RelativeAge";
import { ScanProgressCard } from "../../components/ScanProgressCard";
import { dealtWithPaths, isPartialScan, ScanResultBox } from "../../components/ScanResultBox";
import { ThreatDetailModal, type DetailThreat } from "../../components/ThreatDetailModal";
import { formatNumber } from "../../i18n";
import type { DashboardPageProps } from "../../lib/pageProps";
import { leftOutCount } from "../../lib/leftOut";
import { displayPath } from "../../lib/pathDisplay";
import { startedProgress } from "../../lib/progress";
import { useAlive } from "../../lib/useAlive";
import { AutoQuarantineToggle } from "./AutoQuarantineToggle";
import { DashboardHero } from "./DashboardHero";
import { protectionState, scanStanding, type ProtectionState } from "./protection";
import { isOutstanding, recentDetections } from "./detections";
import { QuickActions } from "./QuickActions";
import { RecentThreatsList } from "./RecentThreatsList";
import { ScanTimelineChart } from "./ScanTimelineChart";
import { PENDING, StatusChips, type ChipSources, type Loaded } from "./StatusChips";

export const REFRESH_MS = 60_000;
// While some of the records could not be opened the figures are asked again this often, so the
// warning goes once the stores are open again rather than a minute later.
export const STORES_RETRY_MS = 2_000;

function settle<T>(promise: Promise<T>): Promise<Loaded<T>> {
  return promise.then(
    (value) => ({ state: "ok", value }) as const,
    () => ({ state: "failed" }) as const,
  );
}

interface Figures extends ChipSources {
  // The newest scan someone started: real-time detections are rows of their own, no scans.
  lastScan: Loaded<ScanRecord | null>;
  timeline: TimelineDay[] | null;
  // Every threat found, one per file, with what became of it.
  detections: Loaded<DetectionsAnswer>;
  // Original paths of what the quarantine holds or deleted: nothing there is offered for
  // quarantine again, and none of it is a threat still waiting for the user.
  quarantined: ReadonlySet<string>;
}

const INITIAL: Figures = {
  lastScan: PENDING,
  timeline: null,
  detections: PENDING,
  realtime: PENDING,
  nextRun: PENDING,
  meta: PENDING,
  signatures: PENDING,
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
  const closed =
    figures.detections.state === "ok" &&
    (figures.detections.value.outstanding === null || (figures.detections.value.stores_closed?.length ?? 0) > 0);
  useEffect(() => {
    if (!closed) return;
    const timer = setInterval(() => setTick((n) => n + 1), STORES_RETRY_MS);
    return () => clearInterval(timer);
  }, [closed]);

  useEffect(() => {
    const wanted = alive.next();
    void Promise.all([
      settle(getScanHistory(1, "scan")),
      settle(getScanTimeline(7)),
      settle(getDetections()),
      settle(realtimeStatus()),
      settle(getNextScheduledRun()),
      settle(getSignatureMeta()),
      settle(urlProtectionStatus()),
      settle(listQuarantined()),
      settle(getSignatureStatus()),
    ]).then(([history, timeline, detections, realtime, nextRun, meta, web, quarantine, signatures]) => {
      // A slower answer of an older refresh never overwrites a newer one.
      if (!wanted()) return;
      setFigures((before) => ({
        lastScan:
          history.state === "ok"
            ? { state: "ok", value: Array.isArray(history.value) ? (history.value[0] ?? null) : null }
            : before.lastScan.state === "ok"
              ? before.lastScan
              : history,
        timeline: timeline.state === "ok" && Array.isArray(timeline.value) ? timeline.value : [],
        detections,
        realtime,
        nextRun,
        meta,
        signatures,
        web,
        quarantineCount: quarantine.state === "ok" ? quarantine.value.length : null,
        quarantined:
          quarantine.state === "ok"
            ? new Set(dealtWithPaths(quarantine.value))
            : before.quarantined,
      }));
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tick, ...refreshKeys]);

  return [figures, () => setTick((n) => n + 1)];
}

function StatCard({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="min-w-0 rounded-xl border border-zinc-800 bg-vrell-900/50 p-4">
      <div className="text-xs tracking-wide text-zinc-500 uppercase">{label}</div>
      <div className="mt-1 text-lg font-semibold break-words">{children}</div>
    </div>
  );
}

const STATUS_TEXT: Record<ProtectionState["kind"], { key: string; tone: string }> = {
  scanning: { key: "dashboard.status_scanning", tone: "text-cyan-300" },
  attention: { key: "scan_outcome.status_attention", tone: "text-red-400" },
  stores_closed: { key: "protection_state.status_stores_closed", tone: "text-red-400" },
  api_held: { key: "protection_state.status_api_held", tone: "text-red-400" },
  api_closing: { key: "protection_state.status_api_closing", tone: "text-amber-300" },
  signatures_unloaded: { key: "protection_state.status_signatures_unloaded", tone: "text-red-400" },
  realtime_off: { key: "scan_outcome.status_realtime_off", tone: "text-amber-300" },
  watching_nothing: { key: "scan_outcome.status_watching_nothing", tone: "text-amber-300" },
  no_signatures: { key: "protection_state.status_no_signatures", tone: "text-amber-300" },
  no_scan: { key: "standing.status_no_scan", tone: "text-amber-300" },
  scan_unfinished: { key: "standing.status_unfinished", tone: "text-amber-300" },
  scan_partial: { key: "left_out.status", tone: "text-amber-300" },
  checking: { key: "scan_outcome.checking", tone: "text-zinc-400" },
  unknown: { key: "scan_outcome.unknown", tone: "text-zinc-400" },
  catching_up: { key: "protection_state.status_catching_up", tone: "text-amber-300" },
  protected: { key: "dashboard.status_idle", tone: "text-emerald-400" },
};

function detailOf(d: Detection): DetailThreat {
  return {
    path: d.path,
    signature_name: d.signature_name,
    severity: d.severity,
    hash: d.hash,
    ...(d.match_type !== null ? { match_type: d.match_type } : {}),
    ...(d.description !== null ? { description: d.description } : {}),
    ...(d.path_bytes ? { path_bytes: d.path_bytes } : {}),
  };
}

export function DashboardPage({
  scanning,
  progress,
  result,
  error,
  cancelling = false,
  cancelError = null,
  onCancel = () => undefined,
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
  // What became of the selected row's file, when the row is a detection.
  const [selectedState, setSelectedState] = useState<DetectionState | null>(null);
  const inspect = (threat: DetailThreat, detection: DetectionState | null) => {
    setSelected(threat);
    setSelectedState(detection);
  };

  const { detections } = figures;
  const lastScan = figures.lastScan.state === "ok" ? figures.lastScan.value : null;
  let lastScanText = "—";
  const files = (n: number) => t("ui.file_count", { count: n, n: formatNumber(n) });
  const shown = result ?? lastScan;
  if (shown) {
    const parts = [files(shown.files_scanned)];
    const leftOut = leftOutCount(shown);
    if (leftOut > 0) parts.push(t("left_out.last_scan_count", { count: leftOut, n: formatNumber(leftOut) }));
    if (shown.cancelled === true) parts.push(t("scan_outcome.history_cancelled"));
    if (!result && lastScan) parts.push(age(lastScan.finished_at / 1000));
    lastScanText = parts.join(" · ");
  }
  const state = protectionState({
    scanning,
    result,
    lastScan: figures.lastScan,
    realtime: figures.realtime,
    detections,
    meta: figures.meta,
    web: figures.web,
  });
  const status = STATUS_TEXT[state.kind];
  const missingFolders = "missing" in state ? state.missing : [];
  const known = detections.state === "ok" && detections.value.outstanding !== null ? detections.value : null;
  // Not read, or read without the history: no list, and never an all-clear.
  const unread = detections.state === "failed" || (detections.state === "ok" && detections.value.outstanding === null);
  const recent = known ? recentDetections(known.detections, Date.now()) : null;
  const last = result ?? lastScan;
  const partial = last !== null && isPartialScan(last);
  // What the threat card may say when it lists nothing: not read yet, or the standing of the last scan.
  const standing = result === null && figures.lastScan.state !== "ok" ? null : scanStanding(last);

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
  // A detection row tells whether its file is still there; a result's threat, whether the quarantine has it.
  const offerQuarantine =
    selected !== null && (selectedState !== null ? isOutstanding(selectedState) : !figures.quarantined.has(selected.path));

  return (
    <section aria-labelledby="page-title" className="space-y-5">
      <DashboardHero state={state} signatures={figures.signatures} />
      <PageHeader title={t("dashboard.title")} subtitle={t("dashboard.subtitle")} />
      <StatusChips sources={figures} onNavigate={onNavigate} />
      <div className="grid grid-cols-1 gap-3 sm:grid-cols-3">
        <StatCard label={t("dashboard.status")}>
          <span className={status.tone}>{t(status.key)}</span>
          {missingFolders.length > 0 && (
            <span className="mt-0.5 block text-xs font-normal break-all text-amber-300">
              {t("scan_outcome.status_missing", { count: missingFolders.length, folders: missingFolders.map(displayPath).join(", ") })}
            </span>
          )}
        </StatCard>
        <StatCard label={t("dashboard.last_scan")}>
          <span className="text-zinc-100">{lastScanText}</span>
        </StatCard>
        <StatCard label={t("protection_state.on_disk_label")}>
          <OnDiskFigure answer={known} complete={last !== null && !partial} />
        </StatCard>
      </div>
      <ScanTimelineChart timeline={figures.timeline} filesFound={weekFiles(figures.timeline, known)} />
      <RecentThreatsList threats={recent} unread={unread} standing={standing} onInspect={(d) => inspect(detailOf(d), d.state)} />
      <QuickActions scanning={scanning} onStartScan={onStartScan} onPickFolder={onPickFolder} onNavigate={onNavigate} />
      <div className="flex justify-end">
        <AutoQuarantineToggle />
      </div>
      {scanning && (
        <ScanProgressCard progress={progress ?? startedProgress()} cancelling={cancelling} cancelError={cancelError} onCancel={onCancel} />
      )}
      {error && <p className="text-sm text-red-400">{error}</p>}
      {!scanning && result && <ScanResultBox result={result} onSelect={(hit) => inspect(hit, null)} dealtWith={figures.quarantined} />}
      {selected && (
        <ThreatDetailModal
          threat={selected}
          onClose={() => setSelected(null)}
          onQuarantine={offerQuarantine ? quarantine : undefined}
        />
      )}
    </section>
  );
}

// The files found within the chart's days (none dated after them), each once, whether one scan, several or real-time
// protection found it; nothing when the list is not known whole.
export function weekFiles(timeline: TimelineDay[] | null, answer: DetectionsAnswer | null): number | null {
  const first = timeline?.[0]?.date;
  if (!first || answer === null || answer.truncated) return null;
  const since = Date.parse(`${first}T00:00:00Z`);
  const last = timeline?.at(-1)?.date;
  const until = last ? Date.parse(`${last}T00:00:00Z`) + 86_400_000 : Number.NaN;
  if (Number.isNaN(since) || Number.isNaN(until)) return null;
  // A detection dated after the chart's last day (the clock went back since) is in no bar.
  return answer.detections.filter((d) => d.last_seen >= since && d.last_seen < until).length;
}

// The files still on disk with what was found in them: red while any waits for the user, green
// only when nothing was ever found and a last scan covered its whole scope; the note says how
// many files were found in all.
function OnDiskFigure({ answer, complete }: { answer: DetectionsAnswer | null; complete: boolean }) {
  const { t } = useTranslation();
  if (answer === null || answer.outstanding === null) return <span className="text-zinc-100">—</span>;
  const found = answer.detections.length;
  const waiting = answer.outstanding;
  return (
    <span className={waiting > 0 ? "text-red-400" : found > 0 || !complete ? "text-zinc-100" : "text-emerald-400"}>
      {formatNumber(waiting)}
      {found > 0 && (
        <span className="text-xs font-normal text-zinc-400">
          {" "}
          · {t("protection_state.files_found", { count: found, n: formatNumber(found) })}
        </span>
      )}
    </span>
  );
}
