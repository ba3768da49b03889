// The restore question for one quarantined file. Two consents, never one for the other: a
// Critical threat comes back only with its box ticked, and a file already at the destination is
// replaced only once this dialog has named it (size, last change) and the user chose to replace
// it, or the threat comes back beside it under a new name. A failed restore shows its error here,
// and the dialog stays open.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import { restoreDestination, restoreQuarantined, type QuarantineEntry, type RestoreDestination } from "../../api";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { Markup } from "../../components/Markup";
import { describeError } from "../../lib/engineText";
import { displayPath } from "../../lib/pathDisplay";
import { formatSize } from "../../lib/size";
import { localDateTime } from "../../lib/time";
import { useAlive } from "../../lib/useAlive";

export const isCritical = (entry: Pick<QuarantineEntry, "severity">) =>
  entry.severity.toLowerCase().includes("critical");

type Look =
  | { state: "looking" }
  | { state: "free" }
  | { state: "taken"; file: RestoreDestination }
  | { state: "failed"; error: string };

export function RestoreDialog({
  entry,
  onClose,
  onRestored,
}: {
  entry: QuarantineEntry;
  onClose: () => void;
  onRestored: () => void;
}) {
  const { t } = useTranslation();
  const alive = useAlive();
  const [force, setForce] = useState(false);
  const [choice, setChoice] = useState<"replace" | "beside" | null>(null);
  const [look, setLook] = useState<Look>({ state: "looking" });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const critical = isCritical(entry);

  useEffect(() => {
    restoreDestination(entry.id, null).then(
      (file) => alive() && setLook(file ? { state: "taken", file } : { state: "free" }),
      (e: unknown) => alive() && setLook({ state: "failed", error: describeError(t, e) }),
    );
  }, [entry.id, t, alive]);

  const restore = async () => {
    setBusy(true);
    setError(null);
    try {
      const consent =
        look.state === "taken" && choice === "replace"
          ? { replace: look.file }
          : look.state === "taken" && choice === "beside"
            ? ({ beside: true } as const)
            : undefined;
      await restoreQuarantined(entry.id, null, critical ? force : false, consent);
      if (alive()) onRestored();
    } catch (e) {
      if (alive()) setError(describeError(t, e));
    } finally {
      if (alive()) setBusy(false);
    }
  };

  const waiting = look.state === "looking" || (look.state === "taken" && choice === null);
  return (
    <ConfirmDialog
      title={t("quarantine.confirm_restore_title")}
      onClose={() => {
        if (!busy) onClose();
      }}
      onConfirm={() => void restore()}
      confirmLabel={busy ? t("quarantine.restoring") : t("common.restore")}
      confirmDisabled={busy || waiting || (critical && !force)}
    >
      <p>{t("quarantine.restore_intro")}</p>
      <p className="text-xs break-all text-zinc-500">{displayPath(entry.original_path)}</p>
      <div className="rounded-md border border-amber-500/40 bg-amber-500/10 px-3 py-2 text-amber-200">
        <Markup k="quarantine.restore_warning" values={{ name: entry.signature_name }} />
      </div>
      {critical && (
        <label className="flex items-start gap-2 rounded-md border border-red-500/40 bg-red-500/10 px-3 py-2 text-red-200">
          <input
            type="checkbox"
            checked={force}
            onChange={(e) => setForce(e.target.checked)}
            className="mt-0.5 accent-red-500"
          />
          <span>
            <Markup k="quarantine.force_restore_label" />
          </span>
        </label>
      )}
      {look.state === "looking" && <p className="text-xs text-zinc-500">{t("quarantine.restore_checking")}</p>}
      {look.state === "failed" && (
        <p className="text-xs text-zinc-400">{t("quarantine.restore_look_failed", { error: look.error })}</p>
      )}
      {look.state === "taken" && (
        <fieldset className="space-y-1.5 rounded-md border border-zinc-700 px-3 py-2">
          <legend className="px-1 text-zinc-300">
            {t("quarantine.restore_existing", {
              size: formatSize(look.file.size),
              date: localDateTime(Math.floor(Number(BigInt(look.file.modified_ns) / 1_000_000_000n))),
            })}
          </legend>
          {(["replace", "beside"] as const).map((option) => (
            <label key={option} className="flex items-start gap-2">
              <input
                type="radio"
                name="restore-existing"
                checked={choice === option}
                onChange={() => setChoice(option)}
                className="mt-0.5"
              />
              <span>{t(`quarantine.restore_${option}`)}</span>
            </label>
          ))}
        </fieldset>
      )}
      {error && (
        <p role="alert" className="rounded-md border border-red-500/30 bg-red-500/10 px-3 py-2 break-words text-red-300">
          {error}
        </p>
      )}
    </ConfirmDialog>
  );
}
