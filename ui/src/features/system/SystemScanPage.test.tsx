import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";

import type { Alert, PersistenceEntry, ProcessFinding } from "../../api";
import { mockChannel, type MockChannel } from "../../test/channel";
import { killablePids, orderFindings } from "./findings";
import { shortenMiddle } from "../../components/PathText";
import { SystemScanPage } from "./SystemScanPage";

const entry = (over: Partial<PersistenceEntry> = {}): PersistenceEntry => ({
  name: "updater",
  source: "Autostart",
  target_path: "/home/u/.local/bin/updater",
  command_line: null,
  risk_score: 50,
  signals: [],
  severity: "High",
  target_sha256: "ab".repeat(32),
  ...over,
});

const proc = (over: Partial<ProcessFinding> = {}): ProcessFinding => ({
  pid: 42,
  name: "miner",
  parent_name: "bash",
  exe_path: "/tmp/miner",
  command_line: null,
  risk_score: 50,
  signals: [],
  severity: "High",
  ...over,
});

const ransomwareAlert = (pid: number, ageMs: number): Alert => ({
  id: pid,
  occurred_at: Date.now() - ageMs,
  kind: "ransomware",
  severity: "Critical",
  title: "Possible ransomware: x",
  message: "",
  metadata_json: JSON.stringify({ pid, process_name: "x" }),
  acknowledged_at: null,
  auto_action_taken: "logged",
});

function arrange(persistence: PersistenceEntry[], processes: ProcessFinding[], alerts: Alert[] = []) {
  return mockChannel()
    .on("scan_persistence_now", persistence)
    .on("analyze_processes_now", processes)
    .on("get_alerts", alerts);
}

async function runScan(channel: MockChannel) {
  const user = userEvent.setup({ delay: null });
  render(<SystemScanPage />);
  await user.click(screen.getByRole("button", { name: "Run system scan" }));
  await screen.findByRole("button", { name: "Re-scan" });
  return { user, channel };
}

const rows = () => screen.getAllByRole("listitem").filter((li) => li.closest("ul")?.closest("li") === null);

describe("finding order", () => {
  it.each([
    ["severity before score", [entry({ name: "a", severity: "Low", risk_score: 90 })], [proc({ name: "b", severity: "Critical", risk_score: 10 })], ["b", "a"]],
    ["equal severity by score", [entry({ name: "a", risk_score: 20 })], [proc({ name: "b", risk_score: 80 })], ["b", "a"]],
    ["equal score keeps persistence first", [entry({ name: "a" })], [proc({ name: "b" })], ["a", "b"]],
    ["severity ranks ignore case", [entry({ name: "a", severity: "medium" })], [proc({ name: "b", severity: "CRITICAL" })], ["b", "a"]],
    ["unknown severities rank lowest", [entry({ name: "a", severity: "weird", risk_score: 99 })], [proc({ name: "b", severity: "Medium" })], ["b", "a"]],
  ])("%s", (_, persistence, processes, names) => {
    expect(orderFindings(persistence, processes).map((f) => f.data.name)).toEqual(names);
  });
});

describe("processes the back end lets the user end", () => {
  it.each<[string, Alert[], number[]]>([
    ["a fresh ransomware alert", [ransomwareAlert(7, 1_000)], [7]],
    ["an alert older than two minutes", [ransomwareAlert(7, 130_000)], []],
    ["another kind of alert", [{ ...ransomwareAlert(7, 1_000), kind: "realtime_threat" }], []],
    ["unreadable metadata", [{ ...ransomwareAlert(7, 1_000), metadata_json: "{" }], []],
    ["metadata without a pid", [{ ...ransomwareAlert(7, 1_000), metadata_json: "{}" }], []],
  ])("%s", (_, alerts, pids) => {
    expect([...killablePids(alerts, Date.now())]).toEqual(pids);
  });
});

describe("middle shortening", () => {
  it.each([
    ["abcdef", 10, "abcdef"],
    ["abcdefghij", 10, "abcdefghij"],
    ["abcdefghijk", 5, "ab…jk"],
    ["abcdefghijk", 6, "abc…jk"],
  ])("%s at %i", (text, max, shown) => {
    const out = shortenMiddle(text, max);
    expect(out).toBe(shown);
    expect(out.length).toBeLessThanOrEqual(max);
  });
});

describe("system scan page", () => {
  it("runs both scans together and groups the findings by tier, Low closed", async () => {
    const channel = arrange(
      [entry({ name: "cron job", severity: "critical", source: "Cron" }), entry({ name: "low entry", severity: "Low" })],
      [proc({ name: "miner", severity: "Medium" })],
    );
    const { user } = await runScan(channel);
    expect(channel.calls("scan_persistence_now")).toHaveLength(1);
    expect(channel.calls("analyze_processes_now")).toHaveLength(1);

    const headers = screen.getAllByRole("button", { expanded: true }).concat(screen.getAllByRole("button", { expanded: false }));
    expect(headers.map((b) => b.textContent)).toEqual(["Critical(1)", "Medium(1)", "Low(1)"]);
    expect(screen.queryByText("low entry")).toBeNull();
    await user.click(screen.getByRole("button", { name: /Low/ }));
    expect(screen.getByText("low entry")).toBeInTheDocument();

    // Lower-case "critical" lands in the Critical tier but its chip is grey.
    const chip = within(screen.getByText("cron job").closest("li")!).getByText("critical");
    expect(chip.className).toContain("text-zinc-400");
    expect(screen.getByText(/Last scan: .* · 3 findings/)).toBeInTheDocument();
    expect(screen.queryByText("No suspicious persistence or process patterns detected.")).toBeNull();
  });

  it.each([
    ["no findings", [], "· 0 findings", true],
    ["one finding", [entry({ severity: "Low" })], "· 1 finding", false],
  ])("with %s", async (_, persistence, summary, greenBox) => {
    await runScan(arrange(persistence, []));
    expect(screen.getByText((text) => text.startsWith("Last scan:") && text.endsWith(summary))).toBeInTheDocument();
    expect(screen.queryByText("No suspicious persistence or process patterns detected.") !== null).toBe(greenBox);
  });

  it("says nothing is checked before the first run, and drops that once it runs", async () => {
    arrange([], []);
    const user = userEvent.setup({ delay: null });
    render(<SystemScanPage />);
    expect(screen.getByText(/^Not checked yet: run a system scan/)).toBeInTheDocument();
    expect(screen.queryByText("No suspicious persistence or process patterns detected.")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Run system scan" }));
    await screen.findByRole("button", { name: "Re-scan" });
    expect(screen.queryByText(/^Not checked yet/)).toBeNull();
  });

  it("ignores clicks while scanning and shows the running label", async () => {
    let release: (v: PersistenceEntry[]) => void = () => undefined;
    const channel = arrange([], []).on("scan_persistence_now", () => new Promise((r) => (release = r)));
    const user = userEvent.setup({ delay: null });
    render(<SystemScanPage />);
    await user.click(screen.getByRole("button", { name: "Run system scan" }));
    const button = screen.getByRole("button", { name: "Scanning…" });
    expect(button).toBeDisabled();
    await user.click(button);
    expect(channel.calls("scan_persistence_now")).toHaveLength(1);
    release([]);
    await screen.findByRole("button", { name: "Re-scan" });
  });

  it("keeps the earlier results when a re-scan is refused", async () => {
    const channel = arrange([entry({ name: "kept entry" })], []);
    const { user } = await runScan(channel);
    channel.fail("scan_persistence_now", "Persistence scan rate-limited; try again in 25s");
    await user.click(screen.getByRole("button", { name: "Re-scan" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Persistence scan rate-limited; try again in 25s");
    expect(screen.getByText("kept entry")).toBeInTheDocument();
  });

  it("quarantines a process's file under its label and shows the result in the row", async () => {
    const channel = arrange([], [proc({ pid: 4242 })]).on("quarantine_threat", 1);
    const { user } = await runScan(channel);
    await user.click(screen.getByRole("button", { name: "Quarantine target" }));
    expect(await screen.findByText("Quarantined")).toBeInTheDocument();
    expect(channel.calls("quarantine_threat")).toEqual([
      { path: "/tmp/miner", signatureName: "Persistence:Process · PID 4242", severity: "High", fileHash: "" },
    ]);
  });

  it.each([
    ["StartupFolder_User", "Autostart entry (user)"],
    ["StartupFolder_AllUsers", "Autostart entry (all users)"],
    ["ScheduledTask", "Scheduled job (cron or systemd timer)"],
    ["Service", "System service (systemd)"],
    ["SomethingNew", "SomethingNew"],
  ])("shows the source %s as %j and quarantines under the source's name", async (source, label) => {
    const channel = arrange([entry({ source })], []).on("quarantine_threat", 1);
    const { user } = await runScan(channel);
    const [row] = rows();
    expect(row).toHaveTextContent(`${label} · risk 50`);
    await user.click(screen.getByRole("button", { name: "Quarantine target" }));
    await screen.findByText("Quarantined");
    expect(channel.calls("quarantine_threat")[0]).toMatchObject({
      signatureName: `Persistence:${source}`,
      fileHash: "ab".repeat(32),
    });
  });

  it("shows a failed action's error in its own row only", async () => {
    const channel = arrange([entry({ name: "one" }), entry({ name: "two" })], []).fail("quarantine_threat", "File not found");
    const { user } = await runScan(channel);
    const [first, second] = rows();
    await user.click(within(first!).getByRole("button", { name: "Quarantine target" }));
    expect(await within(first!).findByRole("alert")).toHaveTextContent("File not found");
    expect(within(second!).queryByRole("alert")).toBeNull();
  });

  it("offers no quarantine without a path or a judged digest, and never a whitelist", async () => {
    await runScan(
      arrange([entry({ target_path: null }), entry({ target_sha256: null }), entry({ target_sha256: undefined })], [
        proc({ exe_path: null }),
      ]),
    );
    expect(screen.queryByRole("button", { name: "Quarantine target" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Whitelist" })).toBeNull();
  });

  it("offers Kill only for a process a recent ransomware alert named", async () => {
    const channel = arrange([], [proc({ pid: 7, name: "named" }), proc({ pid: 8, name: "other" })], [
      ransomwareAlert(7, 5_000),
      ransomwareAlert(8, 600_000),
    ]).fail("kill_suspicious_process", "PID 7 is not in the recent-alerts allowlist; refusing to terminate");
    const { user } = await runScan(channel);
    const [named, other] = rows();
    expect(within(other!).queryByRole("button", { name: "Kill process" })).toBeNull();
    await user.click(within(named!).getByRole("button", { name: "Kill process" }));
    expect(channel.calls("kill_suspicious_process")).toEqual([{ pid: 7 }]);
    expect(await within(named!).findByRole("alert")).toHaveTextContent("not in the recent-alerts allowlist");
  });

  it("offers no Kill when the alert log cannot be read", async () => {
    await runScan(arrange([], [proc()]).fail("get_alerts", "alerts: DB not initialised"));
    expect(screen.getByText("miner")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Kill process" })).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows system values as text and shortens long ones with the whole value in the tooltip", async () => {
    const longPath = `/opt/${"deep/".repeat(40)}<b>evil</b>.sh`;
    await runScan(
      arrange([entry({ name: "<img src=x onerror=alert(1)>", target_path: longPath, command_line: "sh -c '<script>'" })], []),
    );
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toBeInTheDocument();
    expect(screen.getByText("sh -c '<script>'")).toBeInTheDocument();
    expect(document.querySelector("img, script, b")).toBeNull();
    const shown = screen.getByTitle(longPath);
    expect(shown.textContent).toContain("…");
    expect(shown.textContent!.endsWith("<b>evil</b>.sh")).toBe(true);
  });

  it("names a process with its parent, or ? without one", async () => {
    await runScan(arrange([], [proc({ name: "child", parent_name: null, signals: ["Runs from /tmp"] })]));
    const row = rows()[0]!;
    expect(row).toHaveTextContent("child (parent: ?)");
    expect(row).toHaveTextContent("Process · PID 42 · risk 50");
    expect(within(row).getByText("Runs from /tmp")).toBeInTheDocument();
  });
});

describe("system scan page waits for both scans", () => {
  it("stores nothing when only one answers", async () => {
    const channel = arrange([entry()], []).fail("analyze_processes_now", "process list unavailable");
    const user = userEvent.setup({ delay: null });
    render(<SystemScanPage />);
    await user.click(screen.getByRole("button", { name: "Run system scan" }));
    await waitFor(() => expect(screen.getByRole("alert")).toHaveTextContent("process list unavailable"));
    expect(screen.getByRole("button", { name: "Run system scan" })).toBeEnabled();
    expect(channel.calls("get_alerts")).toHaveLength(0);
  });
});
