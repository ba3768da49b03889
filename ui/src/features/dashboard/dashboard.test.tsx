import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";

import type { DetectionsAnswer } from "../../api";
import i18n from "../../i18n";
import { toast, type Toast } from "../../components/toast";
import type { DashboardPageProps } from "../../lib/pageProps";
import { mockChannel, type MockChannel } from "../../test/channel";
import { hitFixture, progressFixture, realtimeHitFixture, resultFixture, settingsFixture } from "../../test/fixtures";
import { DashboardPage, REFRESH_MS, STORES_RETRY_MS } from "./DashboardPage";
import { countdown, timelineAxis, timelineBars } from "./format";
import { protectionState, type ProtectionSources } from "./protection";

const NOW = Date.now();
const day = (date: string, scan_count: number, threats_found: number, files_scanned = 0) => ({ date, scan_count, threats_found, files_scanned });
const week = (counts: [number, number][]) => counts.map(([s, t], i) => day(`2026-12-${String(10 + i).padStart(2, "0")}`, s, t, s * 10));

const LOADERS = [
  "get_scan_history",
  "get_scan_timeline",
  "get_detections",
  "realtime_status",
  "get_next_scheduled_run",
  "get_signature_meta",
  "url_protection_status",
  "list_quarantined",
];

// A detection as get_detections answers it: one file, with what became of it.
const detection = (state: string, overrides: Record<string, unknown> = {}) => ({
  ...hitFixture(),
  first_seen: NOW - 90_000,
  last_seen: NOW - 30_000,
  scan_id: 4,
  times: 1,
  state,
  ...overrides,
});
const found = (list: ReturnType<typeof detection>[], stores_closed: string[] = []) => ({
  detections: list,
  outstanding: list.filter((d) => d.state === "on_disk" || d.state === "unverified").length,
  unread_scans: 0,
  truncated: false,
  stores_closed,
});

function healthy(c: MockChannel): MockChannel {
  return c
    .on("get_scan_history", [{ id: 9, started_at: NOW - 130_000, finished_at: NOW - 120_000, root_path: "/home/u", files_scanned: 1234, threats_found: 0, duration_ms: 10_000, threats_json: "[]" }])
    .on("get_scan_timeline", week([[0, 0], [4, 1], [1, 0], [0, 0], [2, 0], [0, 0], [1, 0]]))
    .on("get_detections", found([]))
    .on("realtime_status", { enabled: true, folders_watched: ["/home/u/Downloads"], events_processed: 3, threats_blocked: 0 })
    .on("get_next_scheduled_run", null)
    .on("get_signature_meta", { last_updated_unix: NOW / 1000 - 3_600, installed_sha256: "ab", source_url: "u", total_signatures: 52_431 })
    .on("get_signature_status", { entry_count: 52_431, load_error: null })
    .on("url_protection_status", { enabled: false, blocked_domains: 0, last_updated: 0, requires_admin: false })
    .on("list_quarantined", [])
    .on("system_protection_status", { defender_active: false, defender_engine_version: null, firewall_active: true, note: "Checked on this machine." })
    .on("get_settings", settingsFixture());
}

function props(overrides: Partial<DashboardPageProps> = {}): DashboardPageProps {
  return {
    scanning: false,
    progress: null,
    result: null,
    error: null,
    historyNonce: 0,
    onStartScan: vi.fn(),
    onPickFolder: vi.fn(),
    onNavigate: vi.fn(),
    ...overrides,
  };
}

async function mount(arrange: (c: MockChannel) => MockChannel = healthy, overrides: Partial<DashboardPageProps> = {}) {
  const channel = arrange(mockChannel());
  const user = userEvent.setup();
  const p = props(overrides);
  const view = render(<DashboardPage {...p} />);
  await act(async () => undefined);
  return { channel, user, props: p, ...view };
}

const chip = (label: string) => screen.getByRole("button", { name: new RegExp(`^${label}: `) });

function toasts(): Toast[] {
  let now: Toast[] = [];
  toast.subscribe((list) => (now = list))();
  return now;
}

describe("dashboard figures", () => {
  it.each([
    [0, "now"],
    [-5, "now"],
    [42, "42 s"],
    [600, "10 min"],
    [3_600, "1 h"],
    [3_660, "1 h 1 min"],
    [86_400, "1 d"],
    [90_061, "1 d 1 h"],
  ])("a countdown of %i s reads %s", (s, text) => {
    expect(countdown(s)).toBe(text);
  });

  // Both series on one axis whose top is the largest of either, side by side in each day's slot.
  it("lays out seven days on the baseline, scans and files found on one axis", () => {
    const days = week([[0, 0], [4, 1], [2, 0], [1, 8], [0, 3], [4, 0], [1, 0]]);
    const bars = timelineBars(days);
    expect(timelineAxis(days)).toBe(8);
    const width = (232 - 24) / 7;
    expect(bars.map((b) => b.x)).toEqual([0, 1, 2, 3, 4, 5, 6].map((i) => 24 + i * (width + 4)));
    expect(bars[0]).toMatchObject({ scanHeight: 0, threatHeight: 0 });
    expect(bars[1]).toMatchObject({ scanHeight: 31, threatHeight: 7.75 });
    // More files found than scans: the taller bar, on the same scale.
    expect(bars[3]).toMatchObject({ scanHeight: 7.75, threatHeight: 62 });
    // Files found without a scan (real-time protection) still show.
    expect(bars[4]).toMatchObject({ scanHeight: 0, threatHeight: 23.25 });
    for (const bar of bars) {
      expect(bar.threatX).toBeGreaterThanOrEqual(bar.x + bar.scanWidth);
      expect(bar.threatX + bar.threatWidth).toBeCloseTo(bar.x + bar.width, 6);
    }
  });

  it("gives a small figure at least two pixels", () => {
    const [bar] = timelineBars([day("2026-12-01", 100, 1)]);
    expect(bar).toMatchObject({ scanHeight: 62, threatHeight: 2 });
  });
});

describe("dashboard page", () => {
  it("shows placeholders while everything loads", async () => {
    const pending = () => new Promise(() => undefined);
    await mount((c) => {
      for (const cmd of [...LOADERS, "system_protection_status", "get_settings"]) c.on(cmd, pending);
      return c;
    });
    expect(screen.getByText("Loading timeline…")).toBeInTheDocument();
    expect(screen.getByText("Loading…")).toBeInTheDocument();
    expect(chip("Real-time")).toHaveTextContent("Real-time: —");
    expect(chip("Next scan")).toHaveTextContent("Next scan: Disabled");
    // The spoken name starts with the words on the chip, the mark's meaning after them.
    expect(chip("Next scan")).toHaveAccessibleName("Next scan: Disabled, off");
    expect(chip("Signatures")).toHaveTextContent("Signatures: Bundled · never updated");
    expect(chip("Web")).toHaveTextContent("Web: Not configured");
    expect(chip("Quarantine")).toHaveTextContent("Quarantine: —");
    expect(screen.getByRole("button", { name: "Automatic quarantine" })).toBeDisabled();
  });

  it("steps its headings down one level at a time", async () => {
    await mount((c) => healthy(c));
    const levels = screen.getAllByRole("heading").map((h) => Number(h.tagName.slice(1)));
    expect(levels[0]).toBe(1);
    levels.forEach((level, i) => expect(level - (levels[i - 1] ?? 0)).toBeLessThanOrEqual(1));
  });

  it("loads all eight figures at once and shows them", async () => {
    const { channel } = await mount((c) =>
      healthy(c)
        .on("get_next_scheduled_run", { iso: "x", seconds_from_now: 90_061, kind: "daily", scan_type: "quick" })
        .on("list_quarantined", [{ id: 1, original_path: "/a", signature_name: "X", severity: "High", file_hash: "", quarantined_at: 1, encrypted_path: "/q", original_size: 1, status: "quarantined" }]),
    );
    for (const cmd of LOADERS) expect(channel.calls(cmd)).toHaveLength(1);
    // The last scan is one someone started, never a real-time detection's row.
    expect(channel.calls("get_scan_history")[0]).toEqual({ limit: 1, origin: "scan" });
    expect(channel.calls("get_scan_timeline")[0]).toEqual({ days: 7 });

    expect(screen.getByText("1,234 files · 2 min ago")).toBeInTheDocument();
    expect(chip("Real-time")).toHaveAccessibleName("Real-time: Active, good");
    expect(chip("Next scan")).toHaveAccessibleName("Next scan: in 1 d 1 h, good");
    expect(chip("Signatures")).toHaveAccessibleName("Signatures: 52,431 · 1 h ago, good");
    expect(chip("Web")).toHaveAccessibleName("Web: Inactive, off");
    // A threat in the quarantine has been dealt with: no warning for it.
    expect(chip("Quarantine")).toHaveAccessibleName("Quarantine: 1 item, good");
    expect(screen.getByRole("img", { name: "7-day scan history" })).toBeInTheDocument();
    expect(screen.getByText("8 scans")).toBeInTheDocument();
    // The week's total counts files as the list of detections does: none here.
    expect(screen.getByText("0 detections")).toHaveClass("text-emerald-400");
    expect(screen.getByText("No threats detected.")).toBeInTheDocument();
    expect(await screen.findByText("Korvanel is the only scanner here")).toBeInTheDocument();
    expect(screen.getByText("Firewall · Active")).toBeInTheDocument();
    expect(screen.getByText("Korvanel is the only malware scanner on this system.")).toBeInTheDocument();
    expect(screen.getByText("52,431")).toBeInTheDocument();
  });

  it.each([
    ["en", { defender_active: true, defender_engine_version: "1.0.7", firewall_active: false }, ["ClamAV 1.0.7 · Active", "Firewall · Off", "Korvanel works beside the ClamAV daemon — both layers are active."]],
    ["en", { defender_active: true, defender_engine_version: null, firewall_active: true }, ["ClamAV · Active", "Firewall · Active"]],
    ["es", { defender_active: false, defender_engine_version: null, firewall_active: false }, ["Korvanel es el único escáner aquí", "Cortafuegos · Desactivado", "Korvanel es el único escáner de malware de este sistema."]],
    ["es", { defender_active: true, defender_engine_version: "1.4.1", firewall_active: true }, ["ClamAV 1.4.1 · Activo", "Cortafuegos · Activo"]],
  ] as const)("in %s shows this system's scanner and firewall: %j", async (language, status, texts) => {
    await i18n.changeLanguage(language);
    await mount((c) => healthy(c).on("system_protection_status", { ...status, note: "The back end's English note." }));
    for (const text of texts) expect(await screen.findByText(text)).toBeInTheDocument();
    expect(screen.queryByText("The back end's English note.")).toBeNull();
  });

  it("marks signatures older than a week with a warning and a running idle watcher as inactive", async () => {
    await mount((c) =>
      healthy(c)
        .on("get_signature_meta", { last_updated_unix: Math.floor(NOW / 1000) - 8 * 86_400, installed_sha256: "", source_url: "", total_signatures: 10 })
        .on("realtime_status", { enabled: true, folders_watched: [], events_processed: 0, threats_blocked: 0 }),
    );
    const updated = new Date((Math.floor(NOW / 1000) - 8 * 86_400) * 1000).toLocaleDateString("en-US", { dateStyle: "medium" });
    expect(chip("Signatures")).toHaveAccessibleName(`Signatures: 52,431 · ${updated}, needs attention`);
    expect(chip("Signatures").querySelector('[data-tone="warn"]')).not.toBeNull();
    expect(chip("Real-time")).toHaveAccessibleName("Real-time: Inactive, off");
  });

  it("degrades every failure to its placeholder without a toast", async () => {
    await mount((c) => {
      for (const cmd of LOADERS) c.fail(cmd, "history DB not initialised");
      return c.fail("system_protection_status", "x").fail("get_settings", "x");
    });
    for (const label of ["Real-time", "Next scan", "Signatures", "Web", "Quarantine"]) {
      expect(chip(label)).toHaveTextContent(`${label}: —`);
    }
    expect(chip("Signatures")).toHaveAccessibleName("Signatures: —, off");
    expect(screen.getByText("0 scans")).toBeInTheDocument();
    // Threats that could not be read are never an all-clear.
    expect(screen.queryByText("No threats detected.")).toBeNull();
    expect(screen.getByText("The threats found could not be read: none of them is shown.")).toBeInTheDocument();
    expect(screen.getByTestId("hero-state")).toHaveTextContent("Protection status unknown");
    expect(screen.getAllByText("—").length).toBeGreaterThanOrEqual(2);
    expect(toasts()).toEqual([]);
  });

  it("opens each chip's page", async () => {
    const { user, props: p } = await mount();
    const targets: [string, string][] = [
      ["Real-time", "settings"],
      ["Next scan", "schedule"],
      ["Signatures", "settings"],
      ["Web", "network"],
      ["Quarantine", "quarantine"],
    ];
    for (const [label, page] of targets) {
      await user.click(chip(label));
      expect(p.onNavigate).toHaveBeenLastCalledWith(page);
    }
  });

  it("loads again every minute, after a real-time detection and when a new result arrives", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { channel, rerender, props: p } = await mount();
    const loads = () => channel.calls("get_scan_timeline").length;
    await act(async () => {
      vi.advanceTimersByTime(REFRESH_MS);
    });
    expect(loads()).toBe(2);
    await channel.emit("realtime-threat", { hit: hitFixture(), auto_quarantined: true, watched_folder: "/" });
    expect(loads()).toBe(3);
    rerender(<DashboardPage {...p} result={resultFixture()} />);
    await act(async () => undefined);
    expect(loads()).toBe(4);
    rerender(<DashboardPage {...p} result={resultFixture()} quarantineNonce={1} />);
    await act(async () => undefined);
    expect(loads()).toBe(5);
    expect(channel.calls("system_protection_status")).toHaveLength(1);
  });

  it("lists each file once with what became of it, and offers the quarantine only for a file still on disk", async () => {
    const onDisk = detection("on_disk", { path: "/home/u/Downloads/bad.exe", times: 2 });
    const moved = detection("quarantined", { path: "/home/u/Downloads/eicar.txt", signature_name: "Moved", last_seen: NOW - 60_000 });
    const old = detection("gone", { path: "/home/u/old.exe", signature_name: "Old", last_seen: NOW - 40 * 86_400_000 });
    const { user, channel } = await mount((c) => healthy(c).on("get_detections", found([moved, onDisk, old])).on("quarantine_threat", 7));
    const rows = screen.getAllByRole("listitem").filter((li) => within(li).queryByRole("button", { name: "Inspect" }));
    // Still on disk first; a file dealt with more than 30 days ago is not listed.
    expect(rows.map((li) => within(li).getByTitle(/^\//).getAttribute("title"))).toEqual([onDisk.path, moved.path]);
    expect(rows[0]).toHaveTextContent("On disk");
    expect(rows[1]).toHaveTextContent("Quarantined");
    expect(screen.getByText("Threats on disk").nextElementSibling).toHaveTextContent("1 · 3 files found in all");

    await user.click(within(rows[1]!).getByRole("button", { name: "Inspect" }));
    expect(within(screen.getByRole("dialog")).queryByRole("button", { name: "Quarantine" })).toBeNull();
    await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Close" }));

    await user.click(within(rows[0]!).getByRole("button", { name: "Inspect" }));
    const dialog = screen.getByRole("dialog", { name: "EICAR-Test-File" });
    await user.click(within(dialog).getByRole("button", { name: "Quarantine" }));
    expect(channel.calls("quarantine_threat")).toEqual([
      { path: "/home/u/Downloads/bad.exe", signatureName: "EICAR-Test-File", severity: "High", fileHash: onDisk.hash },
    ]);
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull(), { timeout: 15_000 });
    expect(channel.calls("get_detections")).toHaveLength(2);
  });

  it.each([
    [4, 1, "in 4 ms", "1 file"],
    [61_250, 2, "in 1 min 1 s", "2 files"],
  ])("a %i ms scan of %i files reads %j with %j as its last scan", async (ms, files, took, count) => {
    await mount(healthy, { result: resultFixture({ files_scanned: files, duration_ms: ms, threats: [] }) });
    expect(screen.getByText(new RegExp(`^Scanned ${files} files ${took}$`))).toBeInTheDocument();
    expect(screen.getByText("Last scan").nextElementSibling ?? screen.getByText(count)).toHaveTextContent(count);
  });

  it("shows the held result and offers no quarantine for a file the quarantine already holds", async () => {
    const moved = hitFixture({ path: "/home/u/moved.exe", signature_name: "Moved" });
    const left = hitFixture({ path: "/home/u/left.exe", signature_name: "Left" });
    const { user } = await mount(
      (c) =>
        healthy(c).on("list_quarantined", [
          { id: 1, original_path: moved.path, signature_name: "Moved", severity: "High", file_hash: moved.hash, quarantined_at: 1, encrypted_path: "/q/1", original_size: 1, status: "quarantined" },
        ]),
      { result: resultFixture({ files_scanned: 1234, duration_ms: 2_450, threats: [moved, left] }) },
    );
    expect(screen.getByText("Scanned 1,234 files in 2.5 s")).toBeInTheDocument();
    expect(screen.getByText("2 threats detected")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /Moved/ })).toHaveTextContent(/^MovedQuarantined/);
    expect(screen.getByRole("button", { name: /Left/ })).not.toHaveTextContent("Quarantined");
    expect(screen.getByText("1,234 files")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: /Moved/ }));
    expect(within(screen.getByRole("dialog")).queryByRole("button", { name: "Quarantine" })).toBeNull();
    await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Close" }));
    await user.click(screen.getByRole("button", { name: /Left/ }));
    expect(within(screen.getByRole("dialog")).getByRole("button", { name: "Quarantine" })).toBeInTheDocument();
  });

  const cleanCancelledFullScan = [
    { id: 10, started_at: NOW - 20_000, finished_at: NOW - 10_000, root_path: "/", files_scanned: 9_000, threats_found: 0, duration_ms: 10_000, threats_json: "[]", cancelled: true },
  ];
  const meta = { last_updated_unix: NOW / 1000 - 3_600, installed_sha256: "ab", source_url: "u", total_signatures: 52_431 };
  const web = (problem: string | null) => ({
    enabled: false,
    blocked_domains: 0,
    last_updated: 0,
    requires_admin: false,
    local_api: { listening: problem === null || problem.includes("[::1]"), url: "http://127.0.0.1:21420", problem },
  });
  const held = "failed to bind 127.0.0.1:21420: Address already in use (os error 98)";

  it.each([
    ["a threat still on disk", { detections: found([detection("on_disk")]) }, "Threats need your attention", "Needs attention", "1 · 1 file found in all"],
    ["a threat not yet read again", { detections: found([detection("unverified")]) }, "Threats need your attention", "Needs attention", "1 · 1 file found in all"],
    [
      "a threat on disk found before a newer clean scan",
      { detections: found([detection("on_disk")]), history: cleanCancelledFullScan },
      "Threats need your attention",
      "Needs attention",
      "1 · 1 file found in all",
    ],
    ["a threat in the quarantine", { detections: found([detection("quarantined")]) }, "You're protected", "Protected", "0 · 1 file found in all"],
    ["a threat deleted from the quarantine", { detections: found([detection("deleted")]) }, "You're protected", "Protected", "0 · 1 file found in all"],
    ["a clean scan with real-time off", { realtime: false }, "Real-time protection is off", "Real-time off", "0"],
    ["stores that could not be opened", { detections: found([], ["history", "alerts"]) }, "Some of Korvanel's records could not be opened", "Records not opened", "0"],
    ["a history that could not be opened", { detections: { ...found([], ["history"]), outstanding: null } }, "Some of Korvanel's records could not be opened", "Records not opened", "—"],
    ["another program on the local API's address", { web: web(held) }, "Another program holds the browser extension's address", "Extension address taken", "0"],
    ["another program on the local API's second address", { web: web(held.replace("127.0.0.1", "[::1]")) }, "Another program holds the browser extension's address", "Extension address taken", "0"],
    ["the copy that ran before still on the local API's address", { web: { ...web(held), local_api: { ...web(held).local_api, previous_copy_closing: true } } }, "Korvanel is still closing", "Korvanel is still closing", "0"],
    ["signatures never updated", { meta: null }, "Real-time protection is on, signatures never updated", "Signatures never updated", "0"],
    [
      "a signature database that could not be loaded",
      { detections: { ...found([]), signatures_unloaded: "/data/signatures.bin: Input/output error (os error 5)" } },
      "The signatures could not be loaded",
      "Signatures not loaded",
      "0",
    ],
  ])("states one protection state for %s", async (_, given, hero, status, onDisk) => {
    const g = given as { detections?: object; history?: object[]; realtime?: boolean; web?: object; meta?: object | null };
    const realtime = g.realtime ?? true;
    await mount((c) => {
      healthy(c).on("realtime_status", { enabled: realtime, folders_watched: realtime ? ["/home/u/Downloads"] : [], events_processed: 0, threats_blocked: 0 });
      if (g.detections) c.on("get_detections", g.detections);
      if (g.history) c.on("get_scan_history", g.history);
      if (g.web) c.on("url_protection_status", g.web);
      if ("meta" in g) c.on("get_signature_meta", g.meta === undefined ? meta : g.meta);
      return c;
    });
    expect(screen.getByTestId("hero-state")).toHaveTextContent(hero);
    expect(screen.getByText("Status").nextElementSibling).toHaveTextContent(status);
    expect(screen.getByText("Threats on disk").nextElementSibling).toHaveTextContent(onDisk);
    // Never a protected title beside anything that is not.
    if (status !== "Protected") expect(screen.queryByText("You're protected")).toBeNull();
  });

  it("says why the signatures are not loaded, and goes once they are", async () => {
    const problem = "/data/signatures.bin: Input/output error (os error 5)";
    const first = await mount((c) => healthy(c).on("get_detections", { ...found([]), signatures_unloaded: problem }));
    expect(screen.getByText(new RegExp(`known threats go unseen: ${problem.replace(/[()]/g, "\\$&")}`))).toBeInTheDocument();
    first.unmount();
    await mount((c) => healthy(c).on("get_detections", { ...found([]), signatures_unloaded: null }));
    expect(screen.getByTestId("hero-state")).not.toHaveTextContent("The signatures could not be loaded");
  });

  it("names the stores not opened and the other program's address in the hero", async () => {
    await mount((c) => healthy(c).on("get_detections", found([], ["history", "quarantine"])));
    expect(screen.getByText(/Not opened: scan history, quarantine\./)).toBeInTheDocument();
    await i18n.changeLanguage("es");
    await mount((c) => healthy(c).on("url_protection_status", web(held)));
    expect(screen.getAllByText(/La extensión le entregaría a ese programa su token/)[0]).toHaveTextContent("Address already in use");
  });

  it.each([
    [
      "watches Downloads while Desktop is missing",
      ["/home/u/Downloads"],
      ["/home/u/Desktop"],
      "You're protected",
      "Not there yet: /home/u/Desktop — watched as soon as it appears.",
      "ProtectedNot there: /home/u/Desktop",
    ],
    [
      "watches nothing because both folders are missing",
      [],
      ["/home/u/Downloads", "/home/u/Desktop"],
      "Real-time protection watches no folder",
      "Not there yet: /home/u/Downloads, /home/u/Desktop — each is watched as soon as it appears.",
      "Watching no folderNot there: /home/u/Downloads, /home/u/Desktop",
    ],
    ["watches nothing and has no folder", [], [], "Real-time protection watches no folder", "No folder is set to be watched: add one in Settings.", "Watching no folder"],
  ])("a running watcher that %s says so in the hero and the status card", async (_, watched, missing, hero, sub, status) => {
    await mount((c) =>
      healthy(c).on("realtime_status", { enabled: true, folders_watched: watched, events_processed: 0, threats_blocked: 0, folders_missing: missing }),
    );
    expect(screen.getByTestId("hero-state")).toHaveTextContent(hero);
    expect(screen.getByText(sub)).toBeInTheDocument();
    expect(screen.getByText("Status").nextElementSibling).toHaveTextContent(status);
    if (watched.length === 0) expect(screen.queryByText("You're protected")).toBeNull();
  });

  it("says the watcher is catching up on lost changes, not that the folder is protected", async () => {
    await mount((c) =>
      healthy(c).on("realtime_status", { enabled: true, folders_watched: ["/home/u/Downloads"], events_processed: 0, threats_blocked: 0, folders_catching_up: ["/home/u/Downloads"] }),
    );
    expect(screen.getByTestId("hero-state")).toHaveTextContent("Real-time protection is catching up");
    expect(screen.getByText("Changes came faster than they could be kept, so these folders are being looked through again: /home/u/Downloads")).toBeInTheDocument();
    expect(screen.getByText("Status").nextElementSibling).toHaveTextContent("Catching up");
    expect(screen.queryByText("You're protected")).toBeNull();
  });

  it("claims no state before the real-time answer, and none it did not measure", async () => {
    let fail: (reason: unknown) => void = () => undefined;
    await mount((c) => healthy(c).on("realtime_status", () => new Promise((_, r) => (fail = r))));
    expect(screen.getByTestId("hero-state")).toHaveTextContent("Checking your protection…");
    expect(screen.queryByText("Protected")).toBeNull();
    await act(async () => fail("x"));
    expect(screen.getByTestId("hero-state")).toHaveTextContent("Protection status unknown");
  });

  it("shows a cancelled result as cancelled and its last scan as incomplete", async () => {
    await mount(healthy, { result: resultFixture({ cancelled: true, files_scanned: 146, duration_ms: 4_900 }) });
    expect(screen.getByText("Cancelled after 146 files in 4.9 s: this scan did not finish.")).toBeInTheDocument();
    expect(screen.queryByText("No threats found.")).toBeNull();
    expect(screen.getByTestId("hero-state")).toHaveTextContent("Your last scan did not finish");
    expect(screen.getByText("Last scan not finished")).toHaveClass("text-amber-300");
    expect(screen.getByText("Last scan").nextElementSibling).toHaveTextContent("146 files · Cancelled");
    // Zero threats in part of the scope is no green all-clear.
    expect(within(screen.getByText("Threats on disk").nextElementSibling as HTMLElement).getByText("0")).not.toHaveClass("text-emerald-400");
  });

  it.each([
    [[], "No threats found."],
    [[hitFixture()], "1 threat detected"],
  ])("a result with %j threats reads %s", async (threats, text) => {
    await mount(healthy, { result: resultFixture({ threats }) });
    expect(screen.getByText(text)).toBeInTheDocument();
  });

  it("keeps the quick actions in place while scanning, with the progress card below them", async () => {
    await mount(healthy, { scanning: true, progress: progressFixture({ files_scanned: 5, total_files: 10 }), error: "scan failed: gone" });
    expect(screen.getByText("Scanning your device…")).toBeInTheDocument();
    const card = screen.getByRole("status", { name: "Scan progress" });
    expect(card).toHaveTextContent("50%");
    expect(screen.getByText("scan failed: gone")).toHaveClass("text-red-400");
    const actions = screen.getByRole("heading", { name: "Run a scan" });
    // The card comes after the actions, so nothing above it moves when it appears or goes.
    expect(actions.compareDocumentPosition(card) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    for (const name of [/Quick scan/, /Smart scan/, /Custom folder/]) expect(screen.getByRole("button", { name })).toBeDisabled();
    expect(screen.getByRole("button", { name: /System scan/ })).toBeEnabled();
    expect(screen.getByRole("button", { name: /Run self-test/ })).toBeEnabled();
  });

  it("shows a scan as started from the click, with a Cancel that works while the files are listed", async () => {
    const onCancel = vi.fn();
    const { user, rerender, props: p } = await mount(healthy, { scanning: true, progress: null, onCancel });
    const card = screen.getByRole("status", { name: "Scan progress" });
    expect(card).toHaveTextContent("Listing files…");
    expect(within(card).queryByTestId("scan-percent")).toBeNull();
    await user.click(within(card).getByRole("button", { name: "Cancel" }));
    expect(onCancel).toHaveBeenCalledOnce();
    rerender(<DashboardPage {...p} progress={progressFixture({ files_scanned: 0, total_files: 41_250, current_path: "", elapsed_ms: 3_000 })} />);
    expect(screen.getByRole("status", { name: "Scan progress" })).toHaveTextContent("Listing files… 41,250 found so far");
  });

  it("starts scans from the quick actions", async () => {
    const { user, props: p } = await mount();
    await user.click(screen.getByRole("button", { name: /Quick scan/ }));
    await user.click(screen.getByRole("button", { name: /Smart scan/ }));
    await user.click(screen.getByRole("button", { name: /Custom folder/ }));
    await user.click(screen.getByRole("button", { name: /System scan/ }));
    expect(p.onStartScan).toHaveBeenNthCalledWith(1, "quick");
    expect(p.onStartScan).toHaveBeenNthCalledWith(2, "smart");
    expect(p.onPickFolder).toHaveBeenCalledOnce();
    expect(p.onNavigate).toHaveBeenCalledWith("system");
  });
});

describe("engine check", () => {
  const report = (overrides = {}) => ({
    engine_status: "OK",
    eicar_detected: true,
    signature_db_count: 10,
    yara_rule_count: 512,
    model_version: "heuristic-v3",
    tests_passed: 5,
    tests_total: 5,
    details: [],
    ...overrides,
  });

  it.each([
    ["a full pass", report(), "success", "Engine verified · 5/5 tests passed", "text-emerald-300"],
    ["a missed EICAR", report({ eicar_detected: false, tests_passed: 4 }), "warning", "Verification incomplete · 4/5", "text-red-300"],
    ["a failed engine", report({ engine_status: "FAIL" }), "warning", "Verification incomplete · 5/5", "text-emerald-300"],
  ])("after %s the hero toasts truthfully and shows the figures", async (_, answer, variant, message, tone) => {
    const { user, channel } = await mount((c) => healthy(c).on("run_self_test_now", answer));
    const hero = () => screen.getByText("Verify engine").closest("section")!;
    // The engine is asked quietly once the page opens: its figures, no toast.
    expect(channel.calls("run_self_test_now")).toHaveLength(1);
    expect(within(hero()).getByText("YARA rules").previousElementSibling).toHaveTextContent(/^512$/);
    expect(toasts()).toEqual([]);
    await user.click(screen.getByRole("button", { name: "Verify engine" }));
    await vi.waitFor(() => expect(toasts()).toMatchObject([{ variant, message }]), { timeout: 15_000 });
    expect(screen.getByText("512")).toBeInTheDocument();
    // The database's own count, the figure the wizard and About show.
    expect(within(hero()).getByText("Signatures").previousElementSibling).toHaveTextContent(/^10$/);
    expect(screen.getByText("heuristic-v3")).toBeInTheDocument();
    expect(screen.getByText(`${answer.tests_passed}/5`)).toHaveClass(tone);
  });

  it.each([
    ["Verify engine", "Verify failed: engine not ready"],
    [/Run self-test/, "Self-test failed: engine not ready"],
  ])("a rejected run from %s toasts its error", async (button, message) => {
    const { user } = await mount((c) => healthy(c).fail("run_self_test_now", "engine not ready"));
    await user.click(screen.getByRole("button", { name: button }));
    await vi.waitFor(() => expect(toasts()).toMatchObject([{ variant: "error", message }]), { timeout: 15_000 });
    expect(screen.getByText("Not run")).toBeInTheDocument();
  });

  it("shows the feed's count and no invented rule count until the engine answers, then unknown if it cannot", async () => {
    let fail: (reason: unknown) => void = () => undefined;
    await mount((c) => healthy(c).on("run_self_test_now", () => new Promise((_, r) => (fail = r))));
    const hero = () => screen.getByText("Verify engine").closest("section")!;
    const figure = (caption: string) => within(hero()).getByText(caption).previousElementSibling;
    expect(figure("Signatures")).toHaveTextContent("52,431");
    expect(figure("YARA rules")).toHaveTextContent(/^…$/);
    expect(figure("ML model")).toHaveTextContent(/^…$/);
    await act(async () => fail("engine not ready"));
    expect(figure("YARA rules")).toHaveTextContent(/^unknown$/);
    expect(figure("ML model")).toHaveTextContent(/^unknown$/);
    expect(figure("Signatures")).toHaveTextContent("52,431");
    expect(figure("Self-test")).toHaveTextContent("Not run");
  });

  // The count is the engine's on the hero and the chip alike, whatever the last update recorded;
  // a database the engine could not load turns the chip to a warning that leads to Settings.
  it.each([
    ["an update that recorded another count", { entry_count: 3, load_error: null }, "Signatures: 3 · 1 h ago, good", "3"],
    ["a damaged database", { entry_count: 1, load_error: "bad magic" }, "Signatures: not loaded, needs attention", "1"],
  ])("shows the engine's signatures after %s", async (_, status, name, count) => {
    const { user, props: given } = await mount((c) =>
      healthy(c)
        .on("get_signature_meta", { last_updated_unix: NOW / 1000 - 3_600, installed_sha256: "ab", source_url: "u", total_signatures: 2 })
        .on("get_signature_status", status)
        .on("run_self_test_now", () => new Promise(() => undefined)),
    );
    expect(chip("Signatures")).toHaveAccessibleName(name);
    const hero = screen.getByText("Verify engine").closest("section")!;
    expect(within(hero).getByText("Signatures").previousElementSibling).toHaveTextContent(new RegExp(`^${count}$`));
    await user.click(chip("Signatures"));
    expect(given.onNavigate).toHaveBeenCalledWith("settings");
  });

  it("disables the button while verifying", async () => {
    let finish: (value: unknown) => void = () => undefined;
    const { user } = await mount((c) => healthy(c).on("run_self_test_now", () => new Promise((r) => (finish = r))));
    await user.click(screen.getByRole("button", { name: "Verify engine" }));
    expect(screen.getByRole("button", { name: "Verifying engine…" })).toBeDisabled();
    await act(async () => finish(report()));
    expect(screen.getByRole("button", { name: "Verify engine" })).toBeEnabled();
  });
});

// The same control as in Settings: a switch under one fixed name, what the policy does beneath it.
describe("auto-quarantine switch", () => {
  const box = () => screen.getByRole("button", { name: "Automatic quarantine" });
  const on = () => box().getAttribute("aria-pressed") === "true";

  it("says what a policy other than the two it sets does, then stores off and high_critical over the settings just read", async () => {
    const stored = settingsFixture({ auto_quarantine_policy: "by_severity", theme: "light" });
    const { user, channel } = await mount((c) => healthy(c).on("get_settings", () => stored).on("save_settings", null));
    await vi.waitFor(() => expect(on()).toBe(true), { timeout: 15_000 });
    expect(box()).toHaveAccessibleDescription("By severity: real time quarantines Critical threats and asks about High ones; scans quarantine both");
    await user.click(box());
    await vi.waitFor(() => expect(box()).toBeEnabled(), { timeout: 15_000 });
    expect(on()).toBe(false);
    expect(box()).toHaveAccessibleName("Automatic quarantine");
    expect(box()).toHaveAccessibleDescription("Off: every threat found waits for your decision");
    await user.click(box());
    await vi.waitFor(() => expect(channel.calls("save_settings")).toHaveLength(2), { timeout: 15_000 });
    const saved = channel.calls("save_settings").map((c) => c.s as Record<string, unknown>);
    expect(saved.map((s) => s.auto_quarantine_policy)).toEqual(["off", "high_critical"]);
    expect(saved[0]).toMatchObject({ theme: "light", realtime_folders: stored.realtime_folders });
  });

  it.each([
    ["en", "high_critical", "Automatic quarantine", "Auto-quarantine High and Critical threats"],
    ["en", "aggressive", "Automatic quarantine", "Auto-quarantine every threat from Suspicious up"],
    ["es", "by_severity", "Cuarentena automática", "Según gravedad: en tiempo real pone en cuarentena las críticas y pregunta por las altas; los análisis ponen ambas en cuarentena"],
    ["es", "off", "Cuarentena automática", "Desactivada: cada amenaza encontrada espera tu decisión"],
  ] as const)("in %s names the switch one way and says what the %s policy does", async (language, policy, name, shown) => {
    await i18n.changeLanguage(language);
    await mount((c) => healthy(c).on("get_settings", settingsFixture({ auto_quarantine_policy: policy })));
    const control = screen.getByRole("button", { name });
    await vi.waitFor(() => expect(control).toBeEnabled(), { timeout: 15_000 });
    expect(control).toHaveAccessibleDescription(shown);
    expect(screen.queryByText(/by_severity|high_critical|BY SEVERITY/)).toBeNull();
  });

  it("returns to the previous state when the save fails", async () => {
    const { user } = await mount((c) => healthy(c).on("get_settings", settingsFixture({ auto_quarantine_policy: "high_critical" })).fail("save_settings", "disk full"));
    await vi.waitFor(() => expect(box()).toBeEnabled(), { timeout: 15_000 });
    await user.click(box());
    await vi.waitFor(() => expect(box()).toBeEnabled(), { timeout: 15_000 });
    expect(on()).toBe(true);
    expect(toasts()).toEqual([]);
  });

  it("reads a failing settings load as off", async () => {
    await mount((c) => healthy(c).fail("get_settings", "x"));
    expect(on()).toBe(false);
    expect(box()).toBeEnabled();
  });
});

describe("dashboard in the frame", () => {
  it("loads the quarantine again once the shell's auto-quarantine has moved a file", async () => {
    const { renderApp } = await import("../../test/render");
    let release: (id: number) => void = () => undefined;
    const { channel } = await renderApp((c) => {
      healthy(c).on("get_settings", settingsFixture({ auto_quarantine_policy: "high_critical" }));
      c.on("quarantine_threat", () => new Promise((r) => (release = r)));
    });
    await channel.emit("scan-complete", resultFixture({ scan_id: 5, threats: [hitFixture({ severity: "Critical" })] }));
    await vi.waitFor(() => expect(channel.calls("quarantine_threat")).toHaveLength(1), { timeout: 15_000 });
    await act(async () => undefined);
    const before = channel.calls("list_quarantined").length;
    await act(async () => release(3));
    await vi.waitFor(() => expect(channel.calls("list_quarantined").length).toBeGreaterThan(before), { timeout: 15_000 });
  });
});

describe("green only after a scan that finished", () => {
  const row = (overrides: Record<string, unknown> = {}) => ({
    id: 9,
    started_at: NOW - 130_000,
    finished_at: NOW - 120_000,
    root_path: "/home/u",
    files_scanned: 1234,
    threats_found: 0,
    duration_ms: 10_000,
    threats_json: "[]",
    origin: "scan",
    ...overrides,
  });

  it.each([
    ["no scan at all", [], "No scan yet — run a quick scan", "No scan yet", "Nothing scanned yet."],
    ["a scan stopped early", [row({ cancelled: true })], "Your last scan did not finish", "Last scan not finished", "No threats in what your last scan reached."],
    ["a scan that finished", [row()], "You're protected", "Protected", "No threats detected."],
    // A scan that finished but left files out (unreadable, too large, cut short by a layer's
    // limit) checked only part of what it was given: amber everywhere, never that it did not finish.
    ["a finished scan with unread files", [row({ files_unreadable: 2 })], "Your last scan left files out", "Last scan left files out", "No threats in what your last scan read.", "2 files were not scanned whole", "1,234 files · 2 left out"],
    ["a finished scan that left a large file out", [row({ files_too_large: 1 })], "Your last scan left files out", "Last scan left files out", "No threats in what your last scan read.", "1 file was not scanned whole", "1,234 files · 1 left out"],
    ["a finished scan a layer read in part", [row({ files_not_fully_scanned: 3, files_too_large: 1 })], "Your last scan left files out", "Last scan left files out", "No threats in what your last scan read.", "4 files were not scanned whole", "1,234 files · 4 left out"],
    ["a finished scan with an unreadable folder", [row({ folders_unreadable: 1 })], "Your last scan left files out", "Last scan left files out", "No threats in what your last scan read.", "Some folders could not be read"],
  ])("after %s the hero, the status card and the threat card agree", async (_, history, hero, status, card, note?: string, lastScan?: string) => {
    await mount((c) => healthy(c).on("get_scan_history", history));
    expect(screen.getByTestId("hero-state")).toHaveTextContent(hero);
    if (note !== undefined) {
      expect(screen.getByText(note, { exact: false })).toBeInTheDocument();
      expect(screen.queryByText("Your last scan did not finish", { exact: false })).toBeNull();
      expect(screen.queryByText("No threats detected.")).toBeNull();
    }
    if (lastScan !== undefined) expect(screen.getByText("Last scan").nextElementSibling).toHaveTextContent(lastScan);
    expect(screen.getByText("Status").nextElementSibling).toHaveTextContent(status);
    expect(screen.getByText(card)).toBeInTheDocument();
  });

  it("reads amber in Spanish before any scan", async () => {
    await i18n.changeLanguage("es");
    await mount((c) => healthy(c).on("get_scan_history", []));
    expect(screen.getByTestId("hero-state")).toHaveTextContent("Aún no hay ningún análisis: ejecuta un análisis rápido");
    expect(screen.getByText("Aún no se ha analizado nada.")).toBeInTheDocument();
  });

  it("says nothing of the last scan it could not read", async () => {
    await mount((c) => healthy(c).fail("get_scan_history", "disk I/O error"));
    expect(screen.getByTestId("hero-state")).toHaveTextContent("Protection status unknown");
    expect(screen.queryByText("No threats detected.")).toBeNull();
    expect(screen.queryByText("Nothing scanned yet.")).toBeNull();
  });

  it("takes the scan this window just finished over the stored row", async () => {
    await mount((c) => healthy(c).on("get_scan_history", []), { result: resultFixture({ threats: [] }) });
    expect(screen.getByTestId("hero-state")).toHaveTextContent("You're protected");
  });
});

describe("the week's detections", () => {
  it.each([
    // The same file found by two scans and by real-time protection is one file found.
    ["files found within the week, each once", [{ last_seen: Date.parse("2026-12-12T10:00:00Z") }, { last_seen: Date.parse("2026-12-16T10:00:00Z") }], false, 2],
    ["a file last found before the week", [{ last_seen: Date.parse("2026-12-09T23:59:59Z") }], false, 0],
    // The clock went back since: a detection dated after the chart's last day is in no bar.
    ["a file dated after the week", [{ last_seen: Date.parse("2026-12-17T00:00:00Z") }, { last_seen: Date.parse("2026-12-16T23:59:59Z") }], false, 1],
    ["a list cut short", [{ last_seen: Date.parse("2026-12-12T10:00:00Z") }], true, null],
  ])("count %s", async (_, list, truncated, expected) => {
    const { weekFiles } = await import("./DashboardPage");
    const timeline = week([[1, 3], [0, 0], [0, 0], [0, 0], [0, 0], [0, 0], [1, 1]]);
    const answer = { ...found(list.map((d) => detection("quarantined", d))), truncated } as unknown as DetectionsAnswer;
    expect(weekFiles(timeline, answer)).toBe(expected);
  });
});

// The state from its sources alone: what a last scan still being read, or one that was stopped,
// makes of each coverage.
describe("the one state of protection", () => {
  const ok = <T,>(value: T) => ({ state: "ok", value }) as const;
  const stopped = { id: 1, started_at: 0, finished_at: 1, root_path: "/home/u", files_scanned: 3, threats_found: 0, duration_ms: 1, threats_json: "[]", cancelled: true };
  const sources = (over: Partial<ProtectionSources> = {}): ProtectionSources => ({
    scanning: false,
    result: null,
    lastScan: ok(null),
    realtime: ok({ enabled: true, folders_watched: ["/home/u/Downloads"], events_processed: 0, threats_blocked: 0 }),
    detections: ok(found([]) as unknown as DetectionsAnswer),
    meta: ok({ last_updated_unix: 1, installed_sha256: "", source_url: "", total_signatures: 3 }),
    web: ok({ enabled: false, blocked_domains: 0, last_updated: 0, requires_admin: false }),
    ...over,
  });
  it.each([
    ["the last scan still being read", { lastScan: { state: "pending" } as const }, { kind: "checking" }],
    ["a stopped scan, real-time off", { lastScan: ok(stopped), realtime: ok({ enabled: false, folders_watched: [], events_processed: 0, threats_blocked: 0 }) }, { kind: "realtime_off", partial: true, unfinished: true }],
    ["a finished scan, real-time off", { lastScan: ok({ ...stopped, cancelled: false }), realtime: ok({ enabled: false, folders_watched: [], events_processed: 0, threats_blocked: 0 }) }, { kind: "realtime_off", partial: false, unfinished: false }],
    ["a stopped scan, watching nothing", { lastScan: ok(stopped), realtime: ok({ enabled: true, folders_watched: [], events_processed: 0, threats_blocked: 0 }) }, { kind: "watching_nothing", partial: true, missing: [] }],
    ["a stopped scan, no signatures", { lastScan: ok(stopped), meta: ok(null) }, { kind: "no_signatures", partial: true, missing: [] }],
    ["a stopped scan, all else sound", { lastScan: ok(stopped) }, { kind: "scan_unfinished", missing: [] }],
    [
      "a finished scan, a watcher catching up on lost changes",
      { lastScan: ok({ ...stopped, cancelled: false }), realtime: ok({ enabled: true, folders_watched: ["/home/u"], events_processed: 0, threats_blocked: 0, folders_catching_up: ["/home/u"] }) },
      { kind: "catching_up", folders: ["/home/u"] },
    ],
    [
      "a finished scan, both watchers catching up",
      {
        lastScan: ok({ ...stopped, cancelled: false }),
        realtime: ok({ enabled: true, folders_watched: ["/home/u"], events_processed: 0, threats_blocked: 0, folders_catching_up: ["/home/u"], protected_folders_catching_up: ["/home/u", "/home/u/Documents"] }),
      },
      { kind: "catching_up", folders: ["/home/u", "/home/u/Documents"] },
    ],
  ] as const)("with %s reads %j", (_, over, state) => {
    expect(protectionState(sources(over as Partial<ProtectionSources>))).toEqual(state);
  });
});

describe("a failed history refresh", () => {
  it("keeps the last scan already known", async () => {
    let fail = false;
    const { channel } = await mount((c) =>
      healthy(c).on("get_scan_history", () => {
        if (fail) throw "disk I/O error";
        return [{ id: 9, started_at: NOW - 130_000, finished_at: NOW - 120_000, root_path: "/home/u", files_scanned: 1234, threats_found: 0, duration_ms: 10_000, threats_json: "[]" }];
      }),
    );
    expect(screen.getByText("Last scan").nextElementSibling).toHaveTextContent("1,234 files");
    fail = true;
    await channel.emit("realtime-threat", realtimeHitFixture());
    await act(async () => undefined);
    expect(channel.calls("get_scan_history")).toHaveLength(2);
    expect(screen.getByText("Last scan").nextElementSibling).toHaveTextContent("1,234 files");
    expect(screen.getByTestId("hero-state")).toHaveTextContent("You're protected");
  });
});

describe("records that could not be opened", () => {
  it("stop being told as soon as the stores answer again, not at the next minute's refresh", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    try {
      let closed = true;
      const { channel } = await mount((c) => healthy(c).on("get_detections", () => ({ ...found([]), stores_closed: closed ? ["history"] : [] })));
      expect(screen.getByTestId("hero-state")).toHaveTextContent("Some of Korvanel's records could not be opened");
      closed = false;
      await act(async () => vi.advanceTimersByTime(STORES_RETRY_MS));
      await act(async () => undefined);
      expect(channel.calls("get_detections")).toHaveLength(2);
      expect(screen.getByTestId("hero-state")).toHaveTextContent("You're protected");
      // Once open, the figures go back to the minute's refresh.
      await act(async () => vi.advanceTimersByTime(STORES_RETRY_MS * 3));
      expect(channel.calls("get_detections")).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });
});
