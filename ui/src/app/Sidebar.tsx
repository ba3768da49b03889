import { useTranslation } from "react-i18next";

import { Logo } from "../components/Logo";
import { PAGES, type PageId } from "./pages";

export function badgeText(count: number): string | null {
  if (count <= 0) return null;
  return count > 99 ? "99+" : String(count);
}

export function Sidebar({
  page,
  onNavigate,
  unread,
  scanning,
}: {
  page: PageId;
  onNavigate: (page: PageId) => void;
  unread: number;
  scanning: boolean;
}) {
  const { t } = useTranslation();
  const badge = badgeText(unread);
  return (
    <nav
      aria-label={t("ui.sidebar_label")}
      className="flex w-56 shrink-0 flex-col border-r border-zinc-800/80 bg-vrell-900/60"
    >
      <div className="flex items-center gap-2.5 px-4 pt-5 pb-4">
        <Logo size={28} />
        <span className="text-base font-semibold tracking-wide text-zinc-100">Korvanel</span>
      </div>
      <ul className="flex-1 space-y-0.5 overflow-y-auto px-2">
        {PAGES.map((entry) => {
          const current = entry.id === page;
          return (
            <li key={entry.id}>
              <button
                type="button"
                aria-current={current ? "page" : undefined}
                data-page={entry.id}
                onClick={() => onNavigate(entry.id)}
                className={`flex w-full items-center gap-2.5 rounded-md px-3 py-[7px] text-left text-sm transition-colors ${
                  current
                    ? "bg-cyan-500/15 text-cyan-200"
                    : "text-zinc-400 hover:bg-zinc-800/60 hover:text-zinc-200"
                }`}
              >
                <span className={current ? "text-cyan-300" : "text-zinc-500"}>{entry.icon}</span>
                <span className="min-w-0 flex-1 truncate">{t(entry.label)}</span>
                {entry.id === "alerts" && badge && (
                  <>
                    <span
                      aria-hidden="true"
                      data-badge=""
                      className="rounded-full bg-red-600 px-1.5 py-px text-xs leading-4 font-semibold text-white"
                    >
                      {badge}
                    </span>
                    <span className="sr-only">, {t("ui.sidebar_unread", { count: unread })}</span>
                  </>
                )}
              </button>
            </li>
          );
        })}
      </ul>
      <div className="border-t border-zinc-800/80 px-4 py-3 text-xs">
        {scanning ? (
          <span className="flex items-center gap-2 text-cyan-300">
            <span className="h-2 w-2 animate-pulse rounded-full bg-cyan-400" />
            {t("nav.scan_in_progress")}
          </span>
        ) : (
          // Whether the machine is protected is the dashboard's to say, from what it measured; the
          // frame knows only that no scan runs.
          <span className="flex items-center gap-2 text-zinc-400">
            <span className="h-2 w-2 rounded-full border border-zinc-500" />
            {t("nav.idle")}
          </span>
        )}
      </div>
    </nav>
  );
}
