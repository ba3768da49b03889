// Time to the first drawn rows of the three pages a large home makes heavy: the quarantine with
// 1,001 entries, the alerts with 758, and the dashboard whose detections answer is about 1 MB
// (10,759 history rows behind it). Run with `npx vitest bench --run src/bench` from ui/; the test
// suite does not run it. Answers go through JSON as they do from the shell, so their parsing is
// counted. The figures are jsdom's (layout is not measured): they bound the script's own work.
import { cleanup, render, waitFor } from "@testing-library/react";
import { afterAll, bench, describe } from "vitest";

import type { Alert, Detection, QuarantineEntry, ScanRecord } from "../api";
import { AlertsPage } from "../features/alerts/AlertsPage";
import { DashboardPage } from "../features/dashboard/DashboardPage";
import { QuarantinePage } from "../features/quarantine/QuarantinePage";
import { mockChannel, type MockChannel } from "../test/channel";
import { settingsFixture } from "../test/fixtures";

const NOW = Date.now();
const HISTORY_ROWS = 10_759;
const QUARANTINE = 1_001;
const ALERTS = 758;

const hash = (i: number) => i.toString(16).padStart(64, "0");
const path = (i: number) => `/home/u/Downloads/archive-${i % 37}/nested/folder-${i % 101}/sample-${i}.bin`;

const quarantine: QuarantineEntry[] = Array.from({ length: QUARANTINE }, (_, i) => ({
  id: i + 1,
  original_path: path(i),
  signature_name: `Trojan.Generic.${i}`,
  severity: i % 3 === 0 ? "Critical" : "High",
  file_hash: hash(i),
  quarantined_at: Math.floor(NOW / 1000) - i * 600,
  encrypted_path: `/home/u/.local/share/com.korvanel.app/quarantine_store/${i + 1}.bin`,
  original_size: 1_000 + i,
  status: "quarantined",
}));

const alerts: Alert[] = Array.from({ length: ALERTS }, (_, i) => ({
  id: i + 1,
  occurred_at: NOW - i * 60_000,
  kind: i % 2 === 0 ? "realtime_threat" : "scan_complete",
  severity: "High",
  title: "stored",
  message: "stored",
  metadata_json: JSON.stringify(
    i % 2 === 0
      ? { path: path(i), signature_name: `Trojan.Generic.${i}`, severity: "High" }
      : { scan_path: "/home/u", files_scanned: 1_000 + i, duration_ms: 1_500, threats: [{ path: path(i), signature_name: "EICAR-Test-File", severity: "Test", hash: "h", match_type: "hash", description: "" }] },
  ),
  acknowledged_at: i % 4 === 0 ? null : NOW,
  auto_action_taken: null,
}));

// About 1 MB of detections: one per file the history found.
const detections: Detection[] = Array.from({ length: 3_600 }, (_, i) => ({
  path: path(i),
  signature_name: `Trojan.Generic.${i}`,
  severity: "High",
  hash: hash(i),
  match_type: "hash",
  description: "Known malware by its digest",
  first_seen: NOW - i * 3_600_000,
  last_seen: NOW - i * 3_600_000,
  scan_id: (i % HISTORY_ROWS) + 1,
  times: 1 + (i % 3),
  state: "quarantined",
}));

const lastScan: ScanRecord = {
  id: HISTORY_ROWS,
  started_at: NOW - 130_000,
  finished_at: NOW - 120_000,
  root_path: "/home/u",
  files_scanned: 12_345,
  threats_found: 0,
  duration_ms: 10_000,
  threats_json: "[]",
  origin: "scan",
};

const json = (value: unknown) => {
  const text = JSON.stringify(value);
  return () => JSON.parse(text) as unknown;
};

function largeHome(): MockChannel {
  const week = Array.from({ length: 7 }, (_, i) => ({ date: new Date(NOW - (6 - i) * 86_400_000).toISOString().slice(0, 10), scan_count: 200, threats_found: 30, files_scanned: 90_000 }));
  return mockChannel()
    .on("list_quarantined", json(quarantine))
    .on("get_alerts", json(alerts))
    .on("unread_alerts_count", ALERTS / 4)
    .on("get_detections", json({ detections, outstanding: 0, unread_scans: 0, truncated: false, stores_closed: [], signatures_unloaded: null }))
    .on("get_scan_history", json([lastScan]))
    .on("get_scan_timeline", json(week))
    .on("realtime_status", { enabled: true, folders_watched: ["/home/u/Downloads"], events_processed: 3, threats_blocked: 0 })
    .on("get_next_scheduled_run", null)
    .on("get_signature_meta", { last_updated_unix: NOW / 1000 - 3_600, installed_sha256: "ab", source_url: "u", total_signatures: 52_431 })
    .on("get_signature_status", { entry_count: 52_431, load_error: null })
    .on("url_protection_status", { enabled: false, blocked_domains: 0, last_updated: 0, requires_admin: false })
    .on("system_protection_status", { defender_active: false, defender_engine_version: null, firewall_active: true, note: "" })
    .on("run_self_test_now", () => new Promise(() => undefined))
    .on("get_settings", settingsFixture());
}

const firsts: Record<string, number[]> = {};

// `rows`: a selector of the page's rows; a plain selector, as Testing Library's role queries cost
// more in jsdom than the page itself.
async function timeToRows(name: string, draw: () => void, rows: string) {
  largeHome();
  const start = performance.now();
  draw();
  await waitFor(
    () => {
      if (document.querySelector(rows) === null) throw new Error(`no ${rows} yet`);
    },
    { timeout: 60_000, interval: 1 },
  );
  (firsts[name] ??= []).push(performance.now() - start);
  cleanup();
}

const dashboardProps = {
  scanning: false,
  progress: null,
  result: null,
  error: null,
  historyNonce: 0,
  onStartScan: () => undefined,
  onPickFolder: () => undefined,
  onNavigate: () => undefined,
};

const options = { iterations: 10, warmupIterations: 2, time: 0 };

describe("time to the first drawn rows with a large home", () => {
  bench(
    `quarantine (${QUARANTINE} entries)`,
    () => timeToRows("quarantine", () => render(<QuarantinePage />), "tbody tr"),
    options,
  );
  bench(
    `alerts (${ALERTS} alerts)`,
    () => timeToRows("alerts", () => render(<AlertsPage />), "ul li"),
    options,
  );
  bench(
    "dashboard (1 MB of detections)",
    () => timeToRows("dashboard", () => render(<DashboardPage {...dashboardProps} />), "section ul li"),
    options,
  );
});

afterAll(() => {
  for (const [name, times] of Object.entries(firsts)) {
    const sorted = [...times].sort((a, b) => a - b);
    const median = sorted[Math.floor(sorted.length / 2)] ?? 0;
    console.log(`${name}: first rows drawn in ${median.toFixed(1)} ms (median of ${sorted.length}; slowest ${(sorted.at(-1) ?? 0).toFixed(1)} ms)`);
  }
});
