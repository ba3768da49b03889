import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { mockChannel } from "../test/channel";
import { hitFixture, realtimeHitFixture } from "../test/fixtures";
import { renderApp } from "../test/render";
import { announceSelfTest, announceUpdate } from "../components/announce";
import { shownToasts } from "../test/toasts";
import { toggleRealtime } from "./usePaletteActions";

const palette = () => screen.queryByRole("dialog", { name: "Command palette" });
const help = () => screen.queryByRole("dialog", { name: "Keyboard shortcuts" });
const current = () => within(screen.getByRole("navigation", { name: "Pages" })).getByRole("button", { current: "page" });

function esc() {
  const event = new KeyboardEvent("keydown", { key: "Escape", cancelable: true, bubbles: true });
  act(() => {
    (document.activeElement ?? document.body).dispatchEvent(event);
  });
  return event;
}

describe("keyboard layer", () => {
  it("Esc closes the palette, then clears the banners, then is left alone", async () => {
    const { channel, user } = await renderApp((c) => c.on("get_recent_threats", []));
    await channel.emit("realtime-threat", realtimeHitFixture());
    await user.keyboard("{Control>}k{/Control}");
    expect(palette()).toBeInTheDocument();
    esc();
    expect(palette()).toBeNull();
    expect(screen.getAllByRole("alert")).toHaveLength(1);
    expect(esc().defaultPrevented).toBe(true);
    expect(screen.queryAllByRole("alert")).toHaveLength(0);
    expect(esc().defaultPrevented).toBe(false);
  });

  it("keeps the shortcuts away from an open dialog", async () => {
    const { user } = await renderApp();
    await user.keyboard("?");
    expect(help()).toBeInTheDocument();
    await user.keyboard("{Control>}k{/Control}");
    expect(palette()).toBeNull();
    fireEvent.keyDown(window, { key: "5", ctrlKey: true });
    expect(current()).toHaveTextContent("Dashboard");
    esc();
    expect(help()).toBeNull();
  });

  it("opens the help with ? and closes it with its button", async () => {
    const { user } = await renderApp();
    await user.keyboard("?");
    expect(help()).toBeInTheDocument();
    // Each page shortcut names its page, and the quick scan is not on Ctrl+Q.
    const rows = within(help()!).getAllByRole("definition").map((dd) => `${dd.previousElementSibling?.textContent} ${dd.textContent}`);
    expect(rows).toEqual(expect.arrayContaining(["Ctrl3 Go to Investigator", "Ctrl7 Go to Web protection", "CtrlShiftR Run quick scan"]));
    expect(help()).not.toHaveTextContent(/nav item/);
    await user.click(screen.getByRole("button", { name: "Close" }));
    expect(help()).toBeNull();
  });

  it.each([
    ["1", "Dashboard"],
    ["3", "Investigator"],
    ["5", "Quarantine"],
    ["7", "Web protection"],
  ])("Ctrl+%s opens the sidebar's item %s", async (digit, label) => {
    await renderApp();
    fireEvent.keyDown(window, { key: digit, ctrlKey: true });
    expect(current()).toHaveTextContent(label);
  });

  it("opens every page from the palette", async () => {
    const { user } = await renderApp((c) => c.on("get_recent_threats", []));
    const entries: [string, string][] = [
      ["Alerts", "Alerts"],
      ["Web protection", "Web protection"],
      ["Investigator", "Investigator"],
      ["System scan", "System scan"],
    ];
    for (const [entry, label] of entries) {
      await user.keyboard("{Control>}k{/Control}");
      await user.type(screen.getByRole("combobox", { name: /Search pages/ }), entry);
      await user.keyboard("{Enter}");
      expect(current()).toHaveTextContent(label);
      expect(palette()).toBeNull();
    }
  });

  it("does not take Ctrl+K or Ctrl+Shift+R typed into a field", async () => {
    const { channel } = await renderApp((c) => c.on("get_recent_threats", []).on("start_scan", 1));
    const field = document.createElement("input");
    document.body.appendChild(field);
    fireEvent.keyDown(field, { key: "k", ctrlKey: true });
    fireEvent.keyDown(field, { key: "R", ctrlKey: true, shiftKey: true });
    expect(palette()).toBeNull();
    expect(channel.calls("start_scan")).toEqual([]);
    field.remove();
  });

  it("shows a recent threat picked in the palette without actions", async () => {
    const threat = { ...hitFixture(), seen_at: 1, scan_id: 2 };
    const { user } = await renderApp((c) => c.on("get_recent_threats", [threat]).fail("check_file_reputation", "offline"));
    await user.keyboard("{Control>}k{/Control}");
    await user.click(await screen.findByRole("option", { name: /EICAR-Test-File/ }));
    const dialog = screen.getByRole("dialog", { name: "EICAR-Test-File" });
    expect(within(dialog).queryByRole("button", { name: "Quarantine" })).toBeNull();
    await user.click(within(dialog).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("says the update started when it starts, then reports the outcome", async () => {
    let finish: (v: unknown) => void = () => undefined;
    const { user } = await renderApp((c) =>
      c.on("get_recent_threats", []).on("update_signatures_now", () => new Promise((r) => (finish = r))),
    );
    await user.keyboard("{Control>}k{/Control}");
    await user.click(screen.getByRole("option", { name: /Update signatures/ }));
    expect(screen.getByRole("status")).toHaveTextContent("Signature update started");
    await act(async () => finish({ status: "Error", installed_sha256: null, previous_sha256: null, total_signatures: null, message: "manifest fetch failed" }));
    await waitFor(() => expect(screen.getAllByRole("status").map((s) => s.textContent)).toContain("Update failed: manifest fetch failed"));
  });
});

describe("palette actions", () => {
  it.each([
    ["Updated", "success", "Signatures updated — 1200 new"],
    ["UpToDate", "success", "Signatures up to date — 1200 new"],
    ["Skipped", "warning", "Signature update skipped — 1200 new"],
    ["Error", "error", "Update failed: 1200 new"],
  ])("an update ending %s is a %s toast", (status, variant, text) => {
    announceUpdate({ status, installed_sha256: null, previous_sha256: null, total_signatures: null, message: "1200 new" });
    expect(shownToasts().at(-1)).toMatchObject({ variant, message: text });
  });

  it.each([
    ["OK", true, "success", "Engine verified · 6/6 tests passed"],
    ["OK", false, "warning", "Verification incomplete · 6/6"],
    ["FAIL", true, "warning", "Verification incomplete · 6/6"],
  ])("a self-test with status %s and EICAR found %s is a %s toast", (engine_status, eicar_detected, variant, text) => {
    announceSelfTest({ engine_status, eicar_detected, signature_db_count: 9, yara_rule_count: 3, model_version: "heuristic-v2", tests_passed: 6, tests_total: 6, details: [] });
    expect(shownToasts().at(-1)).toMatchObject({ variant, message: text });
  });

  it.each([
    [{ enabled: true, folders_watched: ["/d"] }, "stop_realtime_protection", false, "Real-time protection off"],
    [{ enabled: true, folders_watched: [] }, "start_realtime_protection", true, "Real-time protection on"],
    [{ enabled: false, folders_watched: [] }, "start_realtime_protection", true, "Real-time protection on"],
  ])("toggling from %j calls %s and stores realtime_enabled %s", async (status, command, stored, text) => {
    const channel = mockChannel()
      .on("realtime_status", { events_processed: 0, threats_blocked: 0, ...status })
      .on("save_settings", null)
      .on("start_realtime_protection", null)
      .on("stop_realtime_protection", null);
    await toggleRealtime();
    expect(channel.calls("save_settings")).toEqual([{ s: { realtime_enabled: stored } }]);
    expect(channel.names().filter((n) => n.endsWith("realtime_protection"))).toEqual([command]);
    expect(shownToasts().map((t) => t.message)).toContain(text);
  });

  it("reports a back end without real-time commands honestly", async () => {
    mockChannel();
    await toggleRealtime();
    expect(shownToasts().map((t) => `${t.variant}:${t.message}`)).toContain("error:Toggle failed: Command realtime_status not found");
    vi.restoreAllMocks();
  });
});
