// The quarantine's rows, a page at a time: each names its file first and whole, the threat under
// it and the folder after, cut to the room there is; the row's actions sit in one menu so a
// narrow window and longer Spanish labels keep every column on screen. A path is kept apart from
// its neighbours on screen only: fitting each against every other entry made a long list freeze
// the window.
import { Fragment, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import type { QuarantineEntry } from "../../api";
import { PageNav } from "../../components/PageNav";
import { FittedPathText } from "../../components/PathText";
import { RelativeAge } from "../../components/RelativeAge";
import { SeverityChip } from "../../components/SeverityChip";
import { ChevronIcon } from "../../components/icons";
import { formatNumber } from "../../i18n";
import { displayPath, neighbourPaths } from "../../lib/pathDisplay";
import { formatSize } from "../../lib/size";
import { localDateTime, type AgeSteps } from "../../lib/time";

// Seconds are counted from the first one, and dates start after 30 days.
export const QUARANTINE_AGE: AgeSteps = { nowBelow: 0, dateFrom: 2_592_000 };

export const QUARANTINE_PAGE = 50;
export { NEIGHBOURS, neighbourPaths } from "../../lib/pathDisplay";

// The folder a path sits in, with its last separator, and the file's name.
export function splitPath(path: string): { folder: string; name: string } {
  const cut = path.lastIndexOf("/");
  if (cut < 0) return { folder: "", name: path };
  return { folder: path.slice(0, cut + 1), name: path.slice(cut + 1) };
}

const COLUMNS = [
  ["th_file", ""],
  ["th_severity", ""],
  ["th_quarantined", "hidden lg:table-cell"],
  ["th_size", "hidden lg:table-cell"],
  ["th_actions", "w-0"],
] as const;

export interface QuarantineTableProps {
  entries: readonly QuarantineEntry[];
  onInspect: (entry: QuarantineEntry) => void;
  onRestore: (entry: QuarantineEntry) => void;
  onDelete: (entry: QuarantineEntry) => void;
}

export function QuarantineTable({ entries, onInspect, onRestore, onDelete }: QuarantineTableProps) {
  const { t } = useTranslation();
  const [expanded, setExpanded] = useState<number | null>(null);
  const [page, setPage] = useState(0);
  const pages = Math.max(1, Math.ceil(entries.length / QUARANTINE_PAGE));
  const index = Math.min(page, pages - 1);
  const rows = useMemo(() => entries.slice(index * QUARANTINE_PAGE, (index + 1) * QUARANTINE_PAGE), [entries, index]);
  const folders = useMemo(() => rows.map((e) => splitPath(e.original_path).folder), [rows]);

  return (
    <div className="space-y-2">
      {/* No scrolling box: the row menus open over what lies below the table. The name column
          gives way, so the table fits the narrowest window. */}
      <div className="rounded-xl border border-zinc-800 bg-vrell-900/40">
        <table className="w-full text-left text-sm">
          <thead className="border-b border-zinc-800 text-xs tracking-wider text-zinc-500 uppercase">
            <tr>
              {COLUMNS.map(([key, className]) => (
                <th key={key} scope="col" className={`px-3 py-2 font-semibold ${className}`}>
                  {t(`quarantine.${key}`)}
                </th>
              ))}
            </tr>
          </thead>
          <tbody className="divide-y divide-zinc-800">
            {rows.map((entry, i) => {
              const { folder, name } = splitPath(entry.original_path);
              const open = expanded === entry.id;
              return (
                <Fragment key={entry.id}>
                  <tr className="align-top">
                    <td className="w-full max-w-0 px-3 py-2">
                      <div className="flex min-w-0 items-start gap-1.5">
                        <button
                          type="button"
                          aria-expanded={open}
                          aria-label={open ? t("common.hide") : t("common.details")}
                          title={open ? t("common.hide") : t("common.details")}
                          onClick={() => setExpanded((id) => (id === entry.id ? null : entry.id))}
                          className="mt-0.5 shrink-0 rounded p-0.5 text-zinc-400 hover:bg-zinc-800 hover:text-zinc-100"
                        >
                          <ChevronIcon open={open} size={14} />
                        </button>
                        <div className="min-w-0 flex-1">
                          {/* The file's name, whole: it is what tells the entries apart. */}
                          <div className="font-mono text-sm break-all text-zinc-100" title={displayPath(entry.original_path)}>
                            {displayPath(name)}
                          </div>
                          <div className="truncate text-xs text-red-300" title={entry.signature_name}>
                            {entry.signature_name}
                          </div>
                          {folder !== "" && (
                            <FittedPathText
                              value={folder}
                              max={60}
                              among={neighbourPaths(folders, i)}
                              className="font-mono text-xs text-zinc-500"
                            />
                          )}
                        </div>
                      </div>
                    </td>
                    <td className="px-3 py-2 whitespace-nowrap">
                      <SeverityChip severity={entry.severity} withMark={false} />
                    </td>
                    <td className="hidden px-3 py-2 whitespace-nowrap text-zinc-400 lg:table-cell">
                      <RelativeAge unixSeconds={entry.quarantined_at} steps={QUARANTINE_AGE} />
                    </td>
                    <td className="hidden px-3 py-2 whitespace-nowrap text-zinc-400 lg:table-cell">{formatSize(entry.original_size)}</td>
                    <td className="px-3 py-2">
                      <RowMenu
                        label={t("quarantine.actions_for", { name: displayPath(name) })}
                        items={[
                          { label: t("common.inspect"), run: () => onInspect(entry) },
                          { label: t("common.restore"), run: () => onRestore(entry) },
                          { label: t("common.delete"), run: () => onDelete(entry), danger: true },
                        ]}
                      />
                    </td>
                  </tr>
                  {open && (
                    <tr>
                      <td colSpan={COLUMNS.length} className="bg-vrell-950/40 px-4 py-3">
                        <EntryDetails entry={entry} />
                      </td>
                    </tr>
                  )}
                </Fragment>
              );
            })}
          </tbody>
        </table>
      </div>
      {entries.length > QUARANTINE_PAGE && (
        <PageNav
          label={t("quarantine.pages")}
          summary={t("quarantine.showing_range", {
            from: formatNumber(index * QUARANTINE_PAGE + 1),
            to: formatNumber(Math.min((index + 1) * QUARANTINE_PAGE, entries.length)),
            total: formatNumber(entries.length),
          })}
          index={index}
          pages={pages}
          onPage={setPage}
        />
      )}
    </div>
  );
}

interface MenuItem {
  label: string;
  run: () => void;
  danger?: boolean;
}

// One button that opens the row's actions; Escape, a click elsewhere or a choice closes it, and
// the focus goes back to the button.
function RowMenu({ label, items }: { label: string; items: MenuItem[] }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", away);
    box.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
    return () => document.removeEventListener("mousedown", away);
  }, [open]);
  const close = () => {
    setOpen(false);
    button.current?.focus();
  };
  const onKey = (e: React.KeyboardEvent) => {
    const all = Array.from(box.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? []);
    const at = all.indexOf(document.activeElement as HTMLElement);
    if (e.key === "Escape") {
      e.stopPropagation();
      close();
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const next = (at + (e.key === "ArrowDown" ? 1 : all.length - 1)) % all.length;
      all[next]?.focus();
    }
  };
  return (
    <div ref={box} className="relative" onKeyDown={open ? onKey : undefined}>
      <button
        ref={button}
        type="button"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={label}
        title={label}
        onClick={() => setOpen((o) => !o)}
        className="rounded border border-zinc-700 px-2 py-0.5 text-xs whitespace-nowrap text-zinc-300 hover:bg-zinc-800"
      >
        <span className="inline-flex items-center gap-1">
          {t("quarantine.th_actions")}
          <ChevronIcon open size={12} />
        </span>
      </button>
      {open && (
        <div role="menu" aria-label={label} className="absolute right-0 z-20 mt-1 min-w-[9rem] rounded-md border border-zinc-700 bg-vrell-900 py-1 shadow-xl">
          {items.map((item) => (
            <button
              key={item.label}
              type="button"
              role="menuitem"
              onClick={() => {
                close();
                item.run();
              }}
              className={`block w-full px-3 py-1.5 text-left text-sm whitespace-nowrap hover:bg-zinc-800 focus:bg-zinc-800 ${
                item.danger ? "text-red-300" : "text-zinc-200"
              }`}
            >
              {item.label}
            </button>
          ))}
        </div>
      )}
    </div>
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
          <dt className="text-xs font-semibold tracking-wider text-zinc-500 uppercase">{t(label)}</dt>
          <dd className={`break-all text-zinc-200 ${mono ? "font-mono" : ""}`}>{value}</dd>
        </div>
      ))}
    </dl>
  );
}
