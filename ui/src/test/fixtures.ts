// Records shaped as the back end sends them, for tests to start from.
import type {
  RansomwareSuspectedEvent,
  RealtimeHitEvent,
  ScanProgress,
  ScanResult,
  SelfTestReport,
  Settings,
  ThreatHit,
} from "../api";

export function settingsFixture(overrides: Partial<Settings> = {}): Settings {
  return {
    realtime_protection: true,
    scan_archives: false,
    auto_update_signatures: true,
    notify_on_threat: true,
    theme: "dark",
    realtime_enabled: true,
    realtime_folders: ["/home/u/Downloads", "/home/u/Desktop"],
    auto_quarantine_high: true,
    protected_folders: ["/home/u/Documents"],
    ransomware_protection_enabled: true,
    schedule_enabled: false,
    schedule_kind: "daily",
    schedule_time_of_day_minutes: 180,
    schedule_weekday: 0,
    schedule_interval_hours: 24,
    schedule_scan_type: "quick",
    last_scheduled_run: 0,
    web_protection_enabled: false,
    web_protection_block_count: 0,
    boot_scan_enabled: true,
    last_boot_scan: 0,
    last_full_scan: 0,
    self_test_on_startup: false,
    onboarding_completed_at: 1_760_000_000,
    language: "en",
    auto_quarantine_policy: "off",
    suppress_notifications_during_scan: false,
    ...overrides,
  };
}

export function hitFixture(overrides: Partial<ThreatHit> = {}): ThreatHit {
  return {
    path: "/home/u/Downloads/eicar.com",
    signature_name: "EICAR-Test-File",
    severity: "High",
    hash: "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f",
    match_type: "hash",
    description: "SHA-256 matched signature EICAR-Test-File",
    ...overrides,
  };
}

export function progressFixture(overrides: Partial<ScanProgress> = {}): ScanProgress {
  return {
    scan_id: 1,
    files_scanned: 10,
    total_files: 100,
    current_path: "/home/u/Downloads/a.txt",
    threats_so_far: 0,
    elapsed_ms: 1500,
    ...overrides,
  };
}

export function resultFixture(overrides: Partial<ScanResult> = {}): ScanResult {
  return { path: "/home/u", threats: [], files_scanned: 100, duration_ms: 2500, scan_id: 1, ...overrides };
}

export function realtimeHitFixture(overrides: Partial<RealtimeHitEvent> = {}): RealtimeHitEvent {
  return { hit: hitFixture(), auto_quarantined: true, watched_folder: "/home/u/Downloads", ...overrides };
}

export function ransomwareFixture(overrides: Partial<RansomwareSuspectedEvent> = {}): RansomwareSuspectedEvent {
  return {
    pid: 4242,
    process_name: "encryptor",
    files: ["/home/u/Documents/a.docx.locked"],
    window_secs: 30,
    pid_confidence: "high",
    pid_signals: ["wrote 40 files", "new process"],
    ...overrides,
  };
}

export function selfTestFixture(overrides: Partial<SelfTestReport> = {}): SelfTestReport {
  return {
    engine_status: "OK",
    eicar_detected: true,
    signature_db_count: 12_345,
    yara_rule_count: 42,
    model_version: "heuristic-v2",
    tests_passed: 6,
    tests_total: 6,
    details: [],
    ...overrides,
  };
}
