// The encrypted quarantine store, one row per held file: inspect, restore or delete each, or
// empty the store. Every restore and delete, from the table or from the detail dialog, goes
// through a confirmation; a failed one shows its error inside that confirmation, which stays
// open, so the five-second polling never takes away an error the user has not read.
import { Fragment, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";

import { deleteQuarantined, emptyQuarantine, type QuarantineEntry } from "../../api";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { Markup } from "../../components/Markup";
import { PageHeader } from "../../components/PageHeader";
import { FittedPathText } from "../../components/PathText";
import { RelativeAge } from "../../components/RelativeAge";
import { SeverityChip } from "../../components/SeverityChip";
import { EmptyState, ErrorBox } from "../../components/States";
import { ThreatDetailModal } from "../../components/ThreatDetailModal";
import { ChevronIcon, ShieldCheckIcon } from "../../components/icons";
import { displayPath } from "../../lib/pathDisplay";
import { formatSize } from "../../lib/size";
import { localDateTime, type AgeSteps } from "../../lib/time";
import { useAlive } from "../../lib/useAlive";
import { describeError } from "../../lib/engineText";
import { RestoreDialog } from "./RestoreDialog";
import { useQuarantineEntries } from "./useQuarantineEntries";

export { POLL_MS } from "./useQuarantineEntries";

// Seconds are counted from the first one, and dates start after 30 days.
export const QUARANTINE_AGE: AgeSteps = { nowBelow: 0, dateFrom: 2_592_000 };

type Pending =
  | { kind: "restore"; entry: QuarantineEntry }
  | { kind: "delete"; entry: QuarantineEntry }
  | { kind: "empty" };

// The age and the size sit in each entry's details too, so a narrow window leaves them out and
// gives the path their room.
const COLUMNS = [
  ["th_threat", ""],
  ["th_original_path", "w-[30%]"],
  ["th_severity", ""],
  ["th_quarantined", "hidden lg:table-cell"],
  ["th_size", "hidden lg:table-cell"],
  ["th_actions", ""],
] as const;

export { isCritical } from "./RestoreDialog";

export function QuarantinePage() {
  const { t } = useTranslation();
  const alive = useAlive();
  const { entries, loadError, reload: load } = useQuarantineEntries();
  const [expanded, setExpanded] = useState<number | null>(null);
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
  const paths = useMemo(() => entries.map((e) => e.original_path), [entries]);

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
        <div className="overflow-x-auto rounded-xl border border-zinc-800 bg-vrell-900/40">
          <table className="w-full text-left text-sm">
            <thead className="border-b border-zinc-800 text-[11px] tracking-wider text-zinc-500 uppercase">
              <tr>
                {COLUMNS.map(([key, className]) => (
                  <th key={key} scope="col" className={`px-3 py-2 font-semibold ${className}`}>
                    {t(`quarantine.${key}`)}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody className="divide-y divide-zinc-800">
              {entries.map((entry) => (
                <Fragment key={entry.id}>
                  <tr className="align-middle">
                    <td className="max-w-[14rem] px-3 py-2 font-medium text-zinc-100">
                      <div className="flex min-w-0 items-center gap-1.5">
                        {/* The disclosure is an icon so the row's actions fit one line. */}
                        <button
                          type="button"
                          aria-expanded={expanded === entry.id}
                          aria-label={expanded === entry.id ? t("common.hide") : t("common.details")}
                          title={expanded === entry.id ? t("common.hide") : t("common.details")}
                          onClick={() => setExpanded((id) => (id === entry.id ? null : entry.id))}
                          className="shrink-0 rounded p-0.5 text-zinc-400 hover:bg-zinc-800 hover:text-zinc-100"
                        >
                          <ChevronIcon open={expanded === entry.id} size={14} />
                        </button>
                        <span className="truncate" title={entry.signature_name}>
                          {entry.signature_name}
                        </span>
                      </div>
                    </td>
                    {/* The path takes the room the other columns leave, in every language, and
                        keeps what tells it from the others; the whole path is in its tooltip and
                        in the details. */}
                    <td className="px-3 py-2 font-mono text-xs text-zinc-300">
                      <FittedPathText value={entry.original_path} max={24} among={paths} />
                    </td>
                    <td className="px-3 py-2">
                      <SeverityChip severity={entry.severity} withMark={false} />
                    </td>
                    <td className="hidden px-3 py-2 whitespace-nowrap text-zinc-400 lg:table-cell">
                      <RelativeAge unixSeconds={entry.quarantined_at} steps={QUARANTINE_AGE} />
                    </td>
                    <td className="hidden px-3 py-2 whitespace-nowrap text-zinc-400 lg:table-cell">{formatSize(entry.original_size)}</td>
                    <td className="px-3 py-2">
                      <div className="flex flex-nowrap gap-1.5">
                        <RowButton title={t("quarantine.open_detail_panel")} onClick={() => setDetail(entry)}>
                          {t("common.inspect")}
                        </RowButton>
                        <RowButton tone="cyan" onClick={() => open({ kind: "restore", entry })}>
                          {t("common.restore")}
                        </RowButton>
                        <RowButton tone="red" onClick={() => open({ kind: "delete", entry })}>
                          {t("common.delete")}
                        </RowButton>
                      </div>
                    </td>
                  </tr>
                  {expanded === entry.id && (
                    <tr>
                      <td colSpan={6} className="bg-vrell-950/40 px-4 py-3">
                        <EntryDetails entry={entry} />
                      </td>
                    </tr>
                  )}
                </Fragment>
              ))}
            </tbody>
          </table>
        </div>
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

const TONES = {
  plain: "border-zinc-700 text-zinc-300 hover:bg-zinc-800",
  cyan: "border-cyan-500/60 text-cyan-300 hover:bg-cyan-500/10",
  red: "border-red-500/60 text-red-300 hover:bg-red-500/10",
};

function RowButton({
  tone = "plain",
  title,
  onClick,
  children,
}: {
  tone?: keyof typeof TONES;
  title?: string;
  onClick: () => void;
  children: string;
}) {
  return (
    <button
      type="button"
      title={title}
      onClick={onClick}
      className={`rounded border px-2 py-0.5 text-xs whitespace-nowrap ${TONES[tone]}`}
    >
      {children}
    </button>
  );
}

function EntryDetails({ entry }: { entry: QuarantineEntry }) {
  const { t } = useTranslation();
  const rows: [string, string, boolean][] = [
    ["quarantine.full_path", displayPath(entry.original_path), false],
    ["quarantine.sha256", entry.file_hash, true],
    ["quarantine.quarantined_at", localDateTime(entry.quarantined_at), false],
    ["quarantine.encrypted_blob", displayPath(entry.encrypted_path), true],
    ["quarantine.original_size", formatSize(entry.original_size), false],
    // The stored status is an identifier: it is shown by its text, itself only when it has none.
    ["quarantine.status", t(`quarantine.status_${entry.status}`, { defaultValue: entry.status }), false],
  ];
  return (
    <dl className="grid grid-cols-1 gap-x-6 gap-y-2 text-xs md:grid-cols-2">
      {rows.map(([label, value, mono]) => (
        <div key={label} className="min-w-0">
          <dt className="text-[10px] font-semibold tracking-wider text-zinc-500 uppercase">{t(label)}</dt>
          <dd className={`break-all text-zinc-200 ${mono ? "font-mono" : ""}`}>{value}</dd>
        </div>
      ))}
    </dl>
  );
}
