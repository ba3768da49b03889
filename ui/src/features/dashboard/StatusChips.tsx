// Five chips, each a way to the page that owns the figure.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { realtimeActive, type NextRun, type RealtimeStatus, type SignatureStatus, type UpdateMeta, type UrlProtectionStatus } from "../../api";
import { CalendarIcon, GlobeIcon, PackageIcon, ShieldIcon } from "../../components/icons";
import { useRelativeAge } from "../../components/RelativeAge";
import { formatNumber } from "../../i18n";
import type { PageId } from "../../lib/pageProps";
import { countdown } from "./format";

// Not asked yet, the answer, or a failure.
export type Loaded<T> = { state: "pending" } | { state: "ok"; value: T } | { state: "failed" };
export const PENDING = { state: "pending" } as const;

export type Tone = "ok" | "warn" | "off";
// Said after the chip's visible words, for those who cannot see the mark's shape and colour.
const TONE_WORD: Record<Tone, string> = { ok: "ui.chip_tone_ok", warn: "ui.chip_tone_warn", off: "ui.chip_tone_off" };

const WEEK_SECONDS = 7 * 86_400;

export interface ChipSources {
  realtime: Loaded<RealtimeStatus>;
  nextRun: Loaded<NextRun | null>;
  meta: Loaded<UpdateMeta | null>;
  // The database the engine loaded: its count is the one shown, its load error a warning.
  signatures: Loaded<SignatureStatus>;
  web: Loaded<UrlProtectionStatus>;
  quarantineCount: number | null;
}

function ToneMark({ tone }: { tone: Tone }) {
  if (tone === "ok") return <span aria-hidden="true" className="h-2 w-2 shrink-0 rounded-full bg-emerald-400" data-tone="ok" />;
  if (tone === "warn") return <span aria-hidden="true" className="h-2 w-2 shrink-0 rotate-45 bg-amber-400" data-tone="warn" />;
  return <span aria-hidden="true" className="h-2 w-2 shrink-0 rounded-full border border-zinc-500" data-tone="off" />;
}

interface Chip {
  label: string;
  value: string;
  tone: Tone;
  icon: ReactNode;
  page: PageId;
}

export function StatusChips({ sources, onNavigate, nowMs = Date.now() }: { sources: ChipSources; onNavigate: (page: PageId) => void; nowMs?: number }) {
  const { t } = useTranslation();
  const age = useRelativeAge();
  const { realtime, nextRun, meta, web, quarantineCount } = sources;
  const loaded = sources.signatures.state === "ok" ? sources.signatures.value : null;
  const loadError = loaded?.load_error ?? null;

  const realtimeOn = realtime.state === "ok" && realtimeActive(realtime.value);
  const run = nextRun.state === "ok" ? nextRun.value : null;
  const signatures = meta.state === "ok" ? meta.value : null;
  const stale = signatures === null || nowMs / 1000 - signatures.last_updated_unix > WEEK_SECONDS;

  const chips: Chip[] = [
    {
      label: t("system_status.realtime"),
      value: realtime.state === "ok" ? (realtimeOn ? t("common.active") : t("common.inactive")) : "—",
      tone: realtimeOn ? "ok" : "off",
      icon: <ShieldIcon size={14} />,
      page: "settings",
    },
    {
      label: t("system_status.next_scan"),
      value:
        nextRun.state === "failed"
          ? "—"
          : run
            ? t("common.in_time", { time: countdown(run.seconds_from_now) })
            : t("system_status.disabled"),
      tone: run ? "ok" : "off",
      icon: <CalendarIcon size={14} />,
      page: "schedule",
    },
    {
      label: t("system_status.signatures"),
      // The engine's count; the update's record gives only its age. A database that could not be
      // loaded is the chip's news, and Settings holds the update that repairs it.
      value:
        loadError !== null
          ? t("signature_db.chip_not_loaded")
          : meta.state === "failed" || sources.signatures.state === "failed"
            ? "—"
            : signatures
              ? `${loaded ? formatNumber(loaded.entry_count) : "…"} · ${age(signatures.last_updated_unix, nowMs)}`
              : t("system_status.bundled_never_updated"),
      tone: loadError !== null ? "warn" : meta.state === "failed" || sources.signatures.state === "failed" ? "off" : stale ? "warn" : "ok",
      icon: (
        <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" aria-hidden="true">
          <path d="M20 11a8 8 0 0 0-14.9-4M4 4v3h3M4 13a8 8 0 0 0 14.9 4M20 20v-3h-3" />
        </svg>
      ),
      page: "settings",
    },
    {
      label: t("system_status.web"),
      value:
        web.state === "pending"
          ? t("system_status.not_configured")
          : web.state === "failed"
            ? "—"
            : web.value.enabled
              ? t("common.active")
              : t("common.inactive"),
      tone: web.state === "ok" && web.value.enabled ? "ok" : "off",
      icon: <GlobeIcon size={14} />,
      page: "network",
    },
    {
      label: t("system_status.quarantine"),
      value:
        quarantineCount === null
          ? "—"
          : t(quarantineCount === 1 ? "system_status.items_count" : "system_status.items_count_plural", { count: quarantineCount }),
      // What the quarantine holds has been dealt with: a full quarantine is no warning.
      tone: quarantineCount === null ? "off" : "ok",
      icon: <PackageIcon size={14} />,
      page: "quarantine",
    },
  ];

  return (
    <div className="flex flex-wrap gap-2">
      {chips.map((chip) => (
        <button
          key={chip.label + chip.page}
          type="button"
          onClick={() => onNavigate(chip.page)}
          title={`${chip.label}: ${chip.value}`}
          className="flex max-w-full min-w-0 items-center gap-1.5 rounded-full border border-zinc-800 bg-vrell-900/60 px-3 py-1 text-xs text-zinc-300 hover:border-zinc-600"
        >
          <ToneMark tone={chip.tone} />
          <span aria-hidden="true" className="text-zinc-500">{chip.icon}</span>
          <span className="truncate">
            <span className="text-zinc-500">{chip.label}:</span> {chip.value}
            <span className="sr-only">, {t(TONE_WORD[chip.tone])}</span>
          </span>
        </button>
      ))}
    </div>
  );
}
