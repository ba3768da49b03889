// Every page, in both languages, tells a Linux user only what is true here: no product, path or
// privilege words of another desktop, whatever the page shows from its test data.
import { screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import i18n from "../i18n";
import type { MockChannel } from "../test/channel";
import { hitFixture, settingsFixture } from "../test/fixtures";
import { wordingNotTrueHere } from "../test/linuxWording";
import { renderApp, settled } from "../test/render";
import { PAGES } from "./pages";

const NOW = Date.now();

// What the back end answers on this system, with a persistence finding of each Linux source.
function linuxSystem(c: MockChannel): void {
  c.on("get_scan_history", [{ id: 9, started_at: NOW - 130_000, finished_at: NOW - 120_000, root_path: "/home/u", files_scanned: 1234, threats_found: 1, duration_ms: 10_000, threats_json: JSON.stringify([hitFixture()]) }])
    .on("get_scan_timeline", [{ date: "2026-12-10", scan_count: 1, threats_found: 1, files_scanned: 10 }])
    .on("get_recent_threats", [{ ...hitFixture(), seen_at: NOW - 60_000, scan_id: 9 }])
    .on("realtime_status", { enabled: true, folders_watched: ["/home/u/Downloads"], events_processed: 3, threats_blocked: 1 })
    .on("get_next_scheduled_run", null)
    .on("get_signature_meta", { last_updated_unix: NOW / 1000 - 3_600, installed_sha256: "ab", source_url: "u", total_signatures: 52_431 })
    .on("url_protection_status", { enabled: false, blocked_domains: 0, last_updated: 0, requires_admin: true })
    .on("list_quarantined", [{ id: 1, original_path: "/home/u/Downloads/eicar.com", signature_name: "EICAR-Test-File", severity: "High", file_hash: "ab", quarantined_at: NOW / 1000, encrypted_path: "/home/u/.local/share/korvanel/quarantine/1", original_size: 68, status: "quarantined" }])
    .on("system_protection_status", { defender_active: false, defender_engine_version: null, firewall_active: false, note: "Korvanel is the only malware scanner on this system." })
    .on("get_alerts", [])
    .on("get_exclusions", { paths: ["/home/u/build"], hashes: [], extensions: ["iso"] })
    .on("get_scan_cache_stats", { entries: 10, threats: 0 })
    .on("get_autostart", true)
    .on("scan_persistence_now", [
      { name: "updater.desktop", source: "StartupFolder_User", target_path: "/tmp/.x/updater", command_line: "/tmp/.x/updater --quiet", risk_score: 50, signals: ["Created within the last 7 days", "Target is in a temporary folder (/tmp)"], severity: "Medium" },
      { name: "agent.desktop", source: "StartupFolder_AllUsers", target_path: "/dev/shm/agent", command_line: null, risk_score: 50, signals: ["Target is in a temporary folder (/dev/shm)"], severity: "Medium" },
      { name: "crontab line 3 (@reboot)", source: "ScheduledTask", target_path: "/var/tmp/s", command_line: "/var/tmp/s", risk_score: 60, signals: ["Target is in a temporary folder (/var/tmp)"], severity: "Medium" },
      { name: "backdoor.service (Backdoor)", source: "Service", target_path: "/opt/b", command_line: "/opt/b", risk_score: 70, signals: ["Download piped into a shell (curl/wget | sh)"], severity: "High" },
    ])
    .on("analyze_processes_now", []);
}

// The text a person reads: the page's words and the tooltips, labels and hints on its elements.
function readableText(): string {
  const parts = [document.body.textContent ?? ""];
  for (const element of Array.from(document.body.querySelectorAll("[title],[aria-label],[placeholder],[alt]"))) {
    for (const name of ["title", "aria-label", "placeholder", "alt"]) parts.push(element.getAttribute(name) ?? "");
  }
  return parts.join("\n");
}

function expectLinuxTrue(where: string): void {
  expect(wordingNotTrueHere(readableText()), where).toBeNull();
}

const settle = settled;

describe("texts true on Linux", () => {
  it.each(["en", "es"])("every page in %s", async (language) => {
    await i18n.changeLanguage(language);
    const { user } = await renderApp(linuxSystem);
    const nav = () => within(screen.getByRole("navigation", { name: /./ }));
    expect(nav().getAllByRole("button")).toHaveLength(PAGES.length);
    for (const [i, page] of PAGES.entries()) {
      const button = nav().getAllByRole("button")[i]!;
      await user.click(button);
      await settle();
      if (page.id === "system") {
        // The system scan's findings carry the source labels and the back end's reasons.
        await user.click(within(screen.getByRole("main")).getAllByRole("button")[0]!);
        await settle();
        expect(screen.getByRole("main")).toHaveTextContent(language === "en" ? "Autostart entry (user)" : "Entrada de inicio automático (usuario)");
      }
      expectLinuxTrue(`page ${i} (${button.textContent}) in ${language}`);
    }
  });

  it.each(["en", "es"])("the first-run wizard in %s", async (language) => {
    await i18n.changeLanguage(language);
    const { user } = await renderApp((c) => {
      linuxSystem(c);
      c.on("get_settings", settingsFixture({ onboarding_completed_at: 0 }));
    });
    const dialog = () => within(screen.getByRole("dialog"));
    const seen = new Set<string>();
    for (let step = 1; step <= 5; step++) {
      await settle();
      expectLinuxTrue(`wizard step ${step} in ${language}`);
      seen.add(screen.getByRole("dialog").textContent ?? "");
      const buttons = dialog().getAllByRole("button");
      if (step < 5) await user.click(buttons[buttons.length - 1]!);
    }
    expect(seen.size).toBe(5);
  });
});
