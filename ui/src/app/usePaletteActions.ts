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
import i18n from "../i18n";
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
    toast.success(i18n.t(on ? "ui.toast_realtime_off" : "ui.toast_realtime_on"));
  } catch (error) {
    toast.error(i18n.t("ui.toast_toggle_failed", { message: errorText(error) }));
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
        toast.info(i18n.t("ui.toast_self_test_hint"));
        return;
      case "open-quarantine":
        return navigate("quarantine");
      case "update-signatures":
        toast.info(i18n.t("ui.toast_update_started"));
        updateSignaturesNow().then(announceUpdate, (error: unknown) =>
          toast.error(i18n.t("ui.toast_update_failed", { message: errorText(error) })),
        );
        return;
      case "toggle-realtime":
        void toggleRealtime();
        return;
    }
  };
}
