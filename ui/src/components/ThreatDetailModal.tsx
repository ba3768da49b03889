// One threat in detail: path and hash ready to copy, the cloud reputation of its hash when the user
// asks for it, and the actions its caller supplies. Nothing leaves the machine on opening: the
// lookup sends the SHA-256 to the cloud service, so the user starts it, told what it sends.
import { useEffect, useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { checkFileReputation, type Reputation } from "../api";
import { describeError, matchText, threatDescription } from "../lib/engineText";
import { displayPath } from "../lib/pathDisplay";
import { useAlive } from "../lib/useAlive";
import { SeverityChip } from "./SeverityChip";
import { toast } from "./toast";
import { Modal } from "./Modal";

export interface DetailThreat {
  path: string;
  signature_name: string;
  severity: string;
  hash: string;
  match_type?: string;
  description?: string;
  path_bytes?: number[];
}

type Action = (threat: DetailThreat) => Promise<unknown>;

type Lookup =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "done"; reputation: Reputation }
  | { kind: "failed"; message: string };

export interface ThreatDetailModalProps {
  threat: DetailThreat;
  inQuarantine?: boolean;
  onClose: () => void;
  onQuarantine?: Action;
  onRestore?: Action;
  onDelete?: Action;
}

// Red from 30 % of the engines, amber for any detection, plain otherwise.
export function reputationTone(rep: Pick<Reputation, "detection_count" | "engines_total">) {
  const ratio = rep.engines_total > 0 ? rep.detection_count / rep.engines_total : 0;
  if (ratio >= 0.3) return "text-red-300";
  if (rep.detection_count > 0) return "text-amber-300";
  return "text-zinc-300";
}

function CopyBox({ value, mono = false }: { value: string; mono?: boolean }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = () => {
    navigator.clipboard?.writeText(value).then(
      () => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), 1500);
      },
      () => undefined,
    );
  };
  return (
    <div className="flex items-start gap-2 rounded-md border border-zinc-800 bg-vrell-950/60 p-2">
      <span className={`min-w-0 flex-1 text-xs break-all text-zinc-200 ${mono ? "font-mono" : ""}`}>{displayPath(value)}</span>
      <button type="button" onClick={copy} className="shrink-0 rounded border border-zinc-700 px-2 py-0.5 text-xs text-zinc-300 hover:bg-zinc-800">
        {t(copied ? "ui.copied" : "ui.copy")}
      </button>
    </div>
  );
}

export function ThreatDetailModal({ threat, inQuarantine = false, onClose, onQuarantine, onRestore, onDelete }: ThreatDetailModalProps) {
  const { t } = useTranslation();
  const titleId = useId();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [lookup, setLookup] = useState<Lookup>({ kind: "idle" });
  const alive = useAlive();

  useEffect(() => {
    // Another threat: an answer still coming for the previous hash is dropped.
    alive.next();
    setLookup({ kind: "idle" });
  }, [threat.hash, alive]);

  const askCloud = () => {
    const wanted = alive.next();
    setLookup({ kind: "checking" });
    checkFileReputation(threat.hash).then(
      (rep) => {
        if (wanted()) setLookup({ kind: "done", reputation: rep });
      },
      (e: unknown) => {
        if (wanted()) setLookup({ kind: "failed", message: describeError(t, e) });
      },
    );
  };
  const reputation = lookup.kind === "done" && lookup.reputation.verdict !== "unknown" ? lookup.reputation : null;

  const run = async (failure: "quarantine_failed" | "restore_failed" | "delete_failed", action: Action, done?: string) => {
    setBusy(true);
    setError(null);
    try {
      await action(threat);
      // The dialog goes away with the file: the toast is what tells the user it happened.
      if (done) toast.success(done);
      if (alive()) onClose();
    } catch (e) {
      if (alive()) setError(t(`threat_detail.${failure}`, { message: describeError(t, e) }));
    } finally {
      if (alive()) setBusy(false);
    }
  };

  const match = matchText(t, threat.match_type);
  const description = threatDescription(t, threat.description);
  return (
    <Modal
      onClose={onClose}
      labelledBy={titleId}
      overlayClassName="fixed inset-0 z-[66] flex items-center justify-center bg-black/60 p-4"
      className="max-h-[85vh] w-[min(640px,100%)] overflow-y-auto rounded-xl border border-zinc-800 bg-vrell-900 p-5 text-zinc-200 shadow-2xl"
    >
        <div className="flex items-start gap-3">
          <div className="min-w-0 flex-1">
            <div className="flex min-w-0 items-center gap-2">
              <h2 id={titleId} className="truncate text-base font-semibold text-zinc-100">
                {threat.signature_name}
              </h2>
              <SeverityChip severity={threat.severity} withMark={false} />
              {match && (
                <span className="shrink-0 rounded border border-zinc-700 px-1.5 py-0.5 text-xs text-zinc-400">{match}</span>
              )}
            </div>
            {description && <p className="mt-1 text-xs text-zinc-400">{description}</p>}
          </div>
          <button type="button" onClick={onClose} className="shrink-0 rounded-md border border-zinc-700 px-2.5 py-1 text-xs text-zinc-300 hover:bg-zinc-800">
            {t("common.close")}
          </button>
        </div>

        <section className="mt-4 space-y-1.5">
          <h3 className="text-xs font-semibold tracking-wider text-zinc-500 uppercase">{t("threat_detail.file_path")}</h3>
          <CopyBox value={threat.path} />
        </section>
        <section className="mt-3 space-y-1.5">
          <h3 className="text-xs font-semibold tracking-wider text-zinc-500 uppercase">{t("threat_detail.sha256")}</h3>
          <CopyBox value={threat.hash} mono />
        </section>

        {threat.hash.length === 64 && !reputation && (
          <section className="mt-3 space-y-1.5 text-sm">
            <h3 className="text-xs font-semibold tracking-wider text-zinc-500 uppercase">{t("threat_detail.cloud_reputation_live")}</h3>
            {lookup.kind === "done" ? (
              <p className="text-zinc-400">{t("feedback.reputation_unknown")}</p>
            ) : (
              <div className="flex flex-wrap items-center gap-3">
                <button
                  type="button"
                  disabled={lookup.kind === "checking"}
                  onClick={askCloud}
                  className="shrink-0 rounded-md border border-zinc-700 px-2.5 py-1 text-xs text-zinc-200 hover:bg-zinc-800 disabled:opacity-50"
                >
                  {lookup.kind === "checking" ? t("threat_detail.checking") : t("feedback.reputation_check")}
                </button>
                <p className="min-w-0 flex-1 text-xs text-zinc-400">{t("feedback.reputation_sends")}</p>
              </div>
            )}
            {lookup.kind === "failed" && (
              <p role="alert" className="text-xs break-words text-red-300">
                {t("feedback.reputation_failed", { message: lookup.message })}
              </p>
            )}
          </section>
        )}

        {reputation && (
          <section className="mt-3 space-y-1 text-sm">
            <h3 className="text-xs font-semibold tracking-wider text-zinc-500 uppercase">{t("threat_detail.cloud_reputation_live")}</h3>
            <p className={reputationTone(reputation)}>
              {t("threat_detail.cloud_detection", {
                count: reputation.detection_count,
                total: reputation.engines_total === 0 ? "?" : reputation.engines_total,
              })}
            </p>
            {reputation.family && (
              <p className="text-zinc-300">
                {t("threat_detail.family")} <span className="font-mono">{reputation.family}</span>
              </p>
            )}
          </section>
        )}

        {error && (
          <div role="alert" className="mt-3 rounded-md border border-red-500/30 bg-red-500/10 px-3 py-2 text-sm break-words text-red-300">
            {error}
          </div>
        )}

        <div className="mt-5 flex justify-end gap-2">
          {!inQuarantine && onQuarantine && (
            <button type="button" disabled={busy} onClick={() => void run("quarantine_failed", onQuarantine, t("ui.toast_quarantined", { name: threat.signature_name }))} className="rounded-md bg-cyan-600 px-3.5 py-1.5 text-sm font-medium text-white hover:bg-cyan-700 disabled:opacity-50">
              {t("threat_detail.quarantine")}
            </button>
          )}
          {inQuarantine && onRestore && (
            <button type="button" disabled={busy} onClick={() => void run("restore_failed", onRestore)} className="rounded-md border border-cyan-500/60 px-3.5 py-1.5 text-sm text-cyan-300 hover:bg-cyan-500/10 disabled:opacity-50">
              {t("common.restore")}
            </button>
          )}
          {inQuarantine && onDelete && (
            <button type="button" disabled={busy} onClick={() => void run("delete_failed", onDelete)} className="rounded-md border border-red-500/60 px-3.5 py-1.5 text-sm text-red-300 hover:bg-red-500/10 disabled:opacity-50">
              {t("threat_detail.delete_file")}
            </button>
          )}
        </div>
    </Modal>
  );
}
