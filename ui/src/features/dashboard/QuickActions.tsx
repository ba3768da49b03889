// Scan shortcuts on the dashboard.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { selfTestWithToast } from "../../components/announce";
import { BoltIcon, CheckCircleIcon, FolderIcon, MicroscopeIcon, ShieldIcon } from "../../components/icons";
import type { PageId } from "../../lib/pageProps";

// While a scan runs the cards stay where they are (the page does not jump), the three that start
// a scan disabled.
export function QuickActions({
  scanning = false,
  onStartScan,
  onPickFolder,
  onNavigate,
}: {
  scanning?: boolean;
  onStartScan: (path: string) => void;
  onPickFolder: () => void;
  onNavigate: (page: PageId) => void;
}) {
  const { t } = useTranslation();
  const cards: { icon: ReactNode; key: string; run: () => void; starts?: boolean }[] = [
    { icon: <BoltIcon size={22} />, key: "quick_scan", run: () => onStartScan("quick"), starts: true },
    { icon: <MicroscopeIcon size={22} />, key: "smart_scan", run: () => onStartScan("smart"), starts: true },
    { icon: <FolderIcon size={22} />, key: "custom_folder", run: onPickFolder, starts: true },
    { icon: <ShieldIcon size={22} />, key: "system_scan", run: () => onNavigate("system") },
    { icon: <CheckCircleIcon size={22} />, key: "self_test", run: () => void selfTestWithToast("ui.toast_self_test_failed") },
  ];
  return (
    <section>
      <h2 className="mb-2 text-sm font-semibold text-zinc-200">{t("dashboard.run_a_scan")}</h2>
      <div className="grid grid-cols-2 gap-3 md:grid-cols-3 xl:grid-cols-5">
        {cards.map((card) => (
          <button
            key={card.key}
            type="button"
            onClick={card.run}
            disabled={scanning && card.starts === true}
            className="flex flex-col items-start gap-1 rounded-xl border border-zinc-800 bg-vrell-900/50 p-3 text-left hover:border-cyan-500/50 disabled:cursor-not-allowed disabled:opacity-50 disabled:hover:border-zinc-800"
          >
            <span aria-hidden="true" className="text-cyan-400">
              {card.icon}
            </span>
            <span className="text-sm font-medium text-zinc-100">{t(`quick_actions.${card.key}_title`)}</span>
            <span className="text-xs text-zinc-500">{t(`quick_actions.${card.key}_desc`)}</span>
            <span className="mt-1 text-xs text-cyan-400">{t("dashboard.start_arrow")}</span>
          </button>
        ))}
      </div>
    </section>
  );
}
