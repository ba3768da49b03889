// The protection summary at the top of the dashboard, with the engine check. Its title is the
// page's one state of protection (see protection.ts); its figures are what the engine answers:
// a quiet self-test when the page opens asks it, "Verify engine" asks again with a toast, and
// what neither told reads "unknown".
import { useEffect, useState } from "react";
import type { TFunction } from "i18next";
import { useTranslation } from "react-i18next";

import {
  runSelfTestNow,
  systemProtectionStatus,
  type SelfTestReport,
  type SignatureStatus,
  type SystemProtectionStatus,
} from "../../api";
import { selfTestWithToast } from "../../components/announce";
import { ShieldCheckIcon, WarningIcon } from "../../components/icons";
import { formatNumber } from "../../i18n";
import { displayPath } from "../../lib/pathDisplay";
import { useAlive } from "../../lib/useAlive";
import type { ProtectionState } from "./protection";
import type { Loaded } from "./StatusChips";

function Figure({ caption, value, tone = "text-zinc-100" }: { caption: string; value: string; tone?: string }) {
  return (
    <div className="min-w-0">
      <div className={`truncate text-sm font-semibold ${tone}`}>{value}</div>
      <div className="text-xs tracking-wide text-zinc-500 uppercase">{caption}</div>
    </div>
  );
}

// A status pill; without `active` it is a plain note.
function Pill({ label, active }: { label: string; active?: boolean }) {
  const { t } = useTranslation();
  return (
    <span
      className={`rounded-full border px-2.5 py-0.5 text-xs ${
        active ? "border-emerald-500/40 bg-emerald-500/10 text-emerald-300" : "border-zinc-700 bg-zinc-800/50 text-zinc-400"
      }`}
    >
      {active === undefined ? label : `${label} · ${t(active ? "dashboard.hero_pill_active" : "dashboard.hero_pill_off")}`}
    </span>
  );
}

// The other malware scanner of this system when one runs (the back end's "defender" fields tell
// of it), else the note that ours is the only one.
function ScannerPill({ status }: { status: SystemProtectionStatus }) {
  const { t } = useTranslation();
  if (!status.defender_active) return <Pill label={t("dashboard.hero_pill_only_scanner")} />;
  const label = status.defender_engine_version
    ? t("dashboard.hero_pill_clamav", { version: status.defender_engine_version })
    : t("dashboard.hero_pill_clamav_unversioned");
  return <Pill label={label} active />;
}

const RadarIcon = () => (
  <svg width="26" height="26" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" aria-hidden="true">
    <circle cx="12" cy="12" r="2" />
    <path d="M16.2 7.8a6 6 0 0 1 0 8.4M7.8 16.2a6 6 0 0 1 0-8.4M19 5a10 10 0 0 1 0 14M5 19A10 10 0 0 1 5 5" />
  </svg>
);

type Tone = "good" | "busy" | "warn" | "bad" | "none";

const TONES: Record<Tone, { frame: string; badge: string }> = {
  good: { frame: "border-emerald-500/20 bg-emerald-500/[0.06]", badge: "bg-emerald-500/15 text-emerald-300" },
  busy: { frame: "border-cyan-500/20 bg-cyan-500/[0.05]", badge: "bg-cyan-500/15 text-cyan-300" },
  warn: { frame: "border-amber-500/25 bg-amber-500/[0.06]", badge: "bg-amber-500/15 text-amber-300" },
  bad: { frame: "border-red-500/30 bg-red-500/[0.07]", badge: "bg-red-500/15 text-red-300" },
  none: { frame: "border-zinc-700/60 bg-zinc-500/[0.04]", badge: "bg-zinc-500/15 text-zinc-300" },
};

type Sub = { key: string; values?: Record<string, string | number> };

function missingSub(missing: string[]): Sub {
  return { key: "scan_outcome.hero_missing_sub", values: { count: missing.length, folders: missing.map(displayPath).join(", ") } };
}

// A store's name as the user knows it; a name this window does not know is shown as it is.
export function storeNames(t: TFunction, stores: readonly string[]): string {
  return stores.map((s) => t(`protection_state.store_${s}`, { defaultValue: s })).join(", ");
}

function heroWords(state: ProtectionState, t: TFunction): { title: string; tone: Tone; sub?: Sub } {
  switch (state.kind) {
    case "scanning":
      return { title: "dashboard.hero_scanning", tone: "busy", sub: { key: "dashboard.hero_subline_scanning" } };
    case "attention":
      return { title: "scan_outcome.hero_attention", tone: "bad", sub: { key: "protection_state.hero_attention_sub", values: { count: state.outstanding } } };
    case "stores_closed":
      return { title: "protection_state.hero_stores_closed", tone: "bad", sub: { key: "protection_state.hero_stores_closed_sub", values: { stores: storeNames(t, state.stores) } } };
    case "api_held":
      return { title: "protection_state.hero_api_held", tone: "bad", sub: { key: "protection_state.hero_api_held_sub", values: { problem: state.problem } } };
    case "api_closing":
      return { title: "protection_state.hero_api_closing", tone: "warn", sub: { key: "protection_state.hero_api_closing_sub" } };
    case "signatures_unloaded":
      return { title: "protection_state.hero_signatures_unloaded", tone: "bad", sub: { key: "protection_state.hero_signatures_unloaded_sub", values: { problem: state.problem } } };
    case "checking":
      return { title: "scan_outcome.hero_checking", tone: "none" };
    case "unknown":
      return { title: "scan_outcome.hero_unknown", tone: "none" };
    case "realtime_off":
      return {
        title: "scan_outcome.hero_realtime_off",
        tone: "warn",
        sub: { key: state.unfinished ? "scan_outcome.hero_incomplete_sub" : state.partial ? "scan_outcome.hero_partial_sub" : "scan_outcome.hero_realtime_off_sub" },
      };
    case "watching_nothing":
      return {
        title: "scan_outcome.hero_watching_nothing",
        tone: "warn",
        sub: state.missing.length > 0 ? missingSub(state.missing) : { key: "scan_outcome.hero_watching_nothing_sub" },
      };
    case "no_signatures":
      return {
        title: "protection_state.hero_no_signatures",
        tone: "warn",
        sub: state.missing.length > 0 ? missingSub(state.missing) : { key: "protection_state.hero_no_signatures_sub" },
      };
    case "no_scan":
      return { title: "standing.hero_no_scan", tone: "warn", sub: state.missing.length > 0 ? missingSub(state.missing) : { key: "standing.hero_no_scan_sub" } };
    case "scan_unfinished":
      return { title: "standing.hero_unfinished", tone: "warn", sub: state.missing.length > 0 ? missingSub(state.missing) : { key: "standing.hero_unfinished_sub" } };
    case "scan_partial":
      return {
        title: "left_out.hero_title",
        tone: "warn",
        sub:
          state.missing.length > 0
            ? missingSub(state.missing)
            : state.leftOut > 0
              ? { key: "left_out.hero_sub", values: { count: state.leftOut, n: formatNumber(state.leftOut) } }
              : { key: "left_out.hero_folders_sub" },
      };
    case "catching_up":
      return {
        title: "protection_state.hero_catching_up",
        tone: "warn",
        sub: { key: "protection_state.hero_catching_up_sub", values: { folders: state.folders.map(displayPath).join(", ") } },
      };
    case "protected":
      if (state.missing.length > 0) return { title: "dashboard.hero_protected", tone: "good", sub: missingSub(state.missing) };
      return { title: "dashboard.hero_protected", tone: "good" };
  }
}

type EngineAnswer = { state: "asking" } | { state: "known"; report: SelfTestReport } | { state: "silent" };

export function DashboardHero({ state, signatures }: { state: ProtectionState; signatures: Loaded<SignatureStatus> }) {
  const { t } = useTranslation();
  const [status, setStatus] = useState<SystemProtectionStatus | null>(null);
  const [engine, setEngine] = useState<EngineAnswer>({ state: "asking" });
  const [verifying, setVerifying] = useState(false);
  const alive = useAlive();

  useEffect(() => {
    systemProtectionStatus().then(
      (s) => {
        if (alive()) setStatus(s);
      },
      () => undefined,
    );
    // The engine's own figures, asked quietly once the page opens (a short check: one tiny file
    // and the rule folder's listing).
    const wanted = alive.next();
    runSelfTestNow().then(
      (report) => {
        if (wanted()) setEngine({ state: "known", report });
      },
      () => {
        if (wanted()) setEngine({ state: "silent" });
      },
    );
  }, [alive]);

  const verify = async () => {
    setVerifying(true);
    const wanted = alive.next();
    const answer = await selfTestWithToast("ui.toast_verify_failed");
    if (!alive()) return;
    if (answer && wanted()) setEngine({ state: "known", report: answer });
    setVerifying(false);
  };

  const scanning = state.kind === "scanning";
  const words = heroWords(state, t);
  const tone = TONES[words.tone];
  const subline = words.sub
    ? t(words.sub.key, words.sub.values ?? {})
    : status
      ? t(status.defender_active ? "dashboard.hero_note_beside_clamav" : "dashboard.hero_note_only_scanner")
      : t("dashboard.hero_subline_protected");
  const report = engine.state === "known" ? engine.report : null;
  const allPassed = report !== null && report.tests_passed === report.tests_total;
  const unknown = t("scan_outcome.unknown");
  const pending = t("scan_outcome.checking");
  const engineFigure = (value: (r: SelfTestReport) => string) =>
    report ? value(report) : engine.state === "asking" ? pending : unknown;
  const loadedCount = signatures.state === "ok" ? formatNumber(signatures.value.entry_count) : null;

  return (
    <section className={`rounded-2xl border p-5 ${tone.frame}`}>
      <div className="flex flex-wrap items-center gap-5">
        <div className={`relative flex h-14 w-14 shrink-0 items-center justify-center rounded-full ${tone.badge}`}>
          {scanning ? <RadarIcon /> : words.tone === "good" ? <ShieldCheckIcon size={26} /> : <WarningIcon size={26} />}
          {words.tone === "good" && (
            <span aria-hidden="true" className="absolute top-1 right-1 h-2.5 w-2.5 animate-pulse rounded-full bg-emerald-400" />
          )}
        </div>
        {/* The state's words take the row's room first: in a narrow window the engine check moves
            under them rather than squeezing the title onto three lines. */}
        <div className="min-w-[12rem] flex-1 basis-[26rem]">
          {/* A state, not a section: the page's first heading is its title below. */}
          <p className="text-lg font-semibold text-zinc-50" data-testid="hero-state">
            {t(words.title)}
          </p>
          <p className="mt-0.5 text-sm text-zinc-400">{subline}</p>
          {status && (
            <div className="mt-2 flex flex-wrap gap-2">
              <ScannerPill status={status} />
              <Pill label={t("dashboard.hero_pill_firewall")} active={status.firewall_active} />
            </div>
          )}
        </div>
        <div className="ml-auto flex flex-col items-end gap-1">
          <button
            type="button"
            onClick={() => void verify()}
            disabled={verifying}
            className="rounded-lg border border-emerald-500/40 bg-emerald-500/10 px-3.5 py-1.5 text-sm font-medium text-emerald-200 hover:bg-emerald-500/20 disabled:opacity-60"
          >
            {verifying ? t("dashboard.hero_verifying") : t("dashboard.hero_verify_engine")}
          </button>
          <span className="text-xs text-zinc-500">{t("dashboard.hero_verify_caption")}</span>
        </div>
      </div>
      <div className="mt-4 grid grid-cols-2 gap-3 border-t border-emerald-500/10 pt-4 sm:grid-cols-4">
        {/* The database the engine loaded (the count the chip, Settings, the wizard and About
            show), from the self-test or the engine's own answer. */}
        <Figure
          caption={t("dashboard.hero_signatures")}
          value={report ? formatNumber(report.signature_db_count) : (loadedCount ?? engineFigure(() => ""))}
        />
        <Figure caption={t("dashboard.hero_yara_rules")} value={engineFigure((r) => formatNumber(r.yara_rule_count))} />
        <Figure caption={t("dashboard.hero_ml_model")} value={engineFigure((r) => r.model_version)} />
        <Figure
          caption={t("dashboard.hero_self_test")}
          value={report ? `${report.tests_passed}/${report.tests_total}` : engine.state === "asking" ? pending : t("dashboard.hero_self_test_not_run")}
          tone={report ? (allPassed ? "text-emerald-300" : "text-red-300") : "text-zinc-400"}
        />
      </div>
    </section>
  );
}
