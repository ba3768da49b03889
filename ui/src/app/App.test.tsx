import { act, fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { applyStoredTheme, THEME_KEY } from "../lib/theme";
import { hitFixture, resultFixture, settingsFixture } from "../test/fixtures";
import { renderApp } from "../test/render";
import { PAGES } from "./pages";
import { UNREAD_POLL_MS } from "./useStartup";

const SIDEBAR = ["Dashboard", "Scan", "Investigator", "System scan", "Quarantine", "Alerts", "Web protection", "Exclusions", "Settings", "Schedule", "About"];

const sidebar = () => within(screen.getByRole("navigation", { name: "Pages" }));

describe("start-up gate", () => {
  it.each([
    ["onboarding not done", { onboarding_completed_at: 0 }, true],
    ["onboarding done", { onboarding_completed_at: 1 }, false],
    ["settings failing", null, false],
  ])("with %s the wizard shows: %s", async (_, settings, wizard) => {
    await renderApp((c) => (settings ? c.on("get_settings", settingsFixture(settings)) : c.fail("get_settings", "read error")));
    if (wizard) {
      expect(screen.getByRole("dialog", { name: "Korvanel first-run setup" })).toBeInTheDocument();
      expect(screen.queryByRole("navigation", { name: "Pages" })).toBeNull();
    } else {
      expect(sidebar().getByRole("button", { name: "Dashboard" })).toHaveAttribute("aria-current", "page");
    }
  });

  it.each([
    ["light", "dark", false],
    ["dark", "light", true],
  ])("shows the settings' theme %s over the start-up mirror %s", async (stored, mirrored, dark) => {
    window.localStorage.setItem(THEME_KEY, mirrored);
    applyStoredTheme();
    await renderApp((c) => c.on("get_settings", settingsFixture({ theme: stored })));
    await screen.findByRole("navigation", { name: "Pages" });
    expect(document.documentElement.classList.contains("dark")).toBe(dark);
    expect(window.localStorage.getItem(THEME_KEY)).toBe(stored);
  });

  it("opens the application when the wizard finishes", async () => {
    const { user, channel } = await renderApp((c) =>
      c.on("get_settings", settingsFixture({ onboarding_completed_at: 0 })).on("complete_onboarding", null),
    );
    await user.click(await screen.findByRole("button", { name: "Get started" }));
    for (let step = 2; step < 5; step++) await user.click(screen.getByRole("button", { name: "Next" }));
    await user.click(screen.getByRole("button", { name: "Open Korvanel" }));
    await screen.findByRole("navigation", { name: "Pages" });
    expect(channel.calls("complete_onboarding")).toHaveLength(1);
    expect(screen.getByRole("navigation", { name: "Pages" })).toBeInTheDocument();
  });
});

describe("frame", () => {
  it("lists the eleven pages in order and opens each one honestly", async () => {
    const { user } = await renderApp();
    const buttons = sidebar().getAllByRole("button");
    expect(buttons.map((b) => b.textContent)).toEqual(SIDEBAR);
    for (const label of SIDEBAR) {
      await user.click(sidebar().getByRole("button", { name: label }));
      expect(sidebar().getByRole("button", { name: label })).toHaveAttribute("aria-current", "page");
      // The dashboard's own heading is the product name.
      expect(screen.getByRole("main")).toHaveTextContent(label === "Dashboard" ? "Korvanel" : label);
    }
    expect(PAGES.map((p) => p.id)).toEqual(["dashboard", "scan", "investigator", "system", "quarantine", "alerts", "network", "exclusions", "settings", "schedule", "about"]);
  });

  it.each([
    [0, null],
    [7, "7"],
    [99, "99"],
    [100, "99+"],
  ])("%i unread alerts show the badge %j", async (count, badge) => {
    await renderApp((c) => c.on("unread_alerts_count", count));
    const alerts = sidebar().getByRole("button", { name: /Alerts/ });
    if (badge === null) expect(alerts).toHaveTextContent(/^Alerts$/);
    else expect(await within(alerts).findByText(badge)).toBeInTheDocument();
  });

  it("polls the unread count every 10 s and at once after each finished scan", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { channel } = await renderApp();
    const polls = () => channel.calls("unread_alerts_count").length;
    const start = polls();
    await act(async () => {
      vi.advanceTimersByTime(UNREAD_POLL_MS);
    });
    expect(polls()).toBe(start + 1);
    await channel.emit("scan-complete", resultFixture({ scan_id: 77 }));
    expect(polls()).toBe(start + 2);
  });

  it("keeps the window from navigating to a file dropped outside a drop zone", async () => {
    await renderApp();
    const drop = new Event("drop", { bubbles: true, cancelable: true });
    const over = new Event("dragover", { bubbles: true, cancelable: true });
    screen.getByRole("main").dispatchEvent(over);
    screen.getByRole("main").dispatchEvent(drop);
    expect(drop.defaultPrevented).toBe(true);
    expect(over.defaultPrevented).toBe(true);
  });
});

describe("scan state in the frame", () => {
  it("starts one scan for two quick clicks and shows the sidebar status", async () => {
    const { channel } = await renderApp((c) => c.on("start_scan", 3));
    fireEvent.keyDown(window, { key: "R", ctrlKey: true, shiftKey: true });
    fireEvent.keyDown(window, { key: "r", ctrlKey: true, shiftKey: true });
    expect(channel.calls("start_scan")).toEqual([{ path: "quick" }]);
    expect(await screen.findByText("Scan in progress…")).toBeInTheDocument();
    await channel.emit("scan-complete", resultFixture({ scan_id: 3 }));
    // The frame knows only that no scan runs: it claims no protection it did not measure.
    expect(sidebar().getByText("No scan running")).toBeInTheDocument();
    expect(sidebar().queryByText("Protected")).toBeNull();
  });

  it("shows a rejected start as the scan error on the scan page", async () => {
    const { user } = await renderApp((c) => c.fail("start_scan", "a scan is already in flight"));
    fireEvent.keyDown(window, { key: "R", ctrlKey: true, shiftKey: true });
    await user.click(sidebar().getByRole("button", { name: "Scan" }));
    expect(await screen.findByText("a scan is already in flight")).toBeInTheDocument();
    expect(screen.getByText("No scan running")).toBeInTheDocument();
  });

  it("runs the auto-quarantine once per finished scan under StrictMode", async () => {
    const { channel } = await renderApp((c) =>
      c.on("get_settings", settingsFixture({ auto_quarantine_policy: "high_critical" })).on("quarantine_threat", 1),
    );
    await channel.emit("scan-complete", resultFixture({ scan_id: 12, threats: [hitFixture({ severity: "Critical" })] }));
    await vi.waitFor(() => expect(channel.calls("quarantine_threat")).toHaveLength(1), { timeout: 15_000 });
    expect(channel.listenerCount("scan-complete")).toBe(1);
  });
});
