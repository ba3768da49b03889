// One system scan finding with its actions; the row keeps its own success or error text until
// its next action.
import { useState } from "react";
import { useTranslation } from "react-i18next";

import { killSuspiciousProcess, quarantineThreat } from "../../api";
import { findingPath, quarantineHash, sourceLabelKey, type Finding } from "./findings";
import { PathText } from "../../components/PathText";
import { describeError } from "../../lib/engineText";
import { displayPath } from "../../lib/pathDisplay";

type Action = "quarantine" | "kill";

// The chip compares the exact words the back end uses.
function chipClass(severity: string): string {
  if (severity === "Critical" || severity === "High") return "border-red-500/40 bg-red-500/15 text-red-300";
  if (severity === "Medium") return "border-amber-500/40 bg-amber-500/15 text-amber-300";
  return "border-zinc-600/50 bg-zinc-700/30 text-zinc-400";
}

const OUTLINE =
  "rounded-md border px-2.5 py-1 text-xs font-medium disabled:cursor-not-allowed disabled:opacity-50";
const RED_OUTLINE = `${OUTLINE} border-red-500/50 text-red-300 hover:bg-red-500/10`;

export function FindingRow({ finding, canKill }: { finding: Finding; canKill: boolean }) {
  const { t } = useTranslation();
  const [busy, setBusy] = useState<Action | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const label =
    finding.kind === "process"
      ? t("system_scan.process_pid", { pid: finding.data.pid })
      : t(sourceLabelKey(finding.data.source), { defaultValue: finding.data.source });
  // The quarantine record keeps the identifier, as it always has.
  const recordName = finding.kind === "process" ? label : finding.data.source;
  const path = findingPath(finding);
  const fileHash = quarantineHash(finding);
  const canQuarantine = path !== null && fileHash !== null;
  const { command_line: commandLine, signals, severity } = finding.data;

  const act = async (action: Action, work: () => Promise<unknown>, done: string) => {
    setBusy(action);
    setError(null);
    setSuccess(null);
    try {
      await work();
      setSuccess(done);
    } catch (e) {
      setError(describeError(t, e));
    } finally {
      setBusy(null);
    }
  };

  const quarantine = () =>
    act(
      "quarantine",
      () =>
        quarantineThreat({ path: path!, signatureName: `Persistence:${recordName}`, severity, fileHash: fileHash! }),
      t("system_scan.quarantined"),
    );
  const kill = () =>
    act(
      "kill",
      () => killSuspiciousProcess((finding.data as { pid: number }).pid),
      t("system_scan.process_killed"),
    );

  return (
    <li className="rounded-lg border border-zinc-800 bg-vrell-900/60 p-3 text-sm">
      <div className="flex flex-wrap items-center gap-2 text-xs text-zinc-400">
        <span
          className={`rounded border px-1.5 py-0.5 text-xs font-semibold tracking-wide uppercase ${chipClass(severity)}`}
        >
          {severity}
        </span>
        <span>
          {label} · {t("system_scan.risk", { score: finding.data.risk_score })}
        </span>
      </div>
      <p className="mt-1.5 font-medium break-all text-zinc-100">
        {finding.kind === "process" ? (
          <>
            <PathText value={finding.data.name} max={80} wrap /> ({t("system_scan.parent")}:{" "}
            <PathText value={finding.data.parent_name || "?"} max={80} wrap />)
          </>
        ) : (
          <PathText value={finding.data.name} max={120} wrap />
        )}
      </p>
      {path && (
        <p className="mt-0.5 font-mono text-xs break-all text-zinc-400">
          <PathText value={path} max={96} wrap />
        </p>
      )}
      {commandLine && (
        <pre className="mt-2 rounded-md bg-zinc-950/60 px-2.5 py-1.5 font-mono text-xs break-all whitespace-pre-wrap text-zinc-300">
          <PathText value={commandLine} max={400} wrap />
        </pre>
      )}
      {signals.length > 0 && (
        <ul className="mt-2 list-disc space-y-0.5 pl-5 text-xs text-zinc-400">
          {signals.map((signal, i) => (
            <li key={i}>{displayPath(signal)}</li>
          ))}
        </ul>
      )}
      {(canQuarantine || canKill) && (
        <div className="mt-2.5 flex flex-wrap items-center gap-2">
          {canQuarantine && (
            <button type="button" className={RED_OUTLINE} disabled={busy !== null} onClick={() => void quarantine()}>
              {busy === "quarantine" ? "…" : t("system_scan.quarantine_target")}
            </button>
          )}
          {canKill && (
            <button type="button" className={RED_OUTLINE} disabled={busy !== null} onClick={() => void kill()}>
              {busy === "kill" ? "…" : t("system_scan.kill_process")}
            </button>
          )}
          {success && <span className="text-xs text-emerald-400">{success}</span>}
          {error && (
            <span role="alert" className="text-xs break-words text-red-400">
              {error}
            </span>
          )}
        </div>
      )}
    </li>
  );
}
