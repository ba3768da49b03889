// The records that cross the command channel, with the keys exactly as the back end writes them.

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

export interface OnboardingChoices {
  realtime_enabled: boolean;
  ransomware_protection_enabled: boolean;
  schedule_preset: "daily" | "weekly" | "none" | string;
}

export interface Exclusions {
  paths: string[];
  hashes: string[];
  extensions: string[];
}

export type ExclusionKind = "path" | "hash" | "extension";

export interface ThreatHit {
  path: string;
  signature_name: string;
  severity: string;
  hash: string;
  match_type: string;
  description: string;
  // The path's own bytes, present only when they are not UTF-8 (`path` is then a lossy copy).
  path_bytes?: number[];
}

// A file a scan did not scan whole: left out for its size, not readable, or cut short by a layer's
// limit. `size` is null when even the size could not be learnt.
export type LeftOutReason = "too_large" | "unreadable" | "not_fully_scanned";

export interface LeftOutFile {
  path: string;
  size: number | null;
  reason: LeftOutReason | string;
}

export interface ScanResult {
  path: string;
  threats: ThreatHit[];
  files_scanned: number;
  duration_ms: number;
  // Stopped by cancel_scan: the counts cover part of the scope only. Absent from older senders.
  cancelled?: boolean;
  // Files that could not be opened or read: counted in no verdict, so never clean.
  files_unreadable?: number;
  // Why the scan's history row or alert could not be written; absent or null when it was.
  record_error?: string | null;
  // Set by scan jobs so a window can tell its own scan from a scheduled, tray or boot scan.
  scan_id?: number;
  // Files left out for their size (over 250 MiB), not scanned; absent when there were none.
  files_too_large?: number;
  // Folders that could not be opened or listed, apart from the files: whatever they hold went
  // unscanned. Absent when there were none.
  folders_unreadable?: number;
  // Files a layer stopped reading at one of its limits: scanned in part, so never clean.
  files_not_fully_scanned?: number;
  // The first files left out (at most 100 are kept); the counts above stay the totals. Absent
  // from older senders: which files they were is not known.
  files_left_out?: LeftOutFile[];
}

export interface ScanProgress {
  scan_id: number;
  files_scanned: number;
  total_files: number;
  current_path: string;
  threats_so_far: number;
  elapsed_ms: number;
  // The bytes of the files done and of all files collected (0 while the files are listed).
  bytes_scanned?: number;
  total_bytes?: number;
}

export interface ScanRecord {
  id: number;
  started_at: number;
  finished_at: number;
  root_path: string;
  files_scanned: number;
  threats_found: number;
  duration_ms: number;
  threats_json: string;
  // Absent in rows of older back ends: not known to be cancelled.
  cancelled?: boolean;
  files_unreadable?: number;
  files_too_large?: number;
  // Absent in rows of older back ends, and 0 in rows stored before folders were counted apart
  // (files_unreadable then counted them too).
  folders_unreadable?: number;
  files_not_fully_scanned?: number;
  // Absent in rows stored before the files were kept with their scan.
  files_left_out?: LeftOutFile[];
  // Absent in rows of older back ends: read as a scan.
  origin?: ScanOrigin;
}

// A scan someone started (in the window or by the schedule), or one file real-time protection found.
export type ScanOrigin = "scan" | "realtime";

// Scans someone started, with their files; threats_found is the files found that day, each once,
// by scans and real-time protection alike.
export interface TimelineDay {
  date: string;
  scan_count: number;
  threats_found: number;
  files_scanned: number;
}

export interface RecentThreat extends ThreatHit {
  seen_at: number;
  scan_id: number;
}

// What became of a file found to be a threat: "on_disk" and "unverified" still wait for the user.
export type DetectionState = "on_disk" | "unverified" | "changed" | "gone" | "quarantined" | "deleted";

// Every scan's and real-time protection's findings, one per file.
export interface Detection extends Omit<ThreatHit, "match_type" | "description"> {
  match_type: string | null;
  description: string | null;
  first_seen: number;
  last_seen: number;
  scan_id: number;
  times: number;
  state: DetectionState;
}

export interface DetectionsAnswer {
  detections: Detection[];
  // Null when the history could not be opened: what was found is not known.
  outstanding: number | null;
  unread_scans: number;
  truncated: boolean;
  // The stores this run of Korvanel could not open ("history", "alerts", "scan_cache", "quarantine").
  stores_closed: string[];
  // Why the signature database file could not be loaded (the engine knows only its built-in test
  // entry meanwhile), or null.
  signatures_unloaded?: string | null;
}

export interface ScanCacheStats {
  entries: number;
  threats: number;
}

export interface Reputation {
  hash: string;
  verdict: string;
  detection_count: number;
  engines_total: number;
  first_seen: string | null;
  family: string | null;
  sources: string[];
}

export interface SelfTestReport {
  engine_status: string;
  eicar_detected: boolean;
  signature_db_count: number;
  yara_rule_count: number;
  model_version: string;
  tests_passed: number;
  tests_total: number;
  details: string[];
}

export type UpdateStatus = "UpToDate" | "Updated" | "Skipped" | "Error";

export interface UpdateOutcome {
  status: UpdateStatus | string;
  installed_sha256: string | null;
  previous_sha256: string | null;
  total_signatures: number | null;
  message: string;
}

export interface UpdateMeta {
  last_updated_unix: number;
  installed_sha256: string;
  source_url: string;
  total_signatures: number;
}

// The signature database the engine matches with now: its entry count, the one the window shows,
// and why a database file that is there could not be loaded (the built-in entry alone is then in
// use), or null.
export interface SignatureStatus {
  entry_count: number;
  load_error: string | null;
}

export interface SystemProtectionStatus {
  defender_active: boolean;
  defender_engine_version: string | null;
  firewall_active: boolean;
  note: string;
}

export interface NextRun {
  iso: string;
  seconds_from_now: number;
  kind: string;
  scan_type: string;
}

export interface InvestigatorReport {
  meta: {
    path: string;
    filename: string;
    size_bytes: number;
    modified_unix: number;
    extension: string | null;
    is_pe: boolean;
  };
  hash: { sha256: string; matched: boolean; family: string | null; severity: string | null };
  yara: { matches: { rule: string; severity: string; description: string }[] };
  pe: { analyzed: boolean; score: number; signals: string[] };
  ml: {
    analyzed: boolean;
    result: {
      score: number;
      verdict: "Benign" | "Suspicious" | "LikelyMalicious" | string;
      feature_breakdown: { category: string; points: number; detail: string }[];
      model_version: string;
    } | null;
  };
  verdict: "Clean" | "Suspicious" | "Malicious" | "Unknown" | string;
  verdict_summary: string;
  elapsed_ms: number;
}

export interface Alert {
  id: number;
  occurred_at: number;
  kind: string;
  severity: string;
  title: string;
  message: string;
  metadata_json: string | null;
  acknowledged_at: number | null;
  auto_action_taken: string | null;
}

export interface QuarantineEntry {
  id: number;
  original_path: string;
  signature_name: string;
  severity: string;
  file_hash: string;
  quarantined_at: number;
  encrypted_path: string;
  original_size: number;
  status: string;
}

// A file already at the place a restore would write: its size, and its last write as decimal
// nanoseconds since 1970 (text: a number could not hold it exactly), passed back as the consent.
export interface RestoreDestination {
  path: string;
  size: number;
  modified_ns: string;
}

export interface RealtimeStatus {
  enabled: boolean;
  folders_watched: string[];
  events_processed: number;
  threats_blocked: number;
  // Configured folders the inotify watch limit leaves not fully watched (absent from older builds).
  folders_not_watched?: string[];
  // Configured folders that are not there; each is watched once it appears (absent from older builds).
  folders_missing?: string[];
  // Folders not fully watched that are walked every few seconds instead (absent from older builds).
  folders_polled?: string[];
  // Watched folders whose lost changes are being caught up on by a walk (absent from older builds).
  folders_catching_up?: string[];
  // The same two for ransomware protection's folders (absent from older builds).
  protected_folders_polled?: string[];
  protected_folders_catching_up?: string[];
}

export interface PersistenceEntry {
  name: string;
  source: string;
  target_path: string | null;
  command_line: string | null;
  risk_score: number;
  signals: string[];
  severity: string;
  // The target's SHA-256 as the scan hashed and judged it; null when it could not be hashed
  // (absent from older builds).
  target_sha256?: string | null;
}

export interface ProcessFinding {
  pid: number;
  name: string;
  parent_name: string | null;
  exe_path: string | null;
  command_line: string | null;
  risk_score: number;
  signals: string[];
  severity: string;
}

export interface UrlProtectionStatus {
  enabled: boolean;
  blocked_domains: number;
  last_updated: number;
  requires_admin: boolean;
  // What the list holds: host names a hosts file can block, and addresses it cannot.
  list_names?: number;
  list_addresses?: number;
  // Whether the browser extension's local API listens, where, and what went wrong (null: nothing).
  local_api?: LocalApiState;
}

export interface LocalApiState {
  listening: boolean;
  url: string;
  problem: string | null;
  // The address is held by the copy of Korvanel that ran before, still closing: this one takes
  // it as soon as it lets go.
  previous_copy_closing?: boolean;
}

// Event payloads.

export interface RealtimeHitEvent {
  hit: ThreatHit;
  auto_quarantined: boolean;
  watched_folder: string;
}

export interface RansomwareSuspectedEvent {
  pid: number;
  process_name: string;
  files: string[];
  window_secs: number;
  pid_confidence?: string;
  pid_signals?: string[];
  // The real number of changed files; `files` is only a sample of at most 20.
  modifications_total?: number;
  // The attributed process's executable, when the watcher could read it.
  exe_path?: string | null;
}

export interface EventPayloads {
  "scan-progress": ScanProgress;
  "scan-complete": ScanResult;
  "scan-error": unknown;
  "realtime-threat": RealtimeHitEvent;
  "quarantine-prompt": RealtimeHitEvent;
  "ransomware-suspected": RansomwareSuspectedEvent;
  "new-alert": unknown;
}

export type EventName = keyof EventPayloads;

// Answer of the shell's updater check when a newer release exists.
export interface AvailableUpdate {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}
