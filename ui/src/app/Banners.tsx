// The banner stack above the page, in its flow: the page moves down beneath it, and a long stack
// scrolls within its own share of the window.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import {
  addExclusion,
  analyzeProcessesNow,
  confirmBox,
  errorText,
  getDetections,
  killSuspiciousProcess,
  quarantineHit,
  type RansomwareSuspectedEvent,
  type RealtimeHitEvent,
} from "../api";
import { CloseIcon } from "../components/icons";
import { Markup } from "../components/Markup";
import { toast } from "../components/toast";
import i18n from "../i18n";
import { severityText } from "../lib/engineText";
import { displayPath } from "../lib/pathDisplay";
import { useAlive } from "../lib/useAlive";
import type { Banner } from "./banners";

function DismissButton({ onClick }: { onClick: () => void }) {
  const { t } = useTranslation();
  return (
    <button
      type="button"
      aria-label={t("ui.banner_dismiss")}
      onClick={onClick}
      className="shrink-0 rounded p-1 text-white/70 hover:bg-white/10 hover:text-white"
    >
      <CloseIcon />
    </button>
  );
}

const ACTION =
  "rounded-md border border-white/25 bg-white/10 px-2.5 py-1 text-xs font-medium text-white hover:bg-white/20 disabled:opacity-50";

function threatTone(severity: string): string {
  const s = severity.toLowerCase();
  if (s === "critical") return "border-red-500/70 bg-red-700";
  if (s === "high") return "border-red-500/50 bg-red-800";
  return "border-amber-500/60 bg-amber-800";
}

export function ThreatBanner({
  payload,
  prompt,
  onDismiss,
}: {
  payload: RealtimeHitEvent;
  prompt: boolean;
  onDismiss: () => void;
}) {
  const { t } = useTranslation();
  const { hit } = payload;
  const [busy, setBusy] = useState(false);
  const quarantine = async () => {
    setBusy(true);
    try {
      await quarantineHit(hit);
      toast.success(t("ui.toast_quarantined", { name: hit.signature_name }));
      onDismiss();
    } catch (error) {
      toast.error(t("ui.toast_quarantine_failed", { message: errorText(error) }));
      setBusy(false);
    }
  };
  return (
    <div role="alert" className={`flex items-start gap-3 border-b px-4 py-2.5 text-white shadow-lg ${threatTone(hit.severity)}`}>
      <div className="min-w-0 flex-1">
        <div className="flex flex-wrap items-center gap-x-2 gap-y-1 text-sm font-medium">
          <span className="min-w-0 break-words">{t("ui.banner_threat", { name: hit.signature_name })}</span>
          <span className="text-xs text-white/90">[{severityText(t, hit.severity)}]</span>
          {payload.auto_quarantined && (
            <span className="rounded-full bg-emerald-500/90 px-2 py-px text-xs font-semibold text-emerald-950">
              {t("ui.banner_quarantined")}
            </span>
          )}
        </div>
        <div className="mt-0.5 truncate font-mono text-xs text-white/90" title={displayPath(hit.path)}>
          {displayPath(hit.path)}
        </div>
      </div>
      {prompt && !payload.auto_quarantined && (
        <button type="button" className={ACTION} disabled={busy} onClick={() => void quarantine()}>
          {t("ui.banner_quarantine")}
        </button>
      )}
      <DismissButton onClick={onDismiss} />
    </div>
  );
}

// Shades the light theme leaves alone, as the banners keep their saturated colours in both themes.
const CONFIDENCE: Record<string, { text: string; className: string }> = {
  high: { text: "ui.confidence_high", className: "bg-emerald-500/90 text-emerald-950" },
  medium: { text: "ui.confidence_medium", className: "bg-amber-500/90 text-amber-950" },
  low: { text: "ui.confidence_low", className: "bg-white/90 text-red-800" },
};

// A process that can be named: a pid of 0 or the "<unknown>" name stands for none.
export function killable(payload: RansomwareSuspectedEvent): boolean {
  return payload.pid > 0 && payload.process_name !== "<unknown>";
}

// The executable to exclude: from the event, else from the running-process analysis.
function useExecutablePath(payload: RansomwareSuspectedEvent): string | null {
  const given = payload.exe_path ?? null;
  const [found, setFound] = useState<string | null>(null);
  const alive = useAlive();
  useEffect(() => {
    const wanted = alive.next();
    if (given || !killable(payload)) return;
    analyzeProcessesNow().then(
      (list) => {
        const match = list.find((p) => p.pid === payload.pid && p.exe_path);
        if (wanted() && match?.exe_path) setFound(match.exe_path);
      },
      () => undefined,
    );
  }, [given, payload, alive]);
  return given || found;
}

export function RansomwareBanner({
  payload,
  onDismiss,
}: {
  payload: RansomwareSuspectedEvent;
  onDismiss: () => void;
}) {
  const { t } = useTranslation();
  const confidence = payload.pid_confidence === "high" || payload.pid_confidence === "medium" ? payload.pid_confidence : "low";
  const chip = CONFIDENCE[confidence]!;
  const count = payload.modifications_total ?? payload.files.length;
  const signals = payload.pid_signals ?? [];
  const exePath = useExecutablePath(payload);

  const kill = async () => {
    if (confidence === "low") {
      const question = i18n.t("ui.kill_question", { name: displayPath(payload.process_name), pid: payload.pid });
      if (!confirmBox(question)) return;
    }
    try {
      await killSuspiciousProcess(payload.pid);
    } catch (error) {
      console.error("[korvanel] kill_suspicious_process failed:", error);
      toast.error(t("ui.toast_kill_failed", { message: errorText(error) }));
    }
    onDismiss();
  };

  const whitelist = async (path: string) => {
    try {
      await addExclusion("path", path);
    } catch (error) {
      console.error("[korvanel] add_exclusion failed:", error);
    }
    onDismiss();
  };

  return (
    <div role="alert" className="flex items-start gap-3 border-b border-red-500/70 bg-red-800 px-4 py-2.5 text-white shadow-lg">
      <div className="min-w-0 flex-1">
        <div className="text-sm font-semibold">{t("ui.ransomware_title")}</div>
        <p className="mt-0.5 text-xs text-white/90">
          <Markup
            k={count === 1 ? "ui.ransomware_body_one" : "ui.ransomware_body_other"}
            values={{ count, name: displayPath(payload.process_name), pid: payload.pid, secs: payload.window_secs }}
          />
        </p>
        <div className="mt-1 flex flex-wrap items-center gap-2 text-xs">
          <span className={`rounded-full px-2 py-px font-semibold ${chip.className}`}>{t(chip.text)}</span>
          {signals.length > 0 && <span className="text-white/90">{signals.join(" · ")}</span>}
        </div>
      </div>
      <div className="flex shrink-0 flex-wrap items-center justify-end gap-1.5">
        {killable(payload) && (
          <button type="button" className={ACTION} onClick={() => void kill()}>
            {t("ui.kill_process")}
          </button>
        )}
        <button type="button" className={ACTION} onClick={onDismiss}>
          {t("ui.allow_once")}
        </button>
        {exePath && (
          <button type="button" className={ACTION} title={displayPath(exePath)} onClick={() => void whitelist(exePath)}>
            {t("ui.whitelist")}
          </button>
        )}
      </div>
      <DismissButton onClick={onDismiss} />
    </div>
  );
}

// From this many threat banners at once the stack shows one summary in their place: a burst of
// detections (a folder of samples unpacked into Downloads) would otherwise bury the window.
export const SUMMARY_FROM = 2;

const SEVERITY_RANK: Record<string, number> = { critical: 3, high: 2 };

type Outcome = { path: string; ok: true } | { path: string; ok: false; message: string };

const stillThere = (state: string) => state === "on_disk" || state === "unverified";

// The summary's files still on disk, as the list of detections measures them: null while it is
// not known. A file real-time protection has just reported may not be in that list yet (its row
// is written after the event), so the list is read again, a few times, until it holds every file.
const REREAD_MS = 1_000;
const REREADS = 10;

function useOnDisk(paths: string[], nonce: number): ReadonlySet<string> | null {
  const [onDisk, setOnDisk] = useState<ReadonlySet<string> | null>(null);
  const alive = useAlive();
  const key = paths.join("\u0000");
  useEffect(() => {
    const wanted = alive.next();
    const wantedPaths = new Set(key.split("\u0000"));
    let timer: ReturnType<typeof setTimeout> | undefined;
    const read = (left: number) => {
      getDetections().then(
        (answer) => {
          if (!wanted()) return;
          if (answer.outstanding === null || !Array.isArray(answer.detections)) return setOnDisk(null);
          const listed = answer.detections.filter((d) => wantedPaths.has(d.path));
          setOnDisk(new Set(listed.filter((d) => stillThere(d.state)).map((d) => d.path)));
          if (listed.length < wantedPaths.size && left > 0) timer = setTimeout(() => read(left - 1), REREAD_MS);
        },
        () => {
          if (wanted()) setOnDisk(null);
        },
      );
    };
    read(REREADS);
    return () => clearTimeout(timer);
  }, [key, nonce, alive]);
  return onDisk;
}

function ThreatSummary({
  banners,
  onDismiss,
}: {
  banners: Extract<Banner, { kind: "threat" }>[];
  onDismiss: (id: number) => void;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [outcomes, setOutcomes] = useState<Outcome[]>([]);
  const [nonce, setNonce] = useState(0);
  const alive = useAlive();
  // One file that raised two banners (a write, then a rename) is one threat.
  const files = new Set(banners.map((b) => b.payload.hit.path)).size;
  const quarantined = new Set(banners.filter((b) => b.payload.auto_quarantined).map((b) => b.payload.hit.path)).size;
  const waiting = new Set(banners.filter((b) => b.prompt && !b.payload.auto_quarantined).map((b) => b.payload.hit.path)).size;
  // The newest hit of each file real-time protection left in place: its digest is what was found.
  const left = new Map<string, RealtimeHitEvent["hit"]>();
  for (const b of banners) if (!b.payload.auto_quarantined) left.set(b.payload.hit.path, b.payload.hit);
  const onDisk = useOnDisk(Array.from(left.keys()), nonce);
  const toMove = Array.from(left.values()).filter((hit) => onDisk === null || onDisk.has(hit.path));
  const worst = banners.reduce(
    (top, b) => ((SEVERITY_RANK[b.payload.hit.severity.toLowerCase()] ?? 1) > (SEVERITY_RANK[top.toLowerCase()] ?? 1) ? b.payload.hit.severity : top),
    banners[0]!.payload.hit.severity,
  );
  const dismissAll = () => {
    for (const b of banners) onDismiss(b.id);
  };
  // One file after another, each by the digest found in it; every file's outcome is told.
  const quarantineAll = async () => {
    setBusy(true);
    const told: Outcome[] = [];
    for (const hit of toMove) {
      try {
        await quarantineHit(hit);
        told.push({ path: hit.path, ok: true });
      } catch (error) {
        told.push({ path: hit.path, ok: false, message: errorText(error) });
      }
      if (alive()) setOutcomes([...told]);
    }
    if (!alive()) return;
    setBusy(false);
    setNonce((n) => n + 1);
  };
  return (
    <div className="flex flex-col">
      <div role="alert" className={`sticky top-0 z-10 flex items-center gap-3 border-b px-4 py-2.5 text-white shadow-lg ${threatTone(worst)}`}>
        <div className="min-w-0 flex-1">
          <div className="text-sm font-medium">
            {t("threat_summary.title", { count: files })}
            {onDisk !== null && onDisk.size > 0 && <> · {t("threat_summary.on_disk", { count: onDisk.size })}</>}
          </div>
          {(quarantined > 0 || waiting > 0) && (
            <div className="mt-0.5 text-xs text-white/90">
              {[
                quarantined > 0 ? t("threat_summary.quarantined", { count: quarantined }) : null,
                waiting > 0 ? t("threat_summary.waiting", { count: waiting }) : null,
              ]
                .filter(Boolean)
                .join(" · ")}
            </div>
          )}
        </div>
        {toMove.length > 0 && (onDisk === null || onDisk.size > 0) && (
          <button type="button" className={ACTION} disabled={busy} onClick={() => void quarantineAll()}>
            {busy ? t("investigator.quarantining") : t("threat_summary.quarantine_all")}
          </button>
        )}
        <button type="button" className={ACTION} aria-expanded={open} onClick={() => setOpen((v) => !v)}>
          {open ? t("threat_summary.hide") : t("threat_summary.review")}
        </button>
        <button
          type="button"
          aria-label={t("threat_summary.dismiss_all")}
          onClick={dismissAll}
          className="shrink-0 rounded p-1 text-white/70 hover:bg-white/10 hover:text-white"
        >
          <CloseIcon />
        </button>
      </div>
      {outcomes.length > 0 && (
        <ul role="status" aria-label={t("threat_summary.outcome_label")} className={`border-b px-4 py-2 text-xs text-white ${threatTone(worst)}`}>
          {outcomes.map((o) => (
            <li key={o.path} className="flex min-w-0 gap-2">
              <span className="min-w-0 flex-1 truncate font-mono" title={o.path}>
                {o.path}
              </span>
              <span className={`shrink-0 ${o.ok ? "" : "font-semibold"}`}>
                {o.ok ? t("protection_state.mark_quarantined") : t("threat_summary.outcome_failed", { message: o.message })}
              </span>
            </li>
          ))}
        </ul>
      )}
      {open && (
        <div role="group" aria-label={t("threat_summary.list_label")}>
          {banners.map((b) => (
            <ThreatBanner key={b.id} payload={b.payload} prompt={b.prompt} onDismiss={() => onDismiss(b.id)} />
          ))}
        </div>
      )}
    </div>
  );
}

// The stack stands above the page only, right of the sidebar, so the navigation stays in reach
// whatever the banners say.
export function BannerStack({ banners, onDismiss }: { banners: Banner[]; onDismiss: (id: number) => void }) {
  if (banners.length === 0) return null;
  const threats = banners.filter((b): b is Extract<Banner, { kind: "threat" }> => b.kind === "threat");
  const summarised = threats.length >= SUMMARY_FROM;
  return (
    <div
      data-banner-stack=""
      className="flex max-h-[45vh] shrink-0 flex-col overflow-y-auto"
    >
      {summarised && <ThreatSummary banners={threats} onDismiss={onDismiss} />}
      {banners.map((b) =>
        b.kind === "threat" ? (
          summarised ? null : (
            <ThreatBanner key={b.id} payload={b.payload} prompt={b.prompt} onDismiss={() => onDismiss(b.id)} />
          )
        ) : (
          <RansomwareBanner key={b.id} payload={b.payload} onDismiss={() => onDismiss(b.id)} />
        ),
      )}
    </div>
  );
}
