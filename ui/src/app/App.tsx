// The application frame: start-up gate, sidebar, the current page, and the scan state of the
// scan this window started. There is no router: the page is one state variable.
import { useCallback, useEffect, useState } from "react";

import { useEvent, type RecentThreat } from "../api";
import { PageErrorBoundary } from "../components/ErrorBoundary";
import { keepFocusVisible } from "../components/focusKeeper";
import { ScanProgressCard } from "../components/ScanProgressCard";
import { ThreatDetailModal } from "../components/ThreatDetailModal";
import { ToastViewport } from "../components/ToastViewport";
import { OnboardingWizard } from "../features/onboarding";
import { BannerStack } from "./Banners";
import { useBanners } from "./banners";
import { CommandPalette } from "./CommandPalette";
import { pageEntry, type PageContext, type PageId } from "./pages";
import { ShortcutsHelp } from "./ShortcutsHelp";
import { Sidebar } from "./Sidebar";
import { usePreventStrayDrops } from "./useDrops";
import { usePaletteActions } from "./usePaletteActions";
import { useScanControl } from "./useScanControl";
import { useShortcuts } from "./useShortcuts";
import { useStartupGate, useUnreadCount } from "./useStartup";

export default function App() {
  const [phase, finishWizard] = useStartupGate();
  const [page, setPage] = useState<PageId>("dashboard");
  const { scan, quarantineNonce, startScan, pickFolderAndScan } = useScanControl();
  const unread = useUnreadCount(scan.historyNonce);
  const { banners, addThreat, markPrompt, addRansomware, dismiss, clearAll } = useBanners();
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const [selectedThreat, setSelectedThreat] = useState<RecentThreat | null>(null);

  usePreventStrayDrops();
  useEffect(() => keepFocusVisible(), []);

  useEvent("realtime-threat", addThreat);
  useEvent("quarantine-prompt", markPrompt);
  useEvent("ransomware-suspected", addRansomware);

  const navigate = useCallback((next: PageId) => setPage(next), []);
  const runAction = usePaletteActions({ closePalette: () => setPaletteOpen(false), navigate, startScan });
  useShortcuts({
    ready: phase === "ready",
    paletteOpen,
    helpOpen,
    setPaletteOpen,
    setHelpOpen,
    clearBanners: clearAll,
    navigate,
    startScan,
  });

  if (phase === "checking") {
    return <div className="fixed inset-0 bg-vrell-950" aria-busy="true" />;
  }
  if (phase === "wizard") {
    return <OnboardingWizard onDone={finishWizard} />;
  }

  const context: PageContext = {
    dashboard: {
      scanning: scan.scanning,
      progress: scan.progress,
      result: scan.result,
      error: scan.error,
      historyNonce: scan.historyNonce,
      quarantineNonce,
      onStartScan: startScan,
      onPickFolder: pickFolderAndScan,
      onNavigate: navigate,
    },
    scan: {
      scanning: scan.scanning,
      onStart: startScan,
      refreshNonce: scan.historyNonce,
      onSystemScan: () => navigate("system"),
    },
  };
  const entry = pageEntry(page);

  return (
    <div className="flex h-screen min-h-0 overflow-hidden bg-vrell-950 text-zinc-100">
      <Sidebar page={page} onNavigate={navigate} unread={unread} scanning={scan.scanning} />
      <main className="min-w-0 flex-1 overflow-y-auto" data-page={page}>
        <div className="mx-auto w-full max-w-6xl space-y-4 px-6 py-6">
          <PageErrorBoundary key={page} name={page}>
            {entry.render(context)}
          </PageErrorBoundary>
          {page === "scan" && scan.scanning && scan.progress && (
            <ScanProgressCard progress={scan.progress} />
          )}
          {page === "scan" && scan.error && <p className="text-sm text-red-400">{scan.error}</p>}
        </div>
      </main>
      <BannerStack banners={banners} onDismiss={dismiss} />
      <ToastViewport />
      <CommandPalette
        open={paletteOpen}
        onClose={() => setPaletteOpen(false)}
        onNavigate={navigate}
        onAction={runAction}
        onSelectThreat={setSelectedThreat}
      />
      {helpOpen && <ShortcutsHelp onClose={() => setHelpOpen(false)} />}
      {selectedThreat && <ThreatDetailModal threat={selectedThreat} onClose={() => setSelectedThreat(null)} />}
    </div>
  );
}
