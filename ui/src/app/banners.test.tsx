import { act, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { realtimeHitFixture, ransomwareFixture, hitFixture } from "../test/fixtures";
import { renderApp } from "../test/render";
import i18n from "../i18n";
import { BANNER_MS } from "./banners";

const alerts = () => screen.queryAllByRole("alert");

describe("banners", () => {
  it("shows a detection, drops it after 30 s, and Esc clears the rest at once", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { channel } = await renderApp();
    await channel.emit("realtime-threat", realtimeHitFixture());
    const banner = alerts()[0]!;
    expect(banner).toHaveTextContent("Threat detected: EICAR-Test-File");
    expect(banner).toHaveTextContent("[High]");
    expect(within(banner).getByText("Quarantined")).toBeInTheDocument();
    await act(async () => {
      vi.advanceTimersByTime(BANNER_MS);
    });
    expect(alerts()).toHaveLength(0);

    await channel.emit("realtime-threat", realtimeHitFixture());
    await channel.emit("ransomware-suspected", ransomwareFixture());
    expect(alerts()).toHaveLength(2);
    const esc = new KeyboardEvent("keydown", { key: "Escape", cancelable: true, bubbles: true });
    await act(async () => {
      window.dispatchEvent(esc);
    });
    expect(alerts()).toHaveLength(0);
    expect(esc.defaultPrevented).toBe(true);
    const again = new KeyboardEvent("keydown", { key: "Escape", cancelable: true, bubbles: true });
    window.dispatchEvent(again);
    expect(again.defaultPrevented).toBe(false);
  });

  it("keeps a detection that was left in place until the user quarantines it", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { channel, user } = await renderApp((c) => c.on("quarantine_threat", 11));
    const payload = realtimeHitFixture({ auto_quarantined: false });
    await channel.emit("realtime-threat", payload);
    await channel.emit("quarantine-prompt", payload);
    expect(alerts()).toHaveLength(1);
    await act(async () => {
      vi.advanceTimersByTime(BANNER_MS * 3);
    });
    expect(alerts()).toHaveLength(1);
    await user.click(within(alerts()[0]!).getByRole("button", { name: "Quarantine" }));
    expect(channel.calls("quarantine_threat")).toEqual([
      { path: payload.hit.path, signatureName: payload.hit.signature_name, severity: "High", fileHash: payload.hit.hash },
    ]);
    expect(alerts()).toHaveLength(0);
    expect(screen.getByRole("status", { name: "" })).toHaveTextContent("Quarantined EICAR-Test-File");
  });

  it("keeps the banner and says why when quarantining fails", async () => {
    const { channel, user } = await renderApp((c) => c.fail("quarantine_threat", "Command quarantine_threat not found"));
    const payload = realtimeHitFixture({ auto_quarantined: false, hit: hitFixture({ severity: "Critical" }) });
    await channel.emit("quarantine-prompt", payload);
    await user.click(within(alerts()[0]!).getByRole("button", { name: "Quarantine" }));
    expect(alerts()).toHaveLength(1);
    expect(await screen.findByText("Quarantine failed: Command quarantine_threat not found")).toBeInTheDocument();
  });

  it("offers no Quarantine on a detection that was already moved", async () => {
    const { channel } = await renderApp();
    await channel.emit("realtime-threat", realtimeHitFixture({ auto_quarantined: true }));
    expect(within(alerts()[0]!).queryByRole("button", { name: "Quarantine" })).toBeNull();
  });
});

describe("a burst of detections", () => {
  const burst = (n: number) =>
    Array.from({ length: n }, (_, i) =>
      realtimeHitFixture({ auto_quarantined: i > 0, hit: hitFixture({ path: `/home/u/Downloads/sample-${i}.bin` }) }),
    );

  it("becomes one summary of the files found, whose list keeps each file's actions", async () => {
    const { channel, user } = await renderApp((c) => c.on("quarantine_threat", 11));
    const hits = burst(12);
    for (const hit of hits) await channel.emit("realtime-threat", hit);
    // The same file seen twice, and the one left in place asking for a decision.
    await channel.emit("realtime-threat", hits[3]!);
    await channel.emit("quarantine-prompt", realtimeHitFixture({ auto_quarantined: false, hit: hits[0]!.hit }));
    const [summary, ...rest] = alerts();
    expect(rest).toEqual([]);
    expect(summary).toHaveTextContent("12 threats found");
    expect(summary).toHaveTextContent("11 quarantined · 1 waits for your decision");

    await user.click(within(summary!).getByRole("button", { name: "Review" }));
    const list = screen.getByRole("group", { name: "Threats found" });
    expect(within(list).getAllByRole("alert")).toHaveLength(13);
    await user.click(within(list).getByRole("button", { name: "Quarantine" }));
    expect(channel.calls("quarantine_threat")).toHaveLength(1);

    await user.click(screen.getByRole("button", { name: "Dismiss all" }));
    expect(alerts()).toHaveLength(0);
  });

  it("goes back to single banners when one is left, and leaves a ransomware warning on its own", async () => {
    const { channel, user } = await renderApp();
    await channel.emit("ransomware-suspected", ransomwareFixture());
    for (const hit of burst(2)) await channel.emit("realtime-threat", hit);
    expect(alerts().map((a) => a.textContent)).toEqual([
      expect.stringContaining("2 threats found"),
      expect.stringContaining("Possible ransomware activity detected"),
    ]);
    await user.click(within(alerts()[0]!).getByRole("button", { name: "Review" }));
    await user.click(within(screen.getByRole("group", { name: "Threats found" })).getAllByRole("button", { name: "Dismiss" })[0]!);
    expect(alerts().map((a) => a.textContent)).toEqual([
      expect.stringContaining("Possible ransomware activity detected"),
      expect.stringContaining("Threat detected: EICAR-Test-File"),
    ]);
    expect(screen.queryByRole("group", { name: "Threats found" })).toBeNull();
  });

  it("says how many are still on disk and quarantines them all by the digest found, telling each file's outcome", async () => {
    const left = [0, 1, 2].map((i) =>
      realtimeHitFixture({ auto_quarantined: false, hit: hitFixture({ path: `/home/u/Downloads/s-${i}.bin`, hash: `${i}`.repeat(64) }) }),
    );
    const detections = [
      { ...left[0]!.hit, state: "on_disk" },
      { ...left[1]!.hit, state: "on_disk" },
      // Moved meanwhile from its own dialog: not offered again.
      { ...left[2]!.hit, state: "quarantined" },
    ].map((d) => ({ ...d, first_seen: 1, last_seen: 2, scan_id: 1, times: 1 }));
    const empty = { detections: [], outstanding: 0, unread_scans: 0, truncated: false, stores_closed: [] };
    const full = { detections, outstanding: 2, unread_scans: 0, truncated: false, stores_closed: [] };
    // The files' rows are written after their events: no read during the burst holds them.
    let written = false;
    const { channel, user } = await renderApp((c) =>
      c
        .on("get_detections", () => (written ? full : empty))
        .on("quarantine_threat", (args: { path: string }) => {
          if (args.path.endsWith("s-1.bin")) throw new Error("No space left on device");
          return 5;
        }),
    );
    for (const hit of left) await channel.emit("realtime-threat", hit);
    written = true;
    const summary = alerts()[0]!;
    await vi.waitFor(() => expect(summary).toHaveTextContent("3 threats found · 2 still on disk"), { timeout: 5_000 });
    await user.click(within(summary).getByRole("button", { name: "Quarantine all" }));
    await vi.waitFor(() => expect(channel.calls("quarantine_threat")).toHaveLength(2));
    expect(channel.calls("quarantine_threat")).toEqual(
      [0, 1].map((i) => ({ path: left[i]!.hit.path, signatureName: "EICAR-Test-File", severity: "High", fileHash: `${i}`.repeat(64) })),
    );
    const outcome = await screen.findByRole("status", { name: "What became of each file" });
    const rows = within(outcome).getAllByRole("listitem");
    expect(rows.map((r) => r.textContent)).toEqual([
      "/home/u/Downloads/s-0.binQuarantined",
      "/home/u/Downloads/s-1.binNot quarantined: No space left on device",
    ]);
  });

  it("reads in Spanish", async () => {
    await act(() => i18n.changeLanguage("es"));
    const { channel } = await renderApp();
    for (const hit of burst(3)) await channel.emit("realtime-threat", hit);
    expect(alerts()[0]).toHaveTextContent("3 amenazas encontradas");
    expect(alerts()[0]).toHaveTextContent("2 en cuarentena");
  });

  it("stands above the page in its flow, beside the sidebar, never over either", async () => {
    const { channel } = await renderApp();
    await channel.emit("realtime-threat", realtimeHitFixture());
    const stack = document.querySelector("[data-banner-stack]")!;
    // No layout here: the window test measures it. The stack comes before the page in one column,
    // so the page moves down beneath it, and the sidebar stands outside that column.
    expect(stack.nextElementSibling).toBe(screen.getByRole("main"));
    expect(stack.className).not.toMatch(/\b(fixed|absolute)\b/);
    expect(stack.parentElement!.contains(screen.getByRole("navigation"))).toBe(false);
  });
});

describe("banners and dialogs", () => {
  it("wait while a dialog is open, keeping their time, and show once it closes", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { channel, user } = await renderApp();
    await channel.emit("realtime-threat", realtimeHitFixture());
    expect(alerts()).toHaveLength(1);
    await user.keyboard("?");
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(alerts()).toHaveLength(0);
    // One that comes while the dialog is open waits too.
    await channel.emit("ransomware-suspected", ransomwareFixture());
    expect(alerts()).toHaveLength(0);
    await act(async () => {
      vi.advanceTimersByTime(BANNER_MS * 2);
    });
    await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(alerts()).toHaveLength(2);
    await act(async () => {
      vi.advanceTimersByTime(BANNER_MS);
    });
    expect(alerts()).toHaveLength(0);
  });
});

describe("a banner paused by a dialog", () => {
  it("resumes with the time it had left, not a fresh one", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { channel, user } = await renderApp();
    await channel.emit("realtime-threat", realtimeHitFixture());
    await act(async () => {
      vi.advanceTimersByTime(BANNER_MS - 10_000);
    });
    await user.keyboard("?");
    expect(alerts()).toHaveLength(0);
    await act(async () => {
      vi.advanceTimersByTime(BANNER_MS * 3);
    });
    await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Close" }));
    expect(alerts()).toHaveLength(1);
    await act(async () => {
      vi.advanceTimersByTime(8_000);
    });
    expect(alerts()).toHaveLength(1);
    await act(async () => {
      vi.advanceTimersByTime(3_000);
    });
    expect(alerts()).toHaveLength(0);
  });
});

describe("ransomware banner", () => {
  it("shows the real number of changed files, the confidence and the signals", async () => {
    const { channel } = await renderApp();
    await channel.emit("ransomware-suspected", ransomwareFixture({ files: Array(20).fill("/d/x.locked"), modifications_total: 57 }));
    const banner = alerts()[0]!;
    expect(banner).toHaveTextContent("57 files modified by encryptor (PID 4242) in the last 30s.");
    expect(banner).toHaveTextContent("High confidence");
    expect(banner).toHaveTextContent("wrote 40 files · new process");
  });

  it.each([
    [1, undefined, "1 file modified"],
    [3, undefined, "3 files modified"],
  ])("falls back to the sample size: %i files", async (n, total, text) => {
    const { channel } = await renderApp();
    await channel.emit("ransomware-suspected", ransomwareFixture({ files: Array(n).fill("/a"), modifications_total: total }));
    expect(alerts()[0]).toHaveTextContent(text);
  });

  it.each([
    [{ pid: 0 }, false],
    [{ process_name: "<unknown>" }, false],
    [{}, true],
  ])("%j offers a kill button: %s", async (over, offered) => {
    const { channel } = await renderApp();
    await channel.emit("ransomware-suspected", ransomwareFixture(over));
    expect(!!within(alerts()[0]!).queryByRole("button", { name: "Kill process" })).toBe(offered);
  });

  it("asks first at low confidence and leaves the banner when declined", async () => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    const { channel, user } = await renderApp((c) => c.on("kill_suspicious_process", null));
    await channel.emit("ransomware-suspected", ransomwareFixture({ pid_confidence: undefined }));
    expect(alerts()[0]).toHaveTextContent("Low confidence — verify before kill");
    await user.click(screen.getByRole("button", { name: "Kill process" }));
    expect(confirm.mock.calls[0]![0]).toMatch(/^Kill encryptor \(PID 4242\)\?\n\nKorvanel has LOW confidence/);
    expect(channel.calls("kill_suspicious_process")).toEqual([]);
    expect(alerts()).toHaveLength(1);
  });

  it("closes the banner after a kill even when it fails, with an error toast", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { channel, user } = await renderApp((c) =>
      c.fail("kill_suspicious_process", "PID 4242 is not in the recent-alerts allowlist; refusing to terminate"),
    );
    await channel.emit("ransomware-suspected", ransomwareFixture({ pid_confidence: "medium" }));
    await user.click(screen.getByRole("button", { name: "Kill process" }));
    expect(channel.calls("kill_suspicious_process")).toEqual([{ pid: 4242 }]);
    expect(alerts()).toHaveLength(0);
    expect(await screen.findByText(/^Kill failed: PID 4242 is not in the recent-alerts allowlist/)).toBeInTheDocument();
  });

  it("whitelists the executable path and offers nothing when no path is known", async () => {
    const { channel, user } = await renderApp((c) => c.on("add_exclusion", null).on("analyze_processes_now", []));
    await channel.emit("ransomware-suspected", ransomwareFixture());
    expect(screen.queryByRole("button", { name: "Whitelist" })).toBeNull();
    await user.click(screen.getByRole("button", { name: "Allow once" }));
    await channel.emit("ransomware-suspected", ransomwareFixture({ exe_path: "/usr/bin/encryptor" }));
    await user.click(screen.getByRole("button", { name: "Whitelist" }));
    expect(channel.calls("add_exclusion")).toEqual([{ kind: "path", value: "/usr/bin/encryptor" }]);
    expect(alerts()).toHaveLength(0);
  });

  it("takes the executable path from the process analysis when the event lacks it", async () => {
    const { channel, user } = await renderApp((c) =>
      c.on("add_exclusion", null).on("analyze_processes_now", [
        { pid: 4242, name: "encryptor", parent_name: "bash", exe_path: "/tmp/enc", command_line: null, risk_score: 90, signals: [], severity: "High" },
      ]),
    );
    await channel.emit("ransomware-suspected", ransomwareFixture());
    await user.click(await screen.findByRole("button", { name: "Whitelist" }));
    expect(channel.calls("add_exclusion")).toEqual([{ kind: "path", value: "/tmp/enc" }]);
  });
});
