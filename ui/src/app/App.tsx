// The application frame: start-up gate, sidebar, the current page, and the scan state of the
// scan this window started. There is no router: the page is one state variable.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";

import {
  errorText,
  getSettings,
  openDialog,
  realtimeActive,
  realtimeStatus,
  saveSettings,
  startRealtimeProtection,
  startScan as startScanCommand,
  stopRealtimeProtection,
  unreadAlertsCount,
  updateSignaturesNow,
  useEvent,
  type RecentThreat,
  type ScanProgress,
} from "../api";
import { PageErrorBoundary } from "../components/ErrorBoundary";
import { ScanProgressCard } from "../components/ScanProgressCard";
import { announceUpdate } from "../components/announce";
import { ThreatDetailModal } from "../components/ThreatDetailModal";
import { keepFocusVisible } from "../components/focusKeeper";
import { dialogOpen } from "../components/useFocusTrap";
import { toast } from "../components/toast";
import { ToastViewport } from "../components/ToastViewport";
import { OnboardingWizard } from "../features/onboarding";
import { throttleLatest } from "../features/scan";
import { showTheme } from "../lib/theme";
import { useAlive } from "../lib/useAlive";
import { autoQuarantine } from "./autoQuarantine";
import { BannerStack } from "./Banners";
import { useBanners } from "./banners";
import { CommandPalette } from "./CommandPalette";
import type { ActionId } from "./palette";
import { pageEntry, type PageContext, type PageId } from "./pages";
import { initialScanState, scanReducer } from "./scanState";
import { dispatchShortcut, type ShortcutHandlers } from "./shortcuts";
import { ShortcutsHelp } from "./ShortcutsHelp";
import { Sidebar } from "./Sidebar";

export type Phase = "checking" | "wizard" | "ready";

export const UNREAD_POLL_MS = 10_000;
// Set once, when the first real content replaces the start-up panel; the end-to-end test reads it
// against the window's load event.
export const FIRST_PAGE_MARK = "korvanel-first-page";

function markFirstPage() {
  try {
    if (performance.getEntriesByName(FIRST_PAGE_MARK).length === 0) performance.mark(FIRST_PAGE_MARK);
  } catch {
    // No performance timeline: nothing to measure.
  }
}

// The window never navigates to a file dropped outside a drop zone; drop zones handle their own
// drops before the event reaches the window.
function usePreventStrayDrops() {
  useEffect(() => {
    const stop = (event: DragEvent) => event.preventDefault();
    window.addEventListener("dragover", stop);
    window.addEventListener("drop", stop);
    return () => {
      window.removeEventListener("dragover", stop);
      window.removeEventListener("drop", stop);
    };
  }, []);
}

function useStartupGate(): [Phase, () => void] {
  const [phase, setPhase] = useState<Phase>("checking");
  const alive = useAlive();
  useEffect(() => {
    getSettings().then(
      (settings) => {
        if (!alive()) return;
        showTheme(settings.theme);
        setPhase(settings.onboarding_completed_at === 0 ? "wizard" : "ready");
      },
      () => {
        if (alive()) setPhase("ready");
      },
    );
  }, [alive]);
  return [phase, useCallback(() => setPhase("ready"), [])];
}

function useUnreadCount(historyNonce: number): number {
  const [unread, setUnread] = useState(0);
  const alive = useAlive();
  useEffect(() => {
    // Every poll of this round shares one ask: a later round drops this one's late answers.
    const wanted = alive.next();
    const poll = () => {
      unreadAlertsCount().then(
        (n) => {
          if (wanted() && typeof n === "number") setUnread(n);
        },
        () => undefined,
      );
    };
    poll();
    const timer = setInterval(poll, UNREAD_POLL_MS);
    return () => clearInterval(timer);
  }, [historyNonce, alive]);
  return unread;
}

// Turns real-time protection the other way and stores the choice, so it survives a restart.
// "On" means the watcher runs and watches at least one folder.
export async function toggleRealtime(): Promise<void> {
  try {
    const on = realtimeActive(await realtimeStatus());
    await saveSettings({ realtime_enabled: !on });
    if (on) await stopRealtimeProtection();
    else await startRealtimeProtection();
    toast.success(on ? "Real-time protection off" : "Real-time protection on");
  } catch (error) {
    toast.error(`Toggle failed: ${errorText(error)}`);
  }
}

export default function App() {
  const [phase, finishWizard] = useStartupGate();
  const [page, setPage] = useState<PageId>("dashboard");
  const [scan, dispatch] = useReducer(scanReducer, initialScanState);
  // Set at the moment a start is asked for, so a second click in the same tick starts nothing.
  const scanningNow = useRef(false);
  const alive = useAlive();
  const unread = useUnreadCount(scan.historyNonce);
  const { banners, addThreat, markPrompt, addRansomware, dismiss, clearAll } = useBanners();
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const [quarantineNonce, setQuarantineNonce] = useState(0);
  const [selectedThreat, setSelectedThreat] = useState<RecentThreat | null>(null);

  usePreventStrayDrops();
  useEffect(() => keepFocusVisible(), []);

  useEffect(() => {
    if (phase !== "checking") markFirstPage();
  }, [phase]);

  useEffect(() => {
    scanningNow.current = scan.scanning;
  }, [scan.scanning]);

  // Progress reaches the pages a few times a second at most, whatever the event rate.
  const progressGate = useMemo(
    () => throttleLatest((payload: ScanProgress) => dispatch({ type: "progress", payload })),
    [],
  );
  useEffect(() => () => progressGate.cancel(), [progressGate]);
  useEvent("scan-progress", progressGate.push);
  useEvent("scan-complete", (payload) => {
    progressGate.cancel();
    dispatch({ type: "complete", payload });
    if (Array.isArray(payload.threats) && payload.threats.length > 0) {
      void autoQuarantine(payload.threats).then((moved) => {
        if (moved > 0 && alive()) setQuarantineNonce((n) => n + 1);
      });
    }
  });
  useEvent("scan-error", (payload) => {
    progressGate.cancel();
    dispatch({ type: "error", message: String(payload) });
  });
  useEvent("realtime-threat", addThreat);
  useEvent("quarantine-prompt", markPrompt);
  useEvent("ransomware-suspected", addRansomware);

  const startScan = useCallback((path: string) => {
    if (scanningNow.current) return;
    scanningNow.current = true;
    dispatch({ type: "start" });
    startScanCommand(path).then(
      (id) => {
        if (alive()) dispatch({ type: "started", id });
      },
      (error: unknown) => {
        if (!alive()) return;
        scanningNow.current = false;
        dispatch({ type: "start-failed", error: errorText(error) });
      },
    );
  }, []);

  const pickFolderAndScan = useCallback(() => {
    openDialog({ directory: true, multiple: false }).then(
      (path) => {
        if (path !== null && alive()) startScan(path);
      },
      (error: unknown) => console.error("[korvanel] folder dialog failed:", error),
    );
  }, [startScan]);

  const navigate = useCallback((next: PageId) => setPage(next), []);

  const runAction = (action: ActionId) => {
    setPaletteOpen(false);
    switch (action) {
      case "quick-scan":
        return startScan("quick");
      case "full-scan":
        return startScan("full");
      case "smart-scan":
        return startScan("smart");
      case "system-scan":
        return navigate("system");
      case "self-test":
        navigate("about");
        toast.info("Run self-test from the About page");
        return;
      case "open-quarantine":
        return navigate("quarantine");
      case "update-signatures":
        toast.info("Signature update started");
        updateSignaturesNow().then(announceUpdate, (error: unknown) =>
          toast.error(`Update failed: ${errorText(error)}`),
        );
        return;
      case "toggle-realtime":
        void toggleRealtime();
        return;
    }
  };

  // Overlays are read through refs so the Esc handler sees what is open right now.
  const overlays = useRef({ paletteOpen, helpOpen });
  overlays.current = { paletteOpen, helpOpen };

  const shortcutHandlers: ShortcutHandlers = {
    "open-palette": () => setPaletteOpen(true),
    "focus-palette-search": () => setPaletteOpen(true),
    "show-help": () => setHelpOpen(true),
    "close-modal": () => {
      if (overlays.current.paletteOpen) setPaletteOpen(false);
      else if (overlays.current.helpOpen) setHelpOpen(false);
      else return clearAll();
      return true;
    },
    "open-settings": () => navigate("settings"),
    "nav-1": () => navigate("dashboard"),
    "nav-2": () => navigate("scan"),
    "nav-3": () => navigate("investigator"),
    "nav-4": () => navigate("system"),
    "nav-5": () => navigate("quarantine"),
    "nav-6": () => navigate("alerts"),
    "nav-7": () => navigate("network"),
    "quick-scan": () => startScan("quick"),
    "smart-scan": () => startScan("smart"),
  };
  const handlers = useRef(shortcutHandlers);
  handlers.current = shortcutHandlers;
  const ready = useRef(false);
  ready.current = phase === "ready";
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      // Under an open dialog the keys are the dialog's alone.
      if (ready.current && !dialogOpen()) dispatchShortcut(event, handlers.current);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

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
