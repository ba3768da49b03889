// The installed signature bundle and a manual update check. The automatic update has one switch,
// among the page's general switches.
import { useCallback, useEffect, useState } from "react";
import type { TFunction } from "i18next";
import { useTranslation } from "react-i18next";

import { getSignatureMeta, getSignatureStatus, updateSignaturesNow, type SignatureStatus, type UpdateMeta, type UpdateOutcome } from "../../api";
import { BUTTON, InfoRow, Panel } from "../../components/Panel";
import { ErrorBox } from "../../components/States";
import { localCount } from "../../lib/time";
import { localDateTime } from "../../lib/time";
import { describeError } from "../../lib/engineText";

export function shortDigest(sha: string | null | undefined): string {
  if (!sha) return "—";
  return sha.length >= 12 ? `${sha.slice(0, 8)}…${sha.slice(-4)}` : sha;
}

const OUTCOME_TONE: Record<string, string> = {
  Error: "border-red-500/30 bg-red-500/10 text-red-300",
  Updated: "border-emerald-500/30 bg-emerald-500/10 text-emerald-300",
};

// What an update check did, in the user's words: the updater's own message names its steps, URLs
// and the network library's texts, which only a developer reads (it stays under "Details").
function outcomeText(t: TFunction, outcome: UpdateOutcome): string {
  const count = outcome.total_signatures === null ? null : localCount(outcome.total_signatures);
  switch (outcome.status) {
    case "Updated":
      return count === null ? t("signature_db.status_updated") : t("feedback.update_installed", { count });
    case "UpToDate":
      return count === null ? t("signature_db.status_uptodate") : t("feedback.update_current", { count });
    case "Error":
      return /^(manifest|bundle) (fetch|http|body|decode)\b/.test(outcome.message)
        ? t("feedback.update_unreachable")
        : t("feedback.update_failed");
    default:
      return t(`signature_db.status_${String(outcome.status).toLowerCase()}`, { defaultValue: String(outcome.status) });
  }
}

export function SignatureDbSection() {
  const { t } = useTranslation();
  const [meta, setMeta] = useState<UpdateMeta | null>(null);
  // The database the engine loaded: its count is the one shown, whatever the update recorded.
  const [engine, setEngine] = useState<SignatureStatus | null>(null);
  const [loading, setLoading] = useState(true);
  const [checking, setChecking] = useState(false);
  const [outcome, setOutcome] = useState<UpdateOutcome | null>(null);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async () => {
    const [recorded, loaded] = await Promise.allSettled([getSignatureMeta(), getSignatureStatus()]);
    if (recorded.status === "fulfilled") setMeta(recorded.value);
    else setError(describeError(t, recorded.reason));
    setEngine(loaded.status === "fulfilled" ? loaded.value : null);
    setLoading(false);
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const check = async () => {
    setChecking(true);
    setError(null);
    setOutcome(null);
    try {
      setOutcome(await updateSignaturesNow());
      await load();
    } catch (e) {
      setError(describeError(t, e));
    } finally {
      setChecking(false);
    }
  };

  const value = (text: string) => (loading ? "…" : text);
  const loadError = engine?.load_error ?? null;
  const total =
    loadError === null && meta === null ? t("signature_db.bundled_only") : engine === null ? "—" : localCount(engine.entry_count);
  const updated = meta && meta.last_updated_unix > 0 ? localDateTime(meta.last_updated_unix) : t("signature_db.never");
  const status = outcome ? String(outcome.status) : "";

  return (
    <Panel
      title={t("signature_db.title")}
      desc={t("signature_db.desc")}
      action={
        <button type="button" className={BUTTON} disabled={checking} onClick={() => void check()}>
          {checking ? t("signature_db.checking") : t("signature_db.check")}
        </button>
      }
    >
      {loadError !== null && (
        <div role="alert" className="mt-3 rounded-lg border border-red-500/30 bg-red-500/10 px-3 py-2 text-sm text-red-300">
          <p>{t("signature_db.load_error", { error: loadError })}</p>
          <button type="button" className={`${BUTTON} mt-2`} disabled={checking} onClick={() => void check()}>
            {checking ? t("signature_db.checking") : t("signature_db.repair")}
          </button>
        </div>
      )}
      <div className="mt-3">
        <InfoRow label={t("signature_db.total_signatures")}>{value(total)}</InfoRow>
        <InfoRow label={t("signature_db.last_updated")}>{value(updated)}</InfoRow>
        <InfoRow label={t("signature_db.sha256")}>
          <span className="font-mono">{value(shortDigest(meta?.installed_sha256))}</span>
        </InfoRow>
        <InfoRow label={t("signature_db.source")}>
          <span className="block truncate whitespace-nowrap" title={meta?.source_url}>
            {value(meta?.source_url || "—")}
          </span>
        </InfoRow>
      </div>
      {outcome && (
        <div
          role="status"
          className={`mt-2 rounded-lg border px-3 py-2 text-sm ${OUTCOME_TONE[status] ?? "border-zinc-700 bg-zinc-800/40 text-zinc-300"}`}
        >
          <p>{outcomeText(t, outcome)}</p>
          {status === "Error" && outcome.message && (
            <details className="mt-1 text-xs text-zinc-400">
              <summary className="cursor-pointer">{t("feedback.details")}</summary>
              <p className="mt-1 font-mono break-words">{outcome.message}</p>
            </details>
          )}
        </div>
      )}
      <div className="mt-2">
        <ErrorBox message={error} />
      </div>
    </Panel>
  );
}
