import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";

import type { Alert } from "../../api";
import i18n from "../../i18n";
import { mockChannel, type MockChannel } from "../../test/channel";
import { lightContrastOf } from "../../test/contrast";
import { AlertsPage } from "./AlertsPage";
import { clampPage, filterAlerts, metadataChips, pageCount, parseMetadata, type AlertFilter } from "./alertView";

const NOW = Date.now();
const HOUR = 3_600_000;

function alert(id: number, overrides: Partial<Alert> = {}): Alert {
  return {
    id,
    occurred_at: NOW - id * 60_000,
    kind: "scan_complete",
    severity: "medium",
    title: `Alert ${id}`,
    message: `Message ${id}`,
    metadata_json: null,
    acknowledged_at: NOW - 1_000,
    auto_action_taken: null,
    ...overrides,
  };
}

const many = (n: number, overrides: Partial<Alert> = {}) => Array.from({ length: n }, (_, i) => alert(i + 1, overrides));

async function mount(arrange: (c: MockChannel) => MockChannel) {
  const channel = arrange(mockChannel().on("unread_alerts_count", 0));
  const user = userEvent.setup();
  const view = render(<AlertsPage />);
  await act(async () => undefined);
  return { channel, user, ...view };
}

const rows = () => screen.queryAllByRole("listitem");

describe("alert list arithmetic", () => {
  const list = [
    alert(1, { severity: "Critical", occurred_at: NOW - HOUR }),
    alert(2, { severity: "critical", occurred_at: NOW - 30 * HOUR }),
    alert(3, { severity: "High", occurred_at: NOW - 8 * 24 * HOUR, metadata_json: '{"process_name":"cryptolocker"}' }),
    alert(4, { severity: "info", occurred_at: NOW + HOUR, title: "Engine", message: "Self-test passed" }),
  ];

  it.each([
    ["all", "", [1, 2, 3, 4]],
    ["unread", "", [1, 2, 3, 4]],
    ["critical", "", [1, 2]],
    ["high", "", [3]],
    ["24h", "", [1, 4]],
    ["7d", "", [1, 2, 4]],
    ["all", "  CRYPTOLOCKER ", [3]],
    ["all", "self-test", [4]],
    ["critical", "self-test", []],
  ] as [AlertFilter, string, number[]][])("filter %s with search %j keeps %j", (filter, search, ids) => {
    expect(filterAlerts(list, filter, search, NOW).map((a) => a.id)).toEqual(ids);
  });

  it.each([
    [0, 1],
    [50, 1],
    [51, 2],
    [500, 10],
  ])("%i alerts make %i pages", (n, pages) => {
    expect(pageCount(n)).toBe(pages);
  });

  it.each([
    [3, 51, 1],
    [3, 10, 0],
    [5, 0, 0],
    [-1, 100, 0],
  ])("page %i of %i alerts is shown as page %i", (index, total, shown) => {
    expect(clampPage(index, total)).toBe(shown);
  });

  it("makes chips only of the known keys with the right type", () => {
    const meta = parseMetadata('{"path":"/a","signature_name":"X","process_name":"p","pid":"12","extra":1}');
    expect(metadataChips(meta)).toEqual([
      { key: "path", label: "alert_chips.path", value: "/a" },
      { key: "signature_name", label: "alert_chips.signature", value: "X" },
      { key: "process_name", label: "alert_chips.process", value: "p" },
    ]);
    expect(metadataChips(parseMetadata('{"pid":12}'))).toEqual([{ key: "pid", label: "alert_chips.pid", value: "12" }]);
    for (const text of ["[1]", "not json", "7", null]) expect(parseMetadata(text)).toBeNull();
  });
});

describe("alerts page", () => {
  it("shows the loading state until the first answer, then the empty state", async () => {
    let answer: (v: Alert[]) => void = () => undefined;
    const { channel } = await mount((c) => c.on("get_alerts", () => new Promise((r) => (answer = r))));
    expect(channel.calls("get_alerts")).toEqual([{ limit: 500, offset: 0, unackOnly: false }]);
    expect(screen.getByText("Loading alerts…")).toBeInTheDocument();
    await act(async () => answer([]));
    expect(screen.getByText("No alerts. You're in the clear.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Mark all read" })).toBeDisabled();
  });

  it("says that no alert matches a filter that hides the unread ones, not that all is clear", async () => {
    const { user } = await mount((c) => c.on("get_alerts", [alert(1, { acknowledged_at: null, severity: "low" })]).on("unread_alerts_count", 1));
    await user.click(screen.getByRole("button", { name: "Critical" }));
    expect(await screen.findByText("No alert matches this filter.")).toBeInTheDocument();
    expect(screen.queryByText("No alerts. You're in the clear.")).toBeNull();
  });

  it("shows a load failure in the error box", async () => {
    await mount((c) => c.fail("get_alerts", "alerts DB not initialised"));
    expect(screen.getByRole("alert")).toHaveTextContent("alerts DB not initialised");
  });

  it("takes the unread figure from the back end's count, not from the loaded rows", async () => {
    await mount((c) => c.on("get_alerts", [alert(1, { acknowledged_at: null })]).on("unread_alerts_count", 731));
    expect(screen.getByText("731 unread")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Mark all read" })).toBeEnabled();
  });

  it.each(["en", "es"])("draws the unread badge readable in the light theme (%s)", async (language) => {
    await act(() => i18n.changeLanguage(language));
    await mount((c) => c.on("get_alerts", [alert(1, { acknowledged_at: null })]).on("unread_alerts_count", 3));
    const badge = screen.getByText(language === "en" ? "3 unread" : "3 sin leer");
    // 12 px text: AA asks 4.5:1.
    expect(lightContrastOf(badge)).toBeGreaterThanOrEqual(4.5);
  });

  describe("a real-time detection's path", () => {
    const folder = "/home/u/Downloads/some-quite-long-folder-name/another-deeper-folder-with-samples/unpacked-2026-12-17/";
    const detection = (id: number, name: string) =>
      alert(id, {
        kind: "realtime_threat",
        severity: "high",
        metadata_json: JSON.stringify({ path: folder + name, signature_name: "EICAR-Test-File", severity: "High" }),
      });

    it.each([
      ["en", "path:", "signature: EICAR-Test-File", "(High)"],
      ["es", "ruta:", "firma: EICAR-Test-File", "(Alta)"],
    ])("is cut in the middle, keeping each file's name, with chips in the window's language (%s)", async (language, pathLabel, sigChip, severity) => {
      await act(() => i18n.changeLanguage(language));
      await mount((c) => c.on("get_alerts", [detection(1, "eicar.com"), detection(2, "eicar.txt")]));
      const shown = rows().map((row) => within(row).getByTitle(`${folder}${row.dataset.alertId === "1" ? "eicar.com" : "eicar.txt"} ${severity}`).textContent);
      // The severity the chip beside the title shows is not said again after the path.
      expect(shown).toEqual([expect.stringMatching(/^\/home\/u\/.*….*eicar\.com$/), expect.stringMatching(/^\/home\/u\/.*….*eicar\.txt$/)]);
      expect(within(rows()[0]!).getByText(severity.slice(1, -1))).toBeInTheDocument();
      const chip = within(rows()[0]!).getByTitle(`${pathLabel.slice(0, -1)}: ${folder}eicar.com`);
      expect(chip.textContent).toMatch(new RegExp(`^${pathLabel}.*….*eicar\\.com$`));
      expect(within(rows()[0]!).getByText(sigChip)).toBeInTheDocument();
    });
  });

  it("draws each row by severity and kind with its metadata", async () => {
    const { user } = await mount((c) =>
      c.on("get_alerts", [
        alert(1, {
          kind: "browser_url_block",
          severity: "high",
          title: "Blocked evil.example",
          auto_action_taken: "blocked",
          metadata_json: '{"path":"/home/u/x","pid":77,"process_name":"firefox"}',
          acknowledged_at: null,
        }),
        alert(2, { kind: "ransomware", severity: "critical", metadata_json: "{broken" }),
        alert(3, { kind: "self_test_failed", severity: "info" }),
      ]),
    );
    const [blocked, ransomware, selfTest] = rows();
    expect(blocked!.querySelector("[data-bar]")).toHaveClass("bg-orange-500");
    expect(blocked!.querySelector('[data-icon="exclamation"]')).not.toBeNull();
    expect(within(blocked!).getByText("blocked")).toBeInTheDocument();
    expect(within(blocked!).getByTitle("PID: 77")).toHaveTextContent("PID: 77");
    expect(within(blocked!).getByTitle("process: firefox")).toBeInTheDocument();
    await user.click(within(blocked!).getByRole("button", { name: "Details" }));
    expect(blocked!.querySelector("pre")).toHaveTextContent('"pid": 77');
    expect(within(blocked!).getByRole("button", { name: "Hide" })).toBeInTheDocument();

    expect(ransomware!.querySelector("[data-bar]")).toHaveClass("bg-red-500");
    expect(ransomware!.querySelector('[data-icon="lock"]')).not.toBeNull();
    await user.click(within(ransomware!).getByRole("button", { name: "Details" }));
    expect(ransomware!.querySelector("pre")).toBeNull();
    expect(within(ransomware!).queryByRole("button", { name: "Acknowledge" })).toBeNull();

    expect(selfTest!.querySelector("[data-bar]")).toHaveClass("bg-cyan-400");
    expect(selfTest!.querySelector('[data-icon="cross"]')).not.toBeNull();
    expect(within(selfTest!).queryByRole("button", { name: "Details" })).toBeNull();
  });

  it("pages through 51 alerts", async () => {
    const { user } = await mount((c) => c.on("get_alerts", many(51)));
    expect(rows()).toHaveLength(50);
    expect(screen.getByText("Showing 1–50 of 51")).toBeInTheDocument();
    // Named apart from the sidebar, which is the window's "Pages".
    expect(screen.getByRole("navigation", { name: "Alert pages" })).toHaveTextContent("Page 1 / 2");
    expect(screen.getByRole("button", { name: "← Prev" })).toBeDisabled();
    await user.click(screen.getByRole("button", { name: "Next →" }));
    expect(rows()).toHaveLength(1);
    expect(screen.getByText("Showing 51–51 of 51")).toBeInTheDocument();
    expect(screen.getByText("Page 2 / 2")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Next →" })).toBeDisabled();
  });

  it("never strands the reader on an empty page when a reload shrinks the list", async () => {
    let list = many(60);
    const { user, channel } = await mount((c) => c.on("get_alerts", () => list));
    await user.click(screen.getByRole("button", { name: "Next →" }));
    expect(rows()).toHaveLength(10);
    list = many(20);
    await channel.emit("new-alert", null);
    expect(rows()).toHaveLength(20);
    expect(screen.queryByText("No alerts. You're in the clear.")).toBeNull();
  });

  it("loads only unread alerts under Unread and resets the page on a filter or search change", async () => {
    const { user, channel } = await mount((c) => c.on("get_alerts", (a: Record<string, unknown>) => (a.unackOnly ? many(3, { acknowledged_at: null }) : many(120))));
    await user.click(screen.getByRole("button", { name: "Next →" }));
    await user.type(screen.getByRole("searchbox", { name: "Search title or message…" }), "Alert 1");
    expect(screen.queryByText(/Page 2/)).toBeNull();
    await user.clear(screen.getByRole("searchbox"));
    await user.click(screen.getByRole("button", { name: "Unread" }));
    expect(channel.calls("get_alerts").at(-1)).toEqual({ limit: 500, offset: 0, unackOnly: true });
    await vi.waitFor(() => expect(rows()).toHaveLength(3));
    expect(screen.getByRole("button", { name: "Unread" })).toHaveAttribute("aria-pressed", "true");
  });

  it("drops an answer that arrives after a newer load began", async () => {
    const answers: ((v: Alert[]) => void)[] = [];
    const { user } = await mount((c) => c.on("get_alerts", () => new Promise((r) => answers.push(r))));
    await user.click(screen.getByRole("button", { name: "Critical" }));
    await act(async () => answers[1]!([alert(2, { severity: "Critical", title: "Newer" })]));
    await act(async () => answers[0]!([alert(1, { severity: "Critical", title: "Older" })]));
    expect(screen.getByText("Newer")).toBeInTheDocument();
    expect(screen.queryByText("Older")).toBeNull();
  });

  it("acknowledging the last unread alert clears the badge without loading the list again", async () => {
    let unread = 1;
    const { user, channel } = await mount((c) =>
      c
        .on("get_alerts", [alert(1, { acknowledged_at: null }), alert(2)])
        .on("unread_alerts_count", () => unread)
        .on("ack_alert", () => {
          unread = 0;
          return null;
        }),
    );
    expect(screen.getByText("1 unread")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Acknowledge" }));
    expect(channel.calls("ack_alert")).toEqual([{ id: 1 }]);
    await vi.waitFor(() => expect(screen.queryByText("1 unread")).toBeNull());
    expect(screen.getByRole("button", { name: "Mark all read" })).toBeDisabled();
    expect(screen.queryByRole("button", { name: "Acknowledge" })).toBeNull();
    expect(channel.calls("get_alerts")).toHaveLength(1);
  });

  it("marks every loaded alert read at once", async () => {
    const { user, channel } = await mount((c) =>
      c.on("get_alerts", many(3, { acknowledged_at: null })).on("unread_alerts_count", 3).on("ack_all_alerts", 3),
    );
    await user.click(screen.getByRole("button", { name: "Mark all read" }));
    expect(channel.calls("ack_all_alerts")).toEqual([{}]);
    await vi.waitFor(() => expect(screen.queryByRole("button", { name: "Acknowledge" })).toBeNull());
  });

  it.each([
    ["Acknowledge", "ack_alert"],
    ["Mark all read", "ack_all_alerts"],
  ])("shows a refused %s in the error box", async (button, cmd) => {
    const { user } = await mount((c) => c.on("get_alerts", [alert(1, { acknowledged_at: null })]).on("unread_alerts_count", 1).fail(cmd, "alerts DB not initialised"));
    await user.click(screen.getByRole("button", { name: button }));
    expect(await screen.findByRole("alert")).toHaveTextContent("alerts DB not initialised");
    expect(screen.getByText("1 unread")).toBeInTheDocument();
  });

  it("shows a new alert after the reload it triggers, keeping the list, the expanded rows and the scroll", async () => {
    let list = [alert(2, { metadata_json: '{"path":"/x"}' })];
    const { user, channel } = await mount((c) => c.on("get_alerts", () => list));
    await user.click(screen.getByRole("button", { name: "Details" }));
    const before = screen.getByRole("list");
    let answer: () => void = () => undefined;
    channel.on("get_alerts", () => new Promise<Alert[]>((r) => (answer = () => r(list))));
    list = [alert(1, { title: "Fresh one", acknowledged_at: null }), ...list];
    await channel.emit("new-alert", {});
    expect(screen.queryByText("Loading alerts…")).toBeNull();
    expect(screen.getByRole("list")).toBe(before);
    await act(async () => answer());
    expect(screen.getByText("Fresh one")).toBeInTheDocument();
    expect(screen.getByRole("list")).toBe(before);
    expect(screen.getByRole("button", { name: "Hide" })).toBeInTheDocument();
  });

  it("stops following new alerts when it goes away", async () => {
    const { channel, unmount } = await mount((c) => c.on("get_alerts", []));
    expect(channel.listenerCount("new-alert")).toBe(1);
    unmount();
    expect(channel.listenerCount("new-alert")).toBe(0);
  });
});

describe("alerts page in Spanish", () => {
  const scanAlert = alert(1, {
    severity: "Test",
    title: "Scan complete — 1 threat found",
    message: "Scanned 1222 files in 110ms. EICAR-Test-File (Test) — /tmp/eicar.com",
    metadata_json: JSON.stringify({
      scan_path: "/tmp",
      files_scanned: 1222,
      duration_ms: 110,
      threats: [{ path: "/tmp/eicar.com", signature_name: "EICAR-Test-File", severity: "Test", hash: "h", match_type: "hash", description: "" }],
    }),
    auto_action_taken: "logged",
  });

  it("builds each alert's texts from its kind and metadata, and finds them by the words it shows", async () => {
    await act(() => i18n.changeLanguage("es"));
    const { user } = await mount((c) => c.on("get_alerts", [scanAlert]));
    const row = rows()[0]!;
    expect(row).toHaveTextContent("Análisis completado: 1 amenaza encontrada");
    expect(row).toHaveTextContent("Se analizaron 1.222 archivos en 110 ms. EICAR-Test-File (Prueba) — /tmp/eicar.com");
    expect(row).toHaveTextContent("registrado");
    expect(row).not.toHaveTextContent(/Scan complete|Scanned|logged|\(Test\)/);
    await user.type(screen.getByRole("searchbox"), "análisis completado");
    expect(rows()).toHaveLength(1);
  });
});
