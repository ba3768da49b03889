import { describe, expect, it } from "vitest";

import { progressFixture, resultFixture } from "../test/fixtures";
import { initialScanState, scanReducer, type ScanAction, type ScanState } from "./scanState";

const run = (actions: ScanAction[], from: ScanState = initialScanState) => actions.reduce(scanReducer, from);
const mine = resultFixture({ scan_id: 5, path: "/mine" });
const theirs = resultFixture({ scan_id: 9, path: "/scheduled" });

describe("scan state", () => {
  it("follows this window's scan from start to end", () => {
    const s = run([
      { type: "start" },
      { type: "started", id: 5 },
      { type: "progress", payload: progressFixture({ scan_id: 5, files_scanned: 3 }) },
      { type: "complete", payload: mine },
    ]);
    expect(s).toMatchObject({ scanning: false, progress: null, result: mine, resultOwn: true, historyNonce: 1 });
  });

  it("lets another scan's events refresh history without ending or replacing this one", () => {
    const s = run([
      { type: "start" },
      { type: "started", id: 5 },
      { type: "progress", payload: progressFixture({ scan_id: 5, files_scanned: 3 }) },
      { type: "progress", payload: progressFixture({ scan_id: 9, files_scanned: 70 }) },
      { type: "complete", payload: theirs },
    ]);
    expect(s).toMatchObject({ scanning: true, result: null, historyNonce: 1 });
    expect(s.progress?.files_scanned).toBe(3);
    const done = scanReducer(s, { type: "complete", payload: theirs });
    expect(done.result).toBeNull();
    const after = run([{ type: "complete", payload: mine }, { type: "complete", payload: theirs }], s);
    expect(after).toMatchObject({ scanning: false, result: mine, historyNonce: 3 });
  });

  it("holds a scan that ended before start_scan answered until the answer names it", () => {
    const ownEarly = run([{ type: "start" }, { type: "complete", payload: theirs }, { type: "complete", payload: mine }]);
    expect(ownEarly.scanning).toBe(true);
    expect(scanReducer(ownEarly, { type: "started", id: 5 })).toMatchObject({ scanning: false, result: mine });
    const foreignEarly = run([{ type: "start" }, { type: "complete", payload: theirs }, { type: "started", id: 5 }]);
    expect(foreignEarly).toMatchObject({ scanning: true, ownId: 5, result: null });
  });

  it("never holds a scan started elsewhere as this window's result, only refreshes history", () => {
    // The boot-time scan ends while the window is idle: its "0 files" is not the user's scan.
    const s = run([{ type: "progress", payload: progressFixture({ scan_id: 9 }) }, { type: "complete", payload: theirs }]);
    expect(s).toMatchObject({ scanning: false, progress: null, result: null, historyNonce: 1 });
    // Nor does it replace the result of the user's own scan.
    const kept = run([{ type: "start" }, { type: "started", id: 5 }, { type: "complete", payload: mine }, { type: "complete", payload: theirs }]);
    expect(kept).toMatchObject({ result: mine, resultOwn: true, historyNonce: 2 });
  });

  it("says Cancelling until the job ends, keeps a refused cancel's text, and forgets both on the next scan", () => {
    const asked = run([{ type: "start" }, { type: "started", id: 5 }, { type: "cancel" }]);
    expect(asked).toMatchObject({ scanning: true, cancelling: true, cancelError: null });
    const refused = scanReducer(asked, { type: "cancel-failed", error: "no scan running" });
    expect(refused).toMatchObject({ scanning: true, cancelling: false, cancelError: "no scan running" });
    const ended = run([{ type: "cancel" }, { type: "complete", payload: resultFixture({ scan_id: 5, cancelled: true }) }], refused);
    expect(ended).toMatchObject({ scanning: false, cancelling: false, cancelError: null, result: { cancelled: true } });
    expect(scanReducer(ended, { type: "start" })).toMatchObject({ cancelling: false, cancelError: null, result: null });
    // Nothing to cancel while idle.
    expect(scanReducer(initialScanState, { type: "cancel" }).cancelling).toBe(false);
  });

  it("treats an untagged end as this window's scan", () => {
    const untagged = resultFixture({ scan_id: undefined });
    expect(run([{ type: "start" }, { type: "started", id: 5 }, { type: "complete", payload: untagged }])).toMatchObject({
      scanning: false,
      result: untagged,
    });
  });

  it.each([
    ["a rejected start", { type: "start-failed", error: "a scan is already in flight" } as ScanAction],
    ["a scan error", { type: "error", message: "a scan is already in flight" } as ScanAction],
  ])("ends scanning on %s and keeps its text", (_, action) => {
    const s = run([{ type: "start" }, action]);
    expect(s).toMatchObject({ scanning: false, error: "a scan is already in flight", progress: null });
  });

  it("clears the last error and result when a new scan starts", () => {
    const s = run([{ type: "start" }, { type: "start-failed", error: "x" }, { type: "start" }]);
    expect(s).toMatchObject({ scanning: true, error: null, result: null });
  });
});
