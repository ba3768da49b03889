// One typed function per back-end command.
import { invoke } from "./channel";

export type AutoQuarantinePolicy = "off" | "high_critical" | "by_severity" | "aggressive";

export interface Settings {
  realtime_protection: boolean;
  scan_archives: boolean;
  auto_update_signatures: boolean;
  notify_on_threat: boolean;
  theme: string;
  realtime_enabled: boolean;
  realtime_folders: string[];
  auto_quarantine_high: boolean;
  protected_folders: string[];
  ransomware_protection_enabled: boolean;
  schedule_enabled: boolean;
  schedule_kind: string;
  schedule_time_of_day_minutes: number;
  schedule_weekday: number;
  schedule_interval_hours: number;
  schedule_scan_type: string;
  last_scheduled_run: number;
  web_protection_enabled: boolean;
  web_protection_block_count: number;
  boot_scan_enabled: boolean;
  last_boot_scan: number;
  last_full_scan: number;
  self_test_on_startup: boolean;
  onboarding_completed_at: number;
  language: string;
  auto_quarantine_policy: AutoQuarantinePolicy;
  suppress_notifications_during_scan: boolean;
}

export function getSettings(): Promise<Settings> {
  return invoke<Settings>("get_settings");
}

export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}
