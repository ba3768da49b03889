// What the command palette's actions do. Each closes the palette first, then scans, moves to a
// page or runs the command with a toast for its outcome.
import {
  errorText,
  realtimeActive,
  realtimeStatus,
  saveSettings,
  startRealtimeProtection,
  stopRealtimeProtection,
  updateSignaturesNow,
} from "../api";
import { announceUpdate } from "../components/announce";
import { toast } from "../components/toast";
import type { PageId } from "../lib/pageProps";
import type { ActionId } from "./palette";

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

export function usePaletteActions({
  closePalette,
  navigate,
  startScan,
}: {
  closePalette: () => void;
  navigate: (page: PageId) => void;
  startScan: (path: string) => void;
}): (action: ActionId) => void {
  return (action: ActionId) => {
    closePalette();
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
}
