import { useTranslation } from "react-i18next";

import { CloseIcon } from "../components/icons";
import { Modal } from "../components/Modal";
import { SHORTCUTS, type ShortcutCategory } from "./shortcuts";

const SECTIONS: [ShortcutCategory, string][] = [
  ["Navigation", "shortcuts_help.cat_navigation"],
  ["Actions", "shortcuts_help.cat_actions"],
  ["Help", "shortcuts_help.cat_help"],
];

// The chord split into key caps: "Ctrl+Shift+S" gives Ctrl, Shift, S; "Ctrl+," keeps the comma.
export function chordKeys(chord: string): string[] {
  const parts = chord.split("+");
  return parts.filter((p, i) => p !== "" || i === parts.length - 1).map((p) => (p === "" ? "+" : p));
}

// A comma at the caps' small size reads as a full stop: it is drawn larger, and named for a
// screen reader.
function KeyCap({ name }: { name: string }) {
  const { t } = useTranslation();
  const comma = name === ",";
  return (
    <kbd
      aria-label={comma ? t("standing.comma_key") : undefined}
      title={comma ? t("standing.comma_key") : undefined}
      className={`min-w-6 rounded border px-1.5 py-0.5 text-center font-sans border-zinc-700 bg-zinc-800 ${comma ? "text-[15px] leading-4 font-bold" : "text-xs"}`}
    >
      {name}
    </kbd>
  );
}

export function ShortcutsHelp({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  return (
    <Modal
      onClose={onClose}
      labelledBy="shortcuts-title"
      overlayClassName="fixed inset-0 z-[65] flex items-start justify-center bg-black/50 p-4 pt-[12vh]"
      className="max-h-[76vh] w-[min(560px,100%)] overflow-y-auto rounded-xl border p-5 shadow-2xl border-zinc-700 bg-zinc-900 text-zinc-100"
    >
        <div className="flex items-start justify-between gap-4">
          <div>
            <h2 id="shortcuts-title" className="text-base font-semibold">
              {t("shortcuts_help.title")}
            </h2>
            <p className="text-xs text-zinc-500">{t("shortcuts_help.subtitle")}</p>
          </div>
          <button type="button" aria-label={t("shortcuts_help.close")} onClick={onClose} className="rounded p-1 text-zinc-500 hover:bg-zinc-500/10">
            <CloseIcon />
          </button>
        </div>
        {SECTIONS.map(([category, title]) => (
          <section key={category} className="mt-4">
            <h3 className="mb-2 text-xs font-semibold tracking-wider text-zinc-400 uppercase">{t(title)}</h3>
            <dl className="grid grid-cols-[8.5rem_1fr] items-center gap-x-4 gap-y-1.5 text-sm">
              {SHORTCUTS.filter((s) => s.category === category).map((s) => (
                <div key={s.id} className="contents">
                  <dt className="flex gap-1">
                    {chordKeys(s.chord).map((k, i) => (
                      <KeyCap key={i} name={k} />
                    ))}
                  </dt>
                  <dd className="text-zinc-300">{t(s.description, { ...s.values, ...(s.page ? { page: t(s.page) } : {}) })}</dd>
                </div>
              ))}
            </dl>
          </section>
        ))}
    </Modal>
  );
}
