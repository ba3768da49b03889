// One typed function per back-end command. Argument keys are sent exactly as the back end reads
// them; answers are typed as the back end writes them. Every function rejects with the command's
// error text unchanged.
import { invoke } from "./channel";
import type {
  Alert,
  DetectionsAnswer,
  ExclusionKind,
  Exclusions,
  InvestigatorReport,
  NextRun,
  OnboardingChoices,
  PersistenceEntry,
  ProcessFinding,
  QuarantineEntry,
  RealtimeStatus,
  RestoreDestination,
  RecentThreat,
  Reputation,
  ScanCacheStats,
  ScanOrigin,
  ScanRecord,
  SignatureStatus,
  ScanResult,
  SelfTestReport,
  Settings,
  SystemProtectionStatus,
  ThreatHit,
  TimelineDay,
  UpdateMeta,
  UpdateOutcome,
  UrlProtectionStatus,
} from "./types";

// Scans and the scan cache.
export const startScan = (path: string) => invoke<number>("start_scan", { path });
export const startSmartScan = () => invoke<number>("start_smart_scan");
export const cancelScan = () => invoke<null>("cancel_scan");
export const quickScan = () => invoke<ScanResult>("quick_scan");
export const scanPath = (path: string) => invoke<ScanResult>("scan_path", { path });
export const getScanCacheStats = () => invoke<ScanCacheStats>("get_scan_cache_stats");
export const clearScanCache = () => invoke<null>("clear_scan_cache");
export const clearReputationCache = () => invoke<null>("clear_reputation_cache");

// Detection tools and the signature database.
export const analyzeFile = (path: string) => invoke<InvestigatorReport>("analyze_file", { path });
export const checkFileReputation = (hash: string) =>
  invoke<Reputation>("check_file_reputation", { hash });
export const runSelfTestNow = () => invoke<SelfTestReport>("run_self_test_now");
export const updateSignaturesNow = () => invoke<UpdateOutcome>("update_signatures_now");
export const getSignatureMeta = () => invoke<UpdateMeta | null>("get_signature_meta");
export const getSignatureStatus = () => invoke<SignatureStatus>("get_signature_status");
export const systemProtectionStatus = () =>
  invoke<SystemProtectionStatus>("system_protection_status");

// Schedule.
export const getNextScheduledRun = () => invoke<NextRun | null>("get_next_scheduled_run");
export const triggerScheduledScanNow = () => invoke<null>("trigger_scheduled_scan_now");

// Settings and exclusions.
export const getSettings = () => invoke<Settings>("get_settings");
export const saveSettings = (s: Partial<Settings>) => invoke<null>("save_settings", { s });
// Where the copy of a settings file that could not be read was kept when the defaults replaced it.
export interface SettingsResetNotice {
  kept_copy: string;
}
export const settingsResetNotice = () => invoke<SettingsResetNotice | null>("settings_reset_notice");
export const dismissSettingsResetNotice = () => invoke<null>("dismiss_settings_reset_notice");
// The data folder when its file system is read-only (what it holds is shown, nothing changes),
// else null.
export const dataFolderNotice = () => invoke<{ read_only_folder: string } | null>("data_folder_notice");
export const completeOnboarding = (preferences: OnboardingChoices) =>
  invoke<null>("complete_onboarding", { preferences });
export const getExclusions = () => invoke<Exclusions>("get_exclusions");
export const addExclusion = (kind: ExclusionKind, value: string) =>
  invoke<null>("add_exclusion", { kind, value });
export const removeExclusion = (kind: ExclusionKind, value: string) =>
  invoke<null>("remove_exclusion", { kind, value });

// History, timeline, recent threats and reports.
// `origin` keeps the rows of scans someone started ("scan") or of real-time detections only.
export const getScanHistory = (limit: number, origin?: ScanOrigin) =>
  invoke<ScanRecord[]>("get_scan_history", origin === undefined ? { limit } : { limit, origin });
export const getScanTimeline = (days: number) => invoke<TimelineDay[]>("get_scan_timeline", { days });
export const getRecentThreats = (days: number, limit: number) =>
  invoke<RecentThreat[]>("get_recent_threats", { days, limit });
export const getDetections = () => invoke<DetectionsAnswer>("get_detections");
export const generateReportHtml = (scanId: number) =>
  invoke<string>("generate_report_html", { scanId });
export const saveReportToFile = (scanId: number, path: string) =>
  invoke<null>("save_report_to_file", { scanId, path });
export const openReportInWindow = (scanId: number) =>
  invoke<null>("open_report_in_window", { scanId });

// Alerts.
export const getAlerts = (limit: number, offset: number, unackOnly: boolean) =>
  invoke<Alert[]>("get_alerts", { limit, offset, unackOnly });
export const ackAlert = (id: number) => invoke<null>("ack_alert", { id });
export const ackAllAlerts = () => invoke<number>("ack_all_alerts");
export const unreadAlertsCount = () => invoke<number>("unread_alerts_count");
export const clearAlertHistory = () => invoke<number>("clear_alert_history");

// Quarantine.
export interface QuarantineRequest {
  path: string;
  signatureName: string;
  severity: string;
  fileHash: string;
  // A scan result's path_bytes, passed back so the back end finds the very file it found.
  pathBytes?: number[];
  // Moved by a policy, not by the user: the back end then refuses a file the user excluded.
  automatic?: boolean;
}
export const quarantineThreat = (request: QuarantineRequest) =>
  invoke<number>("quarantine_threat", { ...request });
// Quarantines a detection under its own name, severity and digest; `automatic` when a policy does
// it unasked.
export const quarantineHit = (
  hit: Pick<ThreatHit, "path" | "signature_name" | "severity" | "hash" | "path_bytes">,
  automatic = false,
) =>
  quarantineThreat({
    path: hit.path,
    signatureName: hit.signature_name,
    severity: hit.severity,
    fileHash: hit.hash,
    ...(hit.path_bytes ? { pathBytes: hit.path_bytes } : {}),
    ...(automatic ? { automatic: true } : {}),
  });
export const listQuarantined = () => invoke<QuarantineEntry[]>("list_quarantined");
// `force` is the consent to bring back a Critical threat; `replace` names the file at the
// destination the user was shown and agreed to replace (as restoreDestination gave it), and
// `beside` restores under a free name next to it instead (answered with the path it took).
export const restoreQuarantined = (
  id: number,
  target: string | null,
  force: boolean | null,
  choice?: { replace: RestoreDestination } | { beside: true },
) =>
  invoke<string | null>("restore_quarantined", {
    id,
    target,
    force,
    ...(choice && "replace" in choice
      ? { replace_size: choice.replace.size, replace_modified_ns: choice.replace.modified_ns }
      : {}),
    ...(choice && "beside" in choice ? { beside: true } : {}),
  });
// The file already at the place a restore would write, or null when none is there.
export const restoreDestination = (id: number, target: string | null) =>
  invoke<RestoreDestination | null>("restore_destination", { id, target });
export const deleteQuarantined = (id: number) => invoke<null>("delete_quarantined", { id });
export const emptyQuarantine = () => invoke<number>("empty_quarantine");

// Real-time protection and response.
export const startRealtimeProtection = () => invoke<null>("start_realtime_protection");
export const stopRealtimeProtection = () => invoke<null>("stop_realtime_protection");
export const realtimeStatus = () => invoke<RealtimeStatus>("realtime_status");
export const killSuspiciousProcess = (pid: number) =>
  invoke<null>("kill_suspicious_process", { pid });
export const scanPersistenceNow = () => invoke<PersistenceEntry[]>("scan_persistence_now");
export const analyzeProcessesNow = () => invoke<ProcessFinding[]>("analyze_processes_now");

// Web protection and the browser extension.
export const urlProtectionStatus = () => invoke<UrlProtectionStatus>("url_protection_status");
export const enableUrlProtection = () => invoke<UrlProtectionStatus>("enable_url_protection");
export const disableUrlProtection = () => invoke<null>("disable_url_protection");
export const checkUrl = (url: string) => invoke<boolean>("check_url", { url });
export const listBlocklistSample = (limit: number, query: string | null) =>
  invoke<string[]>("list_blocklist_sample", { limit, query });
export const getExtensionPairingToken = () => invoke<string>("get_extension_pairing_token");
export const getExtensionApiUrl = () => invoke<string>("get_extension_api_url");

// Start at log-in.
// Null, or a note that the entry points into the build folder the program runs from.
export const setAutostart = (enabled: boolean) => invoke<string | null>("set_autostart", { enabled });
export const getAutostart = () => invoke<boolean>("get_autostart");

// A realtime_status answer means "protected" only when the thread runs and watches something:
// a running thread with an empty folder list is idle.
export function realtimeActive(status: RealtimeStatus | null | undefined): boolean {
  return !!status && status.enabled && status.folders_watched.length > 0;
}
