// The engine's own words in the window's language. The back end stores and answers English texts
// (alert titles, threat descriptions, error texts) and keeps them so; the window rebuilds what it
// can from the stored kind, metadata and the known text patterns, and shows any other text as it
// came rather than guess at it.
import type { TFunction } from "i18next";

import { errorText, type Alert } from "../api";
import { formatNumber } from "../i18n";
import { displayPath } from "./pathDisplay";
import { duration } from "./time";

const SEVERITIES = ["critical", "high", "medium", "suspicious", "low", "test"] as const;

// "Critical", "High", …: the engine's four and the rules' others, in the window's language.
export function severityText(t: TFunction, severity: string | null | undefined): string {
  if (!severity) return t("engine_text.severity_unknown");
  const lower = severity.toLowerCase();
  return (SEVERITIES as readonly string[]).includes(lower) ? t(`engine_text.severity_${lower}`) : severity;
}

const MATCHES = ["hash", "yara_rule", "heuristic", "ml_classifier"] as const;

// What found a threat: the signature list, a rule, the PE heuristic or the classifier.
export function matchText(t: TFunction, matchType: string | null | undefined): string | null {
  if (!matchType) return null;
  return (MATCHES as readonly string[]).includes(matchType) ? t(`engine_text.match_${matchType}`) : matchType;
}

// The built-in rules' descriptions, which the engine fills in for their matches.
const RULE_DESCRIPTIONS: Record<string, string> = {
  "PowerShell launched with base64 encoded command": "rule_powershell",
  "PE binary contains common packer section markers": "rule_packed_pe",
  "Office VBA macro with auto-execute and download or shell intent": "rule_office_macro",
  "Script attempts to download a payload and execute it": "rule_downloader_batch",
  "Binary shows mass-file enumeration plus cryptography plus ransom-note strings": "rule_ransomware",
};

const at = (m: RegExpMatchArray, i: number): string => m[i] ?? "";

interface Pattern {
  re: RegExp;
  key: string;
  values: (m: RegExpMatchArray) => Record<string, string>;
}

const DESCRIPTIONS: Pattern[] = [
  { re: /^SHA-256 matched signature (.*)$/s, key: "desc_signature", values: (m) => ({ name: at(m, 1) }) },
  { re: /^Known malware family '(.*)' \(SHA-256 match\)$/s, key: "desc_family", values: (m) => ({ name: at(m, 1) }) },
  // The heuristic's reasons and the classifier's features are the engine's own terms.
  { re: /^PE risk score (\d+) — (.*)$/s, key: "desc_pe", values: (m) => ({ score: at(m, 1), reasons: at(m, 2) }) },
  { re: /^Risk score (\d+)\/100 — top features: (.*)$/s, key: "desc_ml", values: (m) => ({ score: at(m, 1), features: at(m, 2) }) },
];

function byPattern(t: TFunction, text: string, patterns: Pattern[]): string | null {
  for (const { re, key, values } of patterns) {
    const m = text.match(re);
    if (m) return t(`engine_text.${key}`, values(m));
  }
  return null;
}

export function threatDescription(t: TFunction, description: string | null | undefined): string {
  if (!description) return "";
  const rule = RULE_DESCRIPTIONS[description];
  if (rule) return t(`engine_text.${rule}`);
  return byPattern(t, description, DESCRIPTIONS) ?? description;
}

// The OS's error texts, by error number, as the platform layer writes them: "… (os error 2)".
const OS_ERRORS: Record<string, string> = {
  "1": "os_eperm",
  "2": "os_enoent",
  "13": "os_eacces",
  "17": "os_eexist",
  "20": "os_enotdir",
  "21": "os_eisdir",
  "28": "os_enospc",
  "30": "os_erofs",
};

const ERRORS: Pattern[] = [
  { re: /^a scan is already in flight$/, key: "err_scan_in_flight", values: () => ({}) },
  { re: /^refusing to restore Critical threat without explicit force$/, key: "err_force_restore", values: () => ({}) },
  { re: /^entry (\d+) is not currently quarantined \((.*)\)$/, key: "err_not_quarantined", values: (m) => ({ status: at(m, 2) }) },
  { re: /^quarantine entry (\d+) not found$/, key: "err_entry_not_found", values: () => ({}) },
  {
    re: /^refusing to quarantine (.*): it is the executable of running process (.*)$/s,
    key: "err_running_executable",
    values: (m) => ({ path: at(m, 1), process: at(m, 2) }),
  },
  { re: /^file is (\d+) MB; investigator skips files over 250 MB$/, key: "err_too_large", values: (m) => ({ size: at(m, 1) }) },
  { re: /^empty path$/, key: "err_empty_path", values: () => ({}) },
  { re: /^empty hash$/, key: "err_empty_hash", values: () => ({}) },
  { re: /^empty extension$/, key: "err_empty_extension", values: () => ({}) },
  { re: /^Command (\S+) not found$/, key: "err_no_command", values: () => ({}) },
  { re: /^path is a folder: a path exclusion matches one file$/, key: "err_folder_path", values: () => ({}) },
  {
    re: /^the settings in (.*) could not be read, and keeping them aside as (.*) failed: (.*); nothing was written over them$/s,
    key: "err_settings_not_kept",
    values: (m) => ({ file: at(m, 1), copy: at(m, 2), error: at(m, 3) }),
  },
];

// A back-end error text in the window's language where it is one we know; an OS error keeps its
// context (the path) and gets the OS's words translated; anything else is shown as it came.
export function backendErrorText(t: TFunction, message: string): string {
  // Errors name files: their controls are written out as everywhere a path is shown.
  return displayPath(translatedError(t, message));
}

function translatedError(t: TFunction, message: string): string {
  const known = byPattern(t, message, ERRORS);
  if (known) return known;
  const os = message.match(/^(?:(.*): )?[^:]*\(os error (\d+)\)$/s);
  const key = os ? OS_ERRORS[at(os, 2)] : undefined;
  if (os && key) return os[1] ? `${os[1]}: ${t(`engine_text.${key}`)}` : t(`engine_text.${key}`);
  return message;
}

// A scan's time in the form every page writes durations in.
const scanTime = (language: string, ms: number): string => duration(ms, language);

type Meta = Record<string, unknown>;

const str = (meta: Meta, key: string): string | null => (typeof meta[key] === "string" ? (meta[key] as string) : null);
const num = (meta: Meta, key: string): number | null => (typeof meta[key] === "number" ? (meta[key] as number) : null);

interface Listed {
  signature_name: string;
  severity: string;
  path: string;
}

function listedThreats(meta: Meta): Listed[] | null {
  const list = meta.threats;
  if (!Array.isArray(list)) return null;
  const out: Listed[] = [];
  for (const item of list) {
    if (typeof item !== "object" || item === null) return null;
    const { signature_name, severity, path } = item as Record<string, unknown>;
    if (typeof signature_name !== "string" || typeof severity !== "string" || typeof path !== "string") return null;
    out.push({ signature_name, severity, path });
  }
  return out;
}

// As many threats as the engine lists in a scan's alert.
const LISTED_THREATS = 5;

function parse(json: string | null): Meta | null {
  if (!json) return null;
  try {
    const value: unknown = JSON.parse(json);
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Meta) : null;
  } catch {
    return null;
  }
}

export interface AlertText {
  title: string;
  message: string;
}

// An alert's title and message built from its kind and metadata in the window's language; the
// stored texts where the metadata lacks what they need.
export function alertText(t: TFunction, language: string, alert: Pick<Alert, "kind" | "title" | "message" | "metadata_json">): AlertText {
  const stored = { title: alert.title, message: alert.message };
  const meta = parse(alert.metadata_json);
  if (!meta) return stored;
  const n = (value: number) => formatNumber(value, language);
  switch (alert.kind) {
    case "scan_complete": {
      const threats = listedThreats(meta);
      const files = num(meta, "files_scanned");
      const ms = num(meta, "duration_ms");
      // An alert raised before scans told their outcome is one of a complete scan.
      const outcome = meta.outcome === undefined ? "complete" : str(meta, "outcome");
      if (!threats || files === null || ms === null || (outcome !== "complete" && outcome !== "cancelled" && outcome !== "partial")) return stored;
      const found = num(meta, "threats_found") ?? threats.length;
      const listed = threats
        .slice(0, LISTED_THREATS)
        .map((h) => `${h.signature_name} (${severityText(t, h.severity)}) — ${h.path}`)
        .join("; ");
      const total = num(meta, "total_files");
      const leftOut = num(meta, "files_left_out") ?? 0;
      const figures = { files: n(files), time: scanTime(language, ms), threats: listed };
      const message =
        outcome === "cancelled"
          ? total !== null
            ? t("engine_text.alert_scan_cancelled_message_total", { ...figures, total: n(total) })
            : t("engine_text.alert_scan_cancelled_message", figures)
          : outcome === "partial"
            ? t("engine_text.alert_scan_partial_message", { ...figures, count: leftOut, left: n(leftOut) })
            : t("engine_text.alert_scan_message", figures);
      const title = outcome === "complete" ? "alert_scan_title" : `alert_scan_${outcome}_title`;
      return {
        title: t(`engine_text.${title}${found === 1 ? "_one" : "_other"}`, { count: n(found) }),
        message: message.trimEnd(),
      };
    }
    case "realtime_threat": {
      const name = str(meta, "signature_name");
      const path = str(meta, "path");
      const severity = str(meta, "severity");
      if (name === null || path === null || severity === null) return stored;
      return {
        title: t("engine_text.alert_realtime_title", { name }),
        message: `${path} (${severityText(t, severity)})`,
      };
    }
    case "ransomware": {
      const name = str(meta, "process_name");
      const pid = num(meta, "pid");
      const count = num(meta, "modifications_total");
      const secs = num(meta, "window_secs");
      if (name === null || pid === null || count === null || secs === null) return stored;
      return {
        title: t("engine_text.alert_ransomware_title", { name }),
        message: t("engine_text.alert_ransomware_message", { pid, count: n(count), secs }),
      };
    }
    case "self_test_failed": {
      const passed = num(meta, "tests_passed");
      const total = num(meta, "tests_total");
      const sigs = num(meta, "signature_db_count");
      const rules = num(meta, "yara_rule_count");
      const model = str(meta, "model_version");
      if (passed === null || total === null || sigs === null || rules === null || model === null) return stored;
      return {
        title: t("engine_text.alert_self_test_title"),
        message: t("engine_text.alert_self_test_message", { sigs: n(sigs), rules: n(rules), model, passed, total }),
      };
    }
    case "browser_url_block": {
      const url = str(meta, "url");
      const source = str(meta, "source");
      if (url === null || source === null) return stored;
      const bytes = num(meta, "url_bytes");
      return {
        title: t("engine_text.alert_url_title"),
        message:
          bytes === null
            ? t("engine_text.alert_url_message", { url, source })
            : t("engine_text.alert_url_message_cut", { url, source, kept: n(new TextEncoder().encode(url).length), total: n(bytes) }),
      };
    }
    default:
      return stored;
  }
}

const ACTIONS = ["quarantined", "prompted", "logged"] as const;

// What the engine did on its own when it raised an alert.
export function autoActionText(t: TFunction, action: string): string {
  return (ACTIONS as readonly string[]).includes(action) ? t(`engine_text.action_${action}`) : action;
}

// A failed command's error, for the user: backendErrorText over the error's text.
export function describeError(t: TFunction, error: unknown): string {
  return backendErrorText(t, errorText(error));
}
