import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { progressFixture, realtimeHitFixture, resultFixture } from "../test/fixtures";
import { renderApp } from "../test/render";
import { BANNER_MS, type Banner } from "./banners";
import { decodeWindowState, encodeWindowState, STORE_INTERVAL_MS } from "./windowState";

const sidebar = () => within(screen.getByRole("navigation", { name: "Pages" }));

describe("the window's state across a rebuilt view", () => {
  it("comes back on the same page with this window's running scan and its banners", async () => {
    const first = await renderApp((c) => c.on("start_scan", 5));
    await first.user.click(sidebar().getByRole("button", { name: "Scan" }));
    fireEvent.keyDown(window, { key: "R", ctrlKey: true, shiftKey: true });
    await act(async () => undefined);
    await first.channel.emit("scan-progress", progressFixture({ scan_id: 5, files_scanned: 42, total_files: 100 }));
    await first.channel.emit("realtime-threat", realtimeHitFixture());
    // The address follows once its interval has passed: waited for, not timed.
    await waitFor(() => expect(decodeWindowState(window.location.hash)?.banners).toHaveLength(1), { timeout: 5_000 });
    expect(decodeWindowState(window.location.hash)?.scan).toMatchObject({ ownId: 5, progress: { files_scanned: 42 } });

    // The shell drops the view and builds a new one at the address the page had.
    cleanup();
    const second = await renderApp();
    expect(second.channel.names()).not.toContain("start_scan");
    expect(screen.queryByRole("dialog", { name: "Korvanel first-run setup" })).toBeNull();
    expect(sidebar().getByRole("button", { name: "Scan" })).toHaveAttribute("aria-current", "page");
    expect(screen.getByText("Scan in progress…")).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent("EICAR-Test-File");

    // The scan's end, held by the shell while there was no page, ends it here.
    await second.channel.emit("scan-complete", resultFixture({ scan_id: 5 }));
    expect(sidebar().getByText("No scan running")).toBeInTheDocument();
  });

  // On a clock of its own: 100 progress events 10 ms apart make at most one write per interval of
  // that clock, however slowly the machine runs them, and the last state is the one kept.
  it("changes the address seldom enough for the engine, ending on the latest state", async () => {
    const { channel } = await renderApp((c) => c.on("start_scan", 6));
    fireEvent.keyDown(window, { key: "R", ctrlKey: true, shiftKey: true });
    await act(async () => undefined);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    try {
      const writes = vi.spyOn(window.history, "replaceState");
      const started = Date.now();
      for (let files = 1; files <= 100; files++) {
        await channel.emit("scan-progress", progressFixture({ scan_id: 6, files_scanned: files }));
        await act(async () => vi.advanceTimersByTime(10));
      }
      const during = writes.mock.calls.length;
      expect(during).toBeGreaterThan(0);
      expect(during).toBeLessThanOrEqual(Math.ceil((Date.now() - started) / STORE_INTERVAL_MS) + 1);
      // The last progress passes the page's own progress gate first, then the address's.
      await act(async () => vi.advanceTimersByTime(2 * STORE_INTERVAL_MS));
      await act(async () => vi.advanceTimersByTime(2 * STORE_INTERVAL_MS));
      expect(decodeWindowState(window.location.hash)?.scan).toMatchObject({ ownId: 6, progress: { files_scanned: 100 } });
      expect(writes.mock.calls.length).toBeLessThanOrEqual(during + 2);
      writes.mockRestore();
    } finally {
      vi.useRealTimers();
    }
  });

  it("starts afresh from an address without state, or with one it cannot read", async () => {
    for (const hash of ["", "#", "#%7Bnot-json", `#${encodeURIComponent(JSON.stringify({ page: "elsewhere" }))}`]) {
      expect(decodeWindowState(hash)).toBeNull();
    }
    window.history.replaceState(null, "", "#%7Bnot-json");
    await renderApp();
    expect(sidebar().getByRole("button", { name: "Dashboard" })).toHaveAttribute("aria-current", "page");
  });

  it("shows again a banner whose time is not up, and any that waits for a decision", async () => {
    const now = Date.now();
    const banner = (id: number, prompt: boolean, path: string): Banner => ({
      kind: "threat",
      id,
      prompt,
      payload: realtimeHitFixture({ hit: { ...realtimeHitFixture().hit, path, signature_name: path } }),
    });
    window.history.replaceState(
      null,
      "",
      encodeWindowState({
        page: "alerts",
        scan: null,
        banners: [banner(now - BANNER_MS - 1, false, "expired"), banner(now - 1_000, false, "recent"), banner(now - BANNER_MS * 4, true, "waiting")],
      }),
    );
    const { user } = await renderApp((c) => c.on("get_alerts", []));
    // Two at once show as one summary, whose list holds them.
    expect(screen.getByRole("alert")).toHaveTextContent("2 threats found");
    await user.click(screen.getByRole("button", { name: "Review" }));
    const shown = within(screen.getByRole("group", { name: "Threats found" }))
      .getAllByRole("alert")
      .map((a) => a.textContent ?? "");
    expect(shown.some((t) => t.includes("recent"))).toBe(true);
    expect(shown.some((t) => t.includes("waiting"))).toBe(true);
    expect(shown.some((t) => t.includes("expired"))).toBe(false);
    expect(sidebar().getByRole("button", { name: "Alerts" })).toHaveAttribute("aria-current", "page");
  });
});
