// What the shell hands to the pages that need the scan state; every other page takes no props.
import type { ScanProgress, ScanResult } from "../api";

export type PageId =
  | "dashboard"
  | "scan"
  | "investigator"
  | "system"
  | "quarantine"
  | "alerts"
  | "network"
  | "exclusions"
  | "settings"
  | "schedule"
  | "about";

export interface DashboardPageProps {
  scanning: boolean;
  progress: ScanProgress | null;
  result: ScanResult | null;
  error: string | null;
  historyNonce: number;
  // Raised after the shell's auto-quarantine moved files, so no list offers them again.
  quarantineNonce?: number;
  onStartScan: (path: string) => void;
  onPickFolder: () => void;
  onNavigate: (page: PageId) => void;
}

export interface ScanPageProps {
  scanning: boolean;
  onStart: (path: string) => void;
  refreshNonce: number;
  onSystemScan: () => void;
}
