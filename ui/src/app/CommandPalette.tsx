import { useEffect, useId, useMemo, useRef, useState, type RefObject } from "react";
import { useTranslation } from "react-i18next";

import { getRecentThreats, type RecentThreat } from "../api";
import { BoltIcon, DocumentIcon, SearchIcon, WarningIcon } from "../components/icons";
import { Modal } from "../components/Modal";
import type { PageId } from "../lib/pageProps";
import { displayPath } from "../lib/pathDisplay";
import { useAlive } from "../lib/useAlive";
import { filterEntries, paletteEntries, type ActionId, type PaletteEntry } from "./palette";

export interface CommandPaletteProps {
  open: boolean;
  onClose: () => void;
  onNavigate: (page: PageId) => void;
  onAction: (action: ActionId) => void;
  onSelectThreat: (threat: RecentThreat) => void;
  inputRef?: RefObject<HTMLInputElement>;
}

const GROUPS: [PaletteEntry["kind"], string][] = [
  ["page", "ui.palette_group_page"],
  ["action", "ui.palette_group_action"],
  ["threat", "ui.palette_group_threat"],
];

function EntryIcon({ kind }: { kind: PaletteEntry["kind"] }) {
  if (kind === "page") return <DocumentIcon />;
  if (kind === "action") return <BoltIcon />;
  return <WarningIcon />;
}

export function CommandPalette(props: CommandPaletteProps) {
  if (!props.open) return null;
  return <PalettePanel {...props} />;
}

function PalettePanel({ onClose, onNavigate, onAction, onSelectThreat, inputRef }: CommandPaletteProps) {
  const { t, i18n } = useTranslation();
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const [threats, setThreats] = useState<RecentThreat[]>([]);
  const ownInput = useRef<HTMLInputElement>(null);
  const input = inputRef ?? ownInput;
  const listId = useId();
  const optionId = (i: number) => `${listId}-option-${i}`;
  const alive = useAlive();

  useEffect(() => {
    const wanted = alive.next();
    const frame = requestAnimationFrame(() => input.current?.focus());
    getRecentThreats(30, 5).then(
      (list) => {
        if (wanted()) setThreats(Array.isArray(list) ? list : []);
      },
      () => {
        if (wanted()) setThreats([]);
      },
    );
    return () => cancelAnimationFrame(frame);
  }, [input, alive]);

  const visible = useMemo(() => filterEntries(paletteEntries(threats), query), [threats, query, i18n.language]);
  const current = Math.min(selected, Math.max(0, visible.length - 1));
  const activeId = visible.length > 0 ? optionId(current) : undefined;

  // The list scrolls with the keyboard's selection, so the active entry is always in sight.
  useEffect(() => {
    if (!activeId) return;
    const option = document.getElementById(activeId);
    if (option && typeof option.scrollIntoView === "function") option.scrollIntoView({ block: "nearest" });
  }, [activeId]);

  const run = (entry: PaletteEntry | undefined) => {
    if (!entry) return;
    if (entry.kind === "page") onNavigate(entry.id);
    else if (entry.kind === "action") onAction(entry.id);
    else onSelectThreat(entry.threat);
    onClose();
  };

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "ArrowDown") {
      event.preventDefault();
      setSelected(Math.min(current + 1, visible.length - 1));
    } else if (event.key === "ArrowUp") {
      event.preventDefault();
      setSelected(Math.max(current - 1, 0));
    } else if (event.key === "Enter") {
      event.preventDefault();
      run(visible[current]);
    }
  };

  let index = -1;
  return (
    <Modal
      onClose={onClose}
      label={t("ui.palette_label")}
      overlayClassName="fixed inset-0 z-[65] bg-black/50"
      className="mx-auto mt-[15vh] w-[min(640px,calc(100vw-2rem))] overflow-hidden rounded-xl border shadow-2xl border-zinc-700 bg-zinc-900 text-zinc-100"
    >
      <div onKeyDown={onKeyDown}>
        <div className="flex items-center gap-2.5 border-b px-4 py-3 border-zinc-800">
          <SearchIcon className="text-zinc-400" />
          <input
            ref={input}
            value={query}
            onChange={(e) => {
              setQuery(e.target.value);
              setSelected(0);
            }}
            placeholder={t("ui.palette_placeholder")}
            aria-label={t("ui.palette_search")}
            role="combobox"
            aria-autocomplete="list"
            aria-expanded={visible.length > 0}
            aria-controls={listId}
            aria-activedescendant={activeId}
            className="min-w-0 flex-1 bg-transparent text-sm outline-none placeholder:text-zinc-400"
          />
          <kbd className="rounded border px-1.5 py-0.5 text-xs text-zinc-500 border-zinc-700">Esc</kbd>
        </div>
        {visible.length === 0 && <p className="px-4 py-6 text-center text-sm text-zinc-500">{t("ui.palette_no_results")}</p>}
        <div id={listId} className="max-h-[50vh] overflow-y-auto py-1" role="listbox" aria-label={t("ui.palette_results")} hidden={visible.length === 0}>
          {GROUPS.map(([kind, title]) => {
            const items = visible.filter((e) => e.kind === kind);
            if (items.length === 0) return null;
            return (
              <div key={kind} role="group" aria-label={t(title)}>
                <div role="presentation" className="px-4 pt-2 pb-1 text-xs font-semibold tracking-wider text-zinc-400 uppercase">
                  {t(title)}
                </div>
                {items.map((entry) => {
                  index++;
                  const mine = index;
                  const active = mine === current;
                  return (
                    <div
                      key={entry.key}
                      id={optionId(mine)}
                      role="option"
                      aria-selected={active}
                      onMouseEnter={() => setSelected(mine)}
                      onClick={() => run(entry)}
                      className={`mx-1 flex cursor-pointer items-center gap-3 rounded-md px-3 py-2 text-sm ${
                        active ? "bg-cyan-500/15 text-cyan-200" : ""
                      }`}
                    >
                      <span className="shrink-0 text-zinc-400">
                        <EntryIcon kind={entry.kind} />
                      </span>
                      <div className="min-w-0 flex-1">
                        <div className="truncate">{entry.label}</div>
                        {entry.kind !== "page" && entry.hint && (
                          <div className="truncate text-xs text-zinc-500">{displayPath(entry.hint)}</div>
                        )}
                      </div>
                      {entry.kind === "page" && entry.hint && <span className="text-xs text-zinc-500">{entry.hint}</span>}
                    </div>
                  );
                })}
              </div>
            );
          })}
        </div>
        <div className="flex gap-4 border-t px-4 py-2 text-xs text-zinc-500 border-zinc-800">
          <span><kbd className="font-sans">↑↓</kbd> {t("ui.palette_navigate")}</span>
          <span><kbd className="font-sans">↵</kbd> {t("ui.palette_open")}</span>
          <span><kbd className="font-sans">esc</kbd> {t("ui.palette_close")}</span>
        </div>
      </div>
    </Modal>
  );
}
