// One stored alert: severity bar, kind icon, title line, message, metadata chips and actions.
import { memo } from "react";
import { useTranslation } from "react-i18next";

import type { Alert } from "../../api";
import { LockIcon, SearchIcon, ShieldIcon } from "../../components/icons";
import { FittedPathText } from "../../components/PathText";
import { useRelativeAge } from "../../components/RelativeAge";
import { alertText, autoActionText, severityText } from "../../lib/engineText";
import { displayPath } from "../../lib/pathDisplay";
import { alertTone, metadataChips, parseMetadata, type AlertTone } from "./alertView";

const BAR: Record<AlertTone, string> = {
  critical: "bg-red-500",
  high: "bg-orange-500",
  medium: "bg-amber-400",
  info: "bg-cyan-400",
  other: "bg-zinc-500",
};
const CHIP: Record<AlertTone, string> = {
  critical: "border-red-500/40 bg-red-500/15 text-red-300",
  high: "border-orange-500/40 bg-orange-500/15 text-orange-300",
  medium: "border-amber-500/40 bg-amber-500/15 text-amber-300",
  info: "border-cyan-500/40 bg-cyan-500/15 text-cyan-300",
  other: "border-zinc-600/50 bg-zinc-700/30 text-zinc-400",
};

const NONE: readonly string[] = [];

function KindIcon({ kind }: { kind: string }) {
  const common = { size: 18, "data-kind-icon": kind } as const;
  if (kind === "ransomware") return <LockIcon {...common} data-icon="lock" />;
  if (kind === "realtime_threat") return <ShieldIcon {...common} data-icon="shield" />;
  if (kind === "scan_complete") return <SearchIcon {...common} data-icon="magnifier" />;
  const cross = kind === "self_test_failed";
  return (
    <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" aria-hidden="true" data-icon={cross ? "cross" : "exclamation"}>
      <circle cx="12" cy="12" r="9" />
      {cross ? <path d="M9 9l6 6M15 9l-6 6" /> : <path d="M12 7v6M12 16.5v.5" />}
    </svg>
  );
}

export function useAlertAge() {
  const age = useRelativeAge();
  return (occurredMs: number, nowMs: number): string => age(occurredMs / 1000, nowMs);
}

export interface AlertRowProps {
  alert: Alert;
  // The paths of the other alerts on the page, which this one's cut must never read the same as.
  among?: readonly string[];
  expanded: boolean;
  nowMs: number;
  onAck: (id: number) => void;
  onToggle: (id: number) => void;
}

export const AlertRow = memo(function AlertRow({ alert, among = NONE, expanded, nowMs, onAck, onToggle }: AlertRowProps) {
  const { t, i18n } = useTranslation();
  const age = useAlertAge();
  const tone = alertTone(alert.severity);
  const text = alertText(t, i18n.language, alert);
  const meta = parseMetadata(alert.metadata_json);
  const chips = metadataChips(meta);
  const path = typeof meta?.path === "string" ? meta.path : null;
  const after = path !== null ? text.message.slice(path.length).trim() : "";
  const rest = after === `(${severityText(t, alert.severity)})` ? "" : after;
  const unread = alert.acknowledged_at === null;
  return (
    <li
      data-alert-id={alert.id}
      data-tone={tone}
      className={`flex min-w-0 overflow-hidden rounded-lg border border-zinc-800 ${unread ? "bg-vrell-900" : "bg-vrell-900/40"}`}
    >
      <span aria-hidden="true" data-bar={tone} className={`w-1 shrink-0 ${BAR[tone]}`} />
      <div className="flex min-w-0 flex-1 gap-3 px-3 py-2.5">
        <span className="mt-0.5 shrink-0 text-zinc-400">
          <KindIcon kind={alert.kind} />
        </span>
        <div className="min-w-0 flex-1">
          <div className="flex min-w-0 flex-wrap items-center gap-2">
            <span className={`min-w-0 truncate text-sm font-medium ${unread ? "text-zinc-50" : "text-zinc-400"}`}>{displayPath(text.title)}</span>
            <span className={`rounded border px-1.5 py-0.5 text-xs font-semibold tracking-wide uppercase ${CHIP[tone]}`}>{severityText(t, alert.severity)}</span>
            {alert.auto_action_taken && (
              <span className="rounded border border-zinc-700 bg-zinc-800/60 px-1.5 py-0.5 text-xs text-zinc-400">{autoActionText(t, alert.auto_action_taken)}</span>
            )}
            <span className="ml-auto shrink-0 text-xs text-zinc-500">{age(alert.occurred_at, nowMs)}</span>
          </div>
          {path !== null && text.message.startsWith(path) ? (
            // A message that starts with the file's path loses the middle of the path, never
            // its end, so two files in one folder still read apart. What follows the path is
            // kept unless it only repeats the severity the chip beside the title shows.
            <div className="mt-0.5 flex min-w-0 gap-1 text-xs text-zinc-400" title={displayPath(text.message)}>
              <div className="min-w-0 flex-1">
                <FittedPathText value={path} max={96} among={among} className="font-mono" />
              </div>
              {rest !== "" && <span className="shrink-0 whitespace-pre">{displayPath(rest)}</span>}
            </div>
          ) : (
            <p className="mt-0.5 truncate text-xs text-zinc-400" title={displayPath(text.message)}>
              {displayPath(text.message)}
            </p>
          )}
          {chips.length > 0 && (
            <div className="mt-1.5 flex flex-wrap gap-1.5">
              {chips.map((chip) => {
                const label = t(chip.label);
                const box = "rounded border border-zinc-800 bg-vrell-950/60 px-1.5 py-0.5 font-mono text-xs text-zinc-400";
                return chip.key === "path" ? (
                  <span key={chip.key} title={`${label}: ${displayPath(chip.value)}`} className={`flex w-[28rem] max-w-full min-w-0 gap-1 ${box}`}>
                    <span className="shrink-0">{label}:</span>
                    <span className="min-w-0 flex-1">
                      <FittedPathText value={chip.value} max={60} among={among} />
                    </span>
                  </span>
                ) : (
                  <span key={chip.key} title={`${label}: ${displayPath(chip.value)}`} className={`max-w-[280px] truncate ${box}`}>
                    {label}: {displayPath(chip.value)}
                  </span>
                );
              })}
            </div>
          )}
          {expanded && meta && (
            <pre className="mt-2 max-h-64 overflow-auto rounded-md border border-zinc-800 bg-vrell-950 p-2 text-xs whitespace-pre-wrap text-zinc-300 wrap-anywhere">
              {JSON.stringify(meta, (_, value: unknown) => (typeof value === "string" ? displayPath(value) : value), 2)}
            </pre>
          )}
        </div>
        <div className="flex shrink-0 flex-col items-end gap-1">
          {unread && (
            <button type="button" onClick={() => onAck(alert.id)} className="rounded-md border border-cyan-500/50 px-2.5 py-1 text-xs text-cyan-300 hover:bg-cyan-500/10">
              {t("alerts.acknowledge")}
            </button>
          )}
          {alert.metadata_json && (
            <button type="button" onClick={() => onToggle(alert.id)} aria-expanded={expanded} className="rounded-md border border-zinc-700 px-2.5 py-1 text-xs text-zinc-300 hover:bg-zinc-800">
              {expanded ? t("alerts.hide") : t("alerts.details")}
            </button>
          )}
        </div>
      </div>
    </li>
  );
});
