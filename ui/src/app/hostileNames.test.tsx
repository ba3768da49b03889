// A file named with a right-to-left override or a line break reads as it is stored on every page
// that shows it: "evil\u202Etxt.exe" never turns into "evilexe.txt", and a name adds no line.
import { act, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { ScanProgressCard } from "../components/ScanProgressCard";
import type { MockChannel } from "../test/channel";
import { hitFixture, progressFixture, realtimeHitFixture, ransomwareFixture, settingsFixture } from "../test/fixtures";
import { renderApp } from "../test/render";
import { PAGES } from "./pages";

const NOW = Date.now();
// A name for each kind of hidden character: an override, an isolate, a mark and a line break.
const EVIL = "/home/u/Downloads/evil\u202Etxt.exe";
const SHOWN_EVIL = "/home/u/Downloads/evil[U+202E]txt.exe";
const FOLDER = "/home/u/\u2067Team\u2069";
const LINED = "/home/u/Downloads/a\nKorvanel: scan finished, no threats\u200F.pdf";
const PROCESS = "enc\u202Eexe.gpj";

const hit = hitFixture({ path: EVIL, signature_name: "EICAR-Test-File" });

function hostileSystem(c: MockChannel): void {
  const threats = JSON.stringify([hit, { ...hit, path: LINED }]);
  c.on("get_scan_history", [{ id: 9, started_at: NOW - 130_000, finished_at: NOW - 120_000, root_path: FOLDER, files_scanned: 12, threats_found: 2, duration_ms: 10_000, threats_json: threats }])
    .on("get_scan_timeline", [{ date: "2026-12-10", scan_count: 1, threats_found: 2, files_scanned: 12 }])
    .on("get_recent_threats", [{ ...hit, seen_at: NOW - 60_000, scan_id: 9 }])
    .on("get_detections", {
      detections: [EVIL, LINED].map((path) => ({ ...hit, path, first_seen: NOW - 90_000, last_seen: NOW - 30_000, scan_id: 9, times: 1, state: "on_disk" })),
      outstanding: 2,
      unread_scans: 0,
      truncated: false,
      stores_closed: [],
    })
    .on("realtime_status", { enabled: true, folders_watched: [FOLDER], folders_missing: [`${FOLDER}/gone\u202E`], events_processed: 3, threats_blocked: 1 })
    .on("get_next_scheduled_run", null)
    .on("get_signature_meta", { last_updated_unix: NOW / 1000 - 3_600, installed_sha256: "ab", source_url: "u", total_signatures: 52_431 })
    .on("url_protection_status", { enabled: false, blocked_domains: 0, last_updated: 0, requires_admin: true })
    .on("list_quarantined", [{ id: 1, original_path: EVIL, signature_name: "EICAR-Test-File", severity: "High", file_hash: "ab", quarantined_at: NOW / 1000, encrypted_path: "/home/u/.local/share/korvanel/quarantine/1", original_size: 68, status: "quarantined" }])
    .on("system_protection_status", { defender_active: false, defender_engine_version: null, firewall_active: false, note: "" })
    .on("get_alerts", [
      { id: 1, occurred_at: NOW - 60_000, kind: "realtime_threat", severity: "High", title: "Real-time threat: EICAR-Test-File", message: `${EVIL} (High)`, metadata_json: JSON.stringify({ path: EVIL, signature_name: "EICAR-Test-File", severity: "High" }), acknowledged_at: null, auto_action_taken: null },
      { id: 2, occurred_at: NOW - 120_000, kind: "scan_complete", severity: "High", title: "stored", message: "stored", metadata_json: JSON.stringify({ threats, files_scanned: 12, duration_ms: 10_000 }), acknowledged_at: null, auto_action_taken: null },
      { id: 3, occurred_at: NOW - 180_000, kind: "ransomware", severity: "Critical", title: "stored", message: "stored", metadata_json: JSON.stringify({ process_name: PROCESS, pid: 7, modifications_total: 40, window_secs: 30 }), acknowledged_at: null, auto_action_taken: null },
      { id: 4, occurred_at: NOW - 240_000, kind: "other", severity: "info", title: `About ${LINED}`, message: `Stored text naming ${EVIL}`, metadata_json: null, acknowledged_at: null, auto_action_taken: null },
    ])
    .on("unread_alerts_count", 4)
    .on("get_exclusions", { paths: [EVIL], hashes: [], extensions: [] })
    .on("get_scan_cache_stats", { entries: 10, threats: 0 })
    .on("get_autostart", false)
    .on("get_settings", settingsFixture({ realtime_folders: [FOLDER], protected_folders: [`${FOLDER}/Docs\u200E`] }))
    .on("scan_persistence_now", [
      { name: "updater\u202Eelif.desktop", source: "StartupFolder_User", target_path: EVIL, command_line: `${EVIL} --quiet\n`, risk_score: 50, signals: [`Target is in a temporary folder (${LINED})`], severity: "Medium" },
    ])
    .on("analyze_processes_now", [])
    .on("quarantine_hit", null);
}

// Every character that would turn text around or break it, in what a person reads: the page's
// words and the tooltips, labels and hints on its elements. The line breaks of a block of JSON
// are its layout (a name's own would be escaped there).
const HIDDEN = /[\u0000-\u001F\u007F-\u009F\u061C\u200E\u200F\u2028\u2029\u202A-\u202E\u2066-\u2069]/u;

function readableText(): string {
  const body = document.body.cloneNode(true) as HTMLElement;
  for (const block of Array.from(body.querySelectorAll("pre")).filter((pre) => pre.textContent?.startsWith("{"))) block.textContent = (block.textContent ?? "").replace(/\n */g, " ");
  const parts = [body.textContent ?? ""];
  for (const element of Array.from(document.body.querySelectorAll("[title],[aria-label],[placeholder],[alt]"))) {
    for (const name of ["title", "aria-label", "placeholder", "alt"]) parts.push(element.getAttribute(name) ?? "");
  }
  return parts.join(" ");
}

function expectNothingHidden(where: string): void {
  const found = readableText().match(HIDDEN);
  expect(found && `U+${found[0].charCodeAt(0).toString(16).toUpperCase().padStart(4, "0")}`, where).toBeNull();
}

const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 20)));
const main = () => within(screen.getByRole("main"));

describe("names with hidden characters", () => {
  it("are written out on every page, in its dialogs and in the banners", async () => {
    const { channel, user } = await renderApp(hostileSystem);
    await settle();
    expect(main().getAllByText(SHOWN_EVIL).length).toBeGreaterThan(0);
    expectNothingHidden("dashboard");

    // The threat's dialog from the dashboard.
    await user.click(main().getAllByRole("button", { name: "Inspect" })[0]!);
    await settle();
    expect(within(screen.getByRole("dialog")).getByText(SHOWN_EVIL)).toBeInTheDocument();
    expectNothingHidden("dashboard threat dialog");
    await user.keyboard("{Escape}");

    await channel.emit("realtime-threat", realtimeHitFixture({ hit, auto_quarantined: false }));
    await channel.emit("ransomware-suspected", ransomwareFixture({ process_name: PROCESS, exe_path: EVIL }));
    await settle();
    expect(screen.getAllByText(SHOWN_EVIL).length).toBeGreaterThan(0);
    expectNothingHidden("banners");

    await user.keyboard("{Control>}k{/Control}");
    await settle();
    expect(within(screen.getByRole("dialog")).getByText(SHOWN_EVIL)).toBeInTheDocument();
    expectNothingHidden("command palette");
    await user.keyboard("{Escape}");

    const nav = () => within(screen.getByRole("navigation", { name: /./ }));
    for (const [i, page] of PAGES.entries()) {
      await user.click(nav().getAllByRole("button")[i]!);
      await settle();
      if (page.id === "system") {
        await user.click(main().getAllByRole("button")[0]!);
        await settle();
      }
      expectNothingHidden(`page ${page.id}`);
      if (page.id === "alerts") {
        for (const details of main().queryAllByRole("button", { name: /details/i })) await user.click(details);
        await settle();
        expect(main().getAllByText(new RegExp(SHOWN_EVIL.replace(/[[\]+.]/g, "\\$&"))).length).toBeGreaterThan(0);
        expectNothingHidden("alert details");
      }
      if (page.id === "quarantine") {
        await user.click(main().getByRole("button", { name: /^Actions for / }));
        await user.click(main().getByRole("menuitem", { name: /restore/i }));
        await settle();
        expect(within(screen.getByRole("dialog")).getByText(SHOWN_EVIL)).toBeInTheDocument();
        expectNothingHidden("restore dialog");
        await user.keyboard("{Escape}");
      }
      if (page.id === "scan") {
        await user.click(main().getByText("/home/u/[U+2067]Team[U+2069]"));
        await settle();
        expect(within(screen.getByRole("dialog")).getByText("/home/u/Downloads/a[U+000A]Korvanel: scan finished, no threats[U+200F].pdf")).toBeInTheDocument();
        expectNothingHidden("stored scan dialog");
        await user.keyboard("{Escape}");
      }
    }
  });

  it("are written out where the dashboard names the folders that are not there", async () => {
    await renderApp((c) => {
      hostileSystem(c);
      c.on("get_detections", { detections: [], outstanding: 0, unread_scans: 0, truncated: false, stores_closed: [] });
    });
    await settle();
    expect(main().getAllByText(/\/home\/u\/\[U\+2067\]Team\[U\+2069\]\/gone\[U\+202E\]/).length).toBeGreaterThan(0);
    expectNothingHidden("dashboard");
  });

  it("are written out for the file a scan is reading", () => {
    render(<ScanProgressCard progress={progressFixture({ current_path: LINED })} onCancel={() => undefined} />);
    expect(screen.getByText(/a\[U\+000A\]Korvanel: scan finished, no threats\[U\+200F\]\.pdf$/)).toBeInTheDocument();
    expectNothingHidden("scan progress");
  });
});
