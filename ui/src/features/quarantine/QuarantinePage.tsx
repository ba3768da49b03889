// The encrypted quarantine store, one row per held file: inspect, restore or delete each, or
// empty the store. Every restore and delete, from the table or from the detail dialog, goes
// through a confirmation; a failed one shows its error inside that confirmation, which stays
// open, so the five-second polling never takes away an error the user has not read.
import { useState } from "react";
import { useTranslation } from "react-i18next";

import { deleteQuarantined, emptyQuarantine, type QuarantineEntry } from "../../api";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { Markup } from "../../components/Markup";
import { PageHeader } from "../../components/PageHeader";
import { EmptyState, ErrorBox } from "../../components/States";
import { ThreatDetailModal } from "../../components/ThreatDetailModal";
import { ShieldCheckIcon } from "../../components/icons";
import { displayPath } from "../../lib/pathDisplay";
import { useAlive } from "../../lib/useAlive";
import { describeError } from "../../lib/engineText";
import { QuarantineTable } from "./QuarantineTable";
import { RestoreDialog } from "./RestoreDialog";
import { useQuarantineEntries } from "./useQuarantineEntries";

export { POLL_MS } from "./useQuarantineEntries";

export { QUARANTINE_AGE } from "./QuarantineTable";

type Pending =
  | { kind: "restore"; entry: QuarantineEntry }
  | { kind: "delete"; entry: QuarantineEntry }
  | { kind: "empty" };

export { isCritical } from "./RestoreDialog";

export function QuarantinePage() {
  const { t } = useTranslation();
  const alive = useAlive();
  const { entries, loadError, reload: load } = useQuarantineEntries();
  const [pending, setPending] = useState<Pending | null>(null);
  const [busy, setBusy] = useState(false);
  const [confirmError, setConfirmError] = useState<string | null>(null);
  const [detail, setDetail] = useState<QuarantineEntry | null>(null);

  const open = (next: Pending) => {
    setConfirmError(null);
    setPending(next);
  };

  // While a command runs the question stays on screen, so its outcome always has a place to show.
  const close = () => {
    if (busy) return;
    setPending(null);
    setConfirmError(null);
  };

  const confirm = async (command: () => Promise<unknown>) => {
    setBusy(true);
    setConfirmError(null);
    try {
      await command();
      if (!alive()) return;
      setPending(null);
        void load();
    } catch (e) {
      if (alive()) setConfirmError(describeError(t, e));
    } finally {
      if (alive()) setBusy(false);
    }
  };

  const count = entries.length;

  return (
    <section aria-labelledby="page-title" className="space-y-5">
      <PageHeader title={t("quarantine.title")} subtitle={t("quarantine.subtitle")}>
        {count > 0 && (
          <button
            type="button"
            onClick={() => open({ kind: "empty" })}
            className="shrink-0 rounded-md border border-red-500/60 px-3.5 py-1.5 text-sm text-red-300 hover:bg-red-500/10"
          >
            {t("quarantine.empty_quarantine")}
          </button>
        )}
      </PageHeader>

      <ErrorBox message={loadError} />

      {count === 0 ? (
        <EmptyState icon={<ShieldCheckIcon size={36} />} title={t("quarantine.no_quarantined_files")}>
          {t("quarantine.empty_state_desc")}
        </EmptyState>
      ) : (
        <QuarantineTable
          entries={entries}
          onInspect={setDetail}
          onRestore={(entry) => open({ kind: "restore", entry })}
          onDelete={(entry) => open({ kind: "delete", entry })}
        />
      )}

      {pending?.kind === "restore" && (
        <RestoreDialog
          entry={pending.entry}
          onClose={close}
          onRestored={() => {
            setPending(null);
            void load();
          }}
        />
      )}

      {pending?.kind === "delete" && (
        <ConfirmDialog
          title={t("quarantine.confirm_delete_title")}
          onClose={close}
          onConfirm={() => {
            const { entry } = pending;
            void confirm(() => deleteQuarantined(entry.id));
          }}
          confirmLabel={busy ? t("quarantine.deleting") : t("common.delete_forever")}
          confirmDanger
          confirmDisabled={busy}
        >
          <p>
            <Markup k="quarantine.delete_blob_msg" values={{ name: pending.entry.signature_name }} />
          </p>
          {/* Two entries can share a signature: the file tells them apart. */}
          <p className="text-xs break-all text-zinc-500">{displayPath(pending.entry.original_path)}</p>
          <ConfirmError message={confirmError} />
        </ConfirmDialog>
      )}

      {pending?.kind === "empty" && (
        <ConfirmDialog
          title={t("quarantine.confirm_empty_title")}
          onClose={close}
          onConfirm={() => void confirm(emptyQuarantine)}
          confirmLabel={busy ? t("quarantine.deleting") : t("quarantine.delete_all", { count })}
          confirmDanger
          confirmDisabled={busy}
        >
          <p>{t(count === 1 ? "quarantine.empty_msg_singular" : "quarantine.empty_msg_plural", { count })}</p>
          <ConfirmError message={confirmError} />
        </ConfirmDialog>
      )}

      {detail && (
        <ThreatDetailModal
          // The store keeps no match type, so the dialog shows none rather than a guessed one.
          threat={{
            path: detail.original_path,
            signature_name: detail.signature_name,
            severity: detail.severity,
            hash: detail.file_hash,
          }}
          inQuarantine
          onClose={() => setDetail(null)}
          onRestore={async () => open({ kind: "restore", entry: detail })}
          onDelete={async () => open({ kind: "delete", entry: detail })}
        />
      )}
    </section>
  );
}

function ConfirmError({ message }: { message: string | null }) {
  if (!message) return null;
  return (
    <p role="alert" className="rounded-md border border-red-500/30 bg-red-500/10 px-3 py-2 break-words text-red-300">
      {message}
    </p>
  );
}
