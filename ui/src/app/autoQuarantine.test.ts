import { describe, expect, it } from "vitest";

import { mockChannel } from "../test/channel";
import { hitFixture, settingsFixture } from "../test/fixtures";
import { autoQuarantine } from "./autoQuarantine";

const severities = ["Critical", "High", "Medium", "Suspicious", "Low", "Test", ""];
const hits = severities.map((severity, i) => hitFixture({ severity, path: `/f${i}` }));

describe("after-scan auto-quarantine", () => {
  it.each([
    ["off", []],
    ["high_critical", ["Critical", "High"]],
    ["by_severity", ["Critical", "High"]],
    ["aggressive", ["Critical", "High", "Medium", "Suspicious"]],
  ])("policy %s quarantines %j", async (policy, expected) => {
    const channel = mockChannel()
      .on("get_settings", settingsFixture({ auto_quarantine_policy: policy as never }))
      .on("quarantine_threat", 1);
    await autoQuarantine(hits);
    expect(channel.calls("quarantine_threat").map((a) => a.severity)).toEqual(expected);
  });

  it("sends the threat's fields under the command's keys and goes on after a rejection", async () => {
    let n = 0;
    const channel = mockChannel()
      .on("get_settings", settingsFixture({ auto_quarantine_policy: "high_critical" }))
      .on("quarantine_threat", () => {
        if (n++ === 0) throw "file vanished";
        return 2;
      });
    expect(await autoQuarantine(hits)).toBe(1);
    expect(channel.calls("quarantine_threat")[1]).toEqual({
      path: "/f1",
      signatureName: "EICAR-Test-File",
      severity: "High",
      fileHash: hits[1]!.hash,
      automatic: true,
    });
  });

  it("quarantines one threat at a time", async () => {
    let inFlight = 0;
    let most = 0;
    mockChannel()
      .on("get_settings", settingsFixture({ auto_quarantine_policy: "aggressive" }))
      .on("quarantine_threat", async () => {
        most = Math.max(most, ++inFlight);
        await new Promise((r) => setTimeout(r, 1));
        inFlight--;
        return 1;
      });
    expect(await autoQuarantine(hits)).toBe(4);
    expect(most).toBe(1);
  });

  it.each([
    ["settings fail", (c: ReturnType<typeof mockChannel>) => c.fail("get_settings", "boom")],
    ["the policy is missing", (c: ReturnType<typeof mockChannel>) => c.on("get_settings", {})],
  ])("does nothing when %s", async (_, arrange) => {
    const channel = arrange(mockChannel());
    await autoQuarantine(hits);
    expect(channel.calls("quarantine_threat")).toEqual([]);
  });
});
