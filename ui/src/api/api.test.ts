import { describe, expect, it, vi } from "vitest";

import { mockChannel } from "../test/channel";
import * as api from ".";

describe("commands", () => {
  it.each([
    ["start_scan", () => api.startScan("quick"), { path: "quick" }],
    ["get_recent_threats", () => api.getRecentThreats(30, 5), { days: 30, limit: 5 }],
    ["get_alerts", () => api.getAlerts(500, 0, true), { limit: 500, offset: 0, unackOnly: true }],
    ["save_report_to_file", () => api.saveReportToFile(7, "/r.html"), { scanId: 7, path: "/r.html" }],
    [
      "quarantine_threat",
      () => api.quarantineThreat({ path: "/x", signatureName: "S", severity: "High", fileHash: "h" }),
      { path: "/x", signatureName: "S", severity: "High", fileHash: "h" },
    ],
    [
      "quarantine_threat",
      () => api.quarantineHit({ path: "/x/evil\uFFFD", signature_name: "S", severity: "High", hash: "h", path_bytes: [47, 120, 47, 0xff] }),
      { path: "/x/evil\uFFFD", signatureName: "S", severity: "High", fileHash: "h", pathBytes: [47, 120, 47, 0xff] },
    ],
    ["restore_quarantined", () => api.restoreQuarantined(3, null, false), { id: 3, target: null, force: false }],
    ["save_settings", () => api.saveSettings({ theme: "light" }), { s: { theme: "light" } }],
    [
      "complete_onboarding",
      () => api.completeOnboarding({ realtime_enabled: true, ransomware_protection_enabled: false, schedule_preset: "none" }),
      { preferences: { realtime_enabled: true, ransomware_protection_enabled: false, schedule_preset: "none" } },
    ],
    ["list_blocklist_sample", () => api.listBlocklistSample(1000, null), { limit: 1000, query: null }],
    ["kill_suspicious_process", () => api.killSuspiciousProcess(42), { pid: 42 }],
    ["set_autostart", () => api.setAutostart(true), { enabled: true }],
    ["plugin:dialog|open", () => api.openDialog({ directory: true, multiple: false }), { options: { directory: true, multiple: false } }],
    ["plugin:updater|check", () => api.checkForUpdate(), {}],
  ])("%s sends its argument keys exactly", async (cmd, call, args) => {
    const channel = mockChannel().on(cmd, null);
    await call();
    expect(channel.calls(cmd)).toEqual([args]);
  });

  it("passes a rejection's text through unchanged, also for commands the back end lacks", async () => {
    mockChannel().fail("get_settings", "settings.json: Permission denied");
    await expect(api.getSettings()).rejects.toBe("settings.json: Permission denied");
    await expect(api.realtimeStatus()).rejects.toBe("Command realtime_status not found");
    expect(api.errorText("Command realtime_status not found")).toBe("Command realtime_status not found");
    expect(api.errorText(new Error("boom"))).toBe("boom");
  });

  it("rejects with a text when the window has no channel", async () => {
    await expect(api.getSettings()).rejects.toMatch(/channel is not available/);
  });

  it.each([
    ["/home/u/file", "/home/u/file"],
    [null, null],
    [["/a", "/b"], null],
    [{ path: "/a" }, null],
  ])("the open dialog's answer %j counts as %j", async (answer, expected) => {
    mockChannel().on("plugin:dialog|open", answer);
    expect(await api.openDialog({ directory: false, multiple: false })).toBe(expected);
  });

  it.each([
    [{ enabled: true, folders_watched: ["/home/u/Downloads"], events_processed: 0, threats_blocked: 0 }, true],
    [{ enabled: true, folders_watched: [], events_processed: 0, threats_blocked: 0 }, false],
    [{ enabled: false, folders_watched: ["/x"], events_processed: 0, threats_blocked: 0 }, false],
    [null, false],
  ])("real-time protection reads as active for %j: %s", (status, active) => {
    expect(api.realtimeActive(status)).toBe(active);
  });
});

describe("event subscriptions", () => {
  it("delivers payloads until unsubscribed", async () => {
    const channel = mockChannel();
    const seen: unknown[] = [];
    const stop = api.subscribe("scan-progress", (p) => seen.push(p.files_scanned));
    await Promise.resolve();
    await channel.emit("scan-progress", { files_scanned: 1 });
    stop();
    await channel.emit("scan-progress", { files_scanned: 2 });
    expect(seen).toEqual([1]);
    expect(channel.listenerCount("scan-progress")).toBe(0);
  });

  it("removes a subscription stopped before the shell confirmed it", async () => {
    const channel = mockChannel();
    const release = channel.holdListens();
    const handler = vi.fn();
    const stop = api.subscribe("realtime-threat", handler);
    stop();
    await release();
    expect(channel.listenerCount("realtime-threat")).toBe(0);
    await channel.emit("realtime-threat", {});
    expect(handler).not.toHaveBeenCalled();
  });
});
