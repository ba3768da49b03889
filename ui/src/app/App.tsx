// The application frame: start-up gate, sidebar, the current page, and the scan state of the
// scan this window started. There is no router: the page is one state variable.
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";

import { useEvent, type RecentThreat } from "../api";
import { PageErrorBoundary } from "../components/ErrorBoundary";
import { keepFocusVisible } from "../components/focusKeeper";
import { useDialogOpen } from "../components/Modal";
import { ThreatDetailModal } from "../components/ThreatDetailModal";
import { ToastViewport } from "../components/ToastViewport";
import { BannerStack } from "./Banners";
import { DataFolderNotice } from "./DataFolderNotice";
import { SettingsResetNotice } from "./SettingsResetNotice";
import { useBanners } from "./banners";
import { CommandPalette } from "./CommandPalette";
import { pageEntry, type PageContext, type PageId } from "./pages";
import { ShortcutsHelp } from "./ShortcutsHelp";
import { resumedScanState } from "./scanState";
import { Sidebar } from "./Sidebar";
import { usePreventStrayDrops } from "./useDrops";
import { usePageAreaKeys } from "./usePageAreaKeys";
import { usePaletteActions } from "./usePaletteActions";
import { useScanControl } from "./useScanControl";
import { useShortcuts } from "./useShortcuts";
import { useStartupGate, useUnreadCount } from "./useStartup";
import { restoredWindowState, useStoredWindowState, windowStateOf } from "./windowState";

// The wizard runs once in a machine's life, so its code is fetched only when it is shown.
const OnboardingWizard = lazy(() =>
  import("../features/onboarding").then((m) => ({ default: m.OnboardingWizard })),
);

export default function App() {
  const [phase, finishWizard] = useStartupGate();
  // What the page before this one showed, when the window hid without its view (see windowState).
  const [restored] = useState(restoredWindowState);
  const [page, setPage] = useState<PageId>(restored?.page ?? "dashboard");
  const { scan, quarantineNonce, startScan, cancelScan, pickFolderAndScan } = useScanControl(
    restored?.scan ? resumedScanState(restored.scan.ownId, restored.scan.progress) : undefined,
  );
  const unread = useUnreadCount(scan.historyNonce);
  // A banner never lies over a dialog: while one is open the banners wait, hidden.
  const dialogOpen = useDialogOpen();
  const { banners, addThreat, markPrompt, addRansomware, dismiss, clearAll } = useBanners(restored?.banners, dialogOpen);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const [selectedThreat, setSelectedThreat] = useState<RecentThreat | null>(null);

  const pageArea = useRef<HTMLElement>(null);
  usePageAreaKeys(pageArea);
  usePreventStrayDrops();
  useEffect(() => keepFocusVisible(), []);

  useStoredWindowState(phase === "ready", () => windowStateOf(page, scan, banners), [page, scan, banners]);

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
    return (
      <Suspense fallback={<div className="fixed inset-0 bg-vrell-950" aria-busy="true" />}>
        <OnboardingWizard
          onDone={(scan) => {
            finishWizard();
            if (scan) startScan("quick");
          }}
        />
      </Suspense>
    );
  }

  const view = {
    scanning: scan.scanning,
    progress: scan.progress,
    result: scan.result,
    error: scan.error,
    cancelling: scan.cancelling,
    cancelError: scan.cancelError,
    onCancel: cancelScan,
  };
  const context: PageContext = {
    dashboard: {
      ...view,
      historyNonce: scan.historyNonce,
      quarantineNonce,
      onStartScan: startScan,
      onPickFolder: pickFolderAndScan,
      onNavigate: navigate,
    },
    scan: {
      ...view,
      onStart: startScan,
      refreshNonce: scan.historyNonce,
      onSystemScan: () => navigate("system"),
    },
  };
  const entry = pageEntry(page);

  return (
    <div className="flex h-screen min-h-0 overflow-hidden bg-vrell-950 text-zinc-100">
      <Sidebar page={page} onNavigate={navigate} unread={unread} scanning={scan.scanning} />
      {/* The banners take their room above the page, which moves down beneath them. */}
      <div className="flex min-h-0 min-w-0 flex-1 flex-col bg-vrell-950">
        {!dialogOpen && <BannerStack banners={banners} onDismiss={dismiss} />}
        {/* Positioned, so what is placed within a page (announcers, menus) stays inside it and
            never makes the document taller than the window. */}
        <main ref={pageArea} className="relative min-h-0 min-w-0 flex-1 overflow-y-auto" data-page={page}>
          <div className="mx-auto w-full max-w-6xl space-y-4 px-6 py-6">
            <SettingsResetNotice />
            <DataFolderNotice />
            <PageErrorBoundary key={page} name={page}>
              {entry.render(context)}
            </PageErrorBoundary>
          </div>
        </main>
      </div>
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
