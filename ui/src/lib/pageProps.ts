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

// The scan this window started, as the frame holds it: the pages that start scans show its
// progress, its cancel and its result.
export interface ScanView {
  scanning: boolean;
  progress: ScanProgress | null;
  result: ScanResult | null;
  error: string | null;
  cancelling?: boolean;
  cancelError?: string | null;
  onCancel?: () => void;
}

export interface DashboardPageProps extends ScanView {
  historyNonce: number;
  // Raised after the shell's auto-quarantine moved files, so no list offers them again.
  quarantineNonce?: number;
  onStartScan: (path: string) => void;
  onPickFolder: () => void;
  onNavigate: (page: PageId) => void;
}

export interface ScanPageProps extends Partial<Omit<ScanView, "scanning">> {
  scanning: boolean;
  onStart: (path: string) => void;
  refreshNonce: number;
  onSystemScan: () => void;
}
