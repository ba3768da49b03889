import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";

import type { ScanRecord } from "../../api";
import i18n from "../../i18n";
import type { ScanPageProps } from "../../lib/pageProps";
import { ScanProgressCard } from "../../components/ScanProgressCard";
import { mockChannel, type MockChannel } from "../../test/channel";
import { lightContrastOf } from "../../test/contrast";
import { hitFixture, progressFixture, resultFixture } from "../../test/fixtures";
import { duration, etaMs, minutesSeconds, parseThreats, percent, tailOfPath } from "./format";
import { ScanPage } from "./ScanPage";
import { throttleLatest } from "../../lib/throttle";

const NOW = Date.now();

function row(overrides: Partial<ScanRecord> = {}): ScanRecord {
  return {
    id: 41,
    started_at: NOW - 200_000,
    finished_at: NOW - 125_000,
    root_path: "/home/u/Downloads",
    files_scanned: 12_345,
    threats_found: 1,
    duration_ms: 61_000,
    threats_json: JSON.stringify([{ signature_name: "EICAR-Test-File", severity: "High", path: "/home/u/Downloads/eicar.com", hash: "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f" }]),
    ...overrides,
  };
}

async function mount(arrange: (c: MockChannel) => MockChannel, props: Partial<Omit<ScanPageProps, "onStart">> = {}) {
  const channel = arrange(mockChannel());
  const user = userEvent.setup();
  const all = { scanning: false, onStart: vi.fn<(path: string) => void>(), refreshNonce: 0, onSystemScan: vi.fn(), ...props };
  const view = render(<ScanPage {...all} />);
  await act(async () => undefined);
  return { channel, user, props: all, ...view };
}

describe("scan figures", () => {
  it.each([
    [999, "999 ms"],
    [0, "0 ms"],
    [1_000, "1.0 s"],
    [73_400, "1 min 13 s"],
    [2_450, "2.5 s"],
    [59_999, "1 min 0 s"],
    [61_000, "1 min 1 s"],
    [7_200_000, "2 h 0 min"],
  ])("a duration of %i ms reads %s", (ms, text) => {
    expect(duration(ms)).toBe(text);
  });

  it.each([
    [0, "00:00"],
    [-5_000, "00:00"],
    [65_400, "01:05"],
    [6_000_000, "100:00"],
  ])("%i ms on the card's clock read %s", (ms, text) => {
    expect(minutesSeconds(ms)).toBe(text);
  });

  it.each([
    [1_234, 10_000, 12],
    [0, 0, 0],
    [5, 0, 0],
    [12, 10, 100],
    [995, 1_000, 100],
  ])("%i of %i files is %i %%", (done, total, p) => {
    expect(percent(done, total)).toBe(p);
  });

  it.each([
    [25, 100, 10_000, 30_000],
    [0, 100, 10_000, null],
    [100, 100, 10_000, null],
    // Not measured yet: seconds into a scan of 170,350 files, or too few of them done.
    [146, 170_350, 3_000, null],
    [9, 100, 60_000, null],
    [10, 100, 4_999, null],
    [10, 100, 5_000, 45_000],
  ])("estimates the time left of %i of %i files after %i ms as %s", (done, total, ms, eta) => {
    expect(etaMs(done, total, ms)).toBe(eta);
  });

  it("keeps the last 57 characters of a path longer than 60", () => {
    const long = `/${"x".repeat(60)}`;
    expect(tailOfPath(long)).toBe(`...${long.slice(-57)}`);
    expect(tailOfPath(long.slice(1))).toBe(long.slice(1));
  });

  it.each(["not json", "{}", "null", "[1, null]"])("a stored threat list %j holds no threats", (json) => {
    expect(parseThreats(json)).toEqual([]);
  });
});

describe("progress throttle", () => {
  it("passes the first value at once, at most one per interval after, and always the last", () => {
    vi.useFakeTimers();
    const seen: number[] = [];
    const gate = throttleLatest((n: number) => seen.push(n), 250);
    for (let i = 1; i <= 2_000; i++) {
      gate.push(i);
      vi.advanceTimersByTime(0.5);
    }
    vi.advanceTimersByTime(250);
    expect(seen[0]).toBe(1);
    expect(seen.at(-1)).toBe(2_000);
    expect(seen.length).toBeLessThanOrEqual(6);
  });

  it("drops a waiting value when cancelled", () => {
    vi.useFakeTimers();
    const seen: number[] = [];
    const gate = throttleLatest((n: number) => seen.push(n), 250);
    gate.push(1);
    gate.push(2);
    gate.cancel();
    vi.advanceTimersByTime(1_000);
    expect(seen).toEqual([1]);
  });
});

describe("progress card", () => {
  it.each([
    [{ files_scanned: 1_234, total_files: 10_000, elapsed_ms: 12_340, current_path: "/home/u/a.txt" }, "Scanned 1,234 of 10,000 files", "12% of the files", "01:27"],
    // The first files of a large scan: no estimate yet rather than one of hundreds of minutes.
    [{ files_scanned: 146, total_files: 170_350, elapsed_ms: 4_900, current_path: "/home/u/b" }, "Scanned 146 of 170,350 files", "0% of the files", "—"],
    // Largest first: at 73 s the 40 files done hold 80 % of the bytes, so 18 s are left, not 10 minutes.
    [
      { files_scanned: 40, total_files: 400, elapsed_ms: 73_000, current_path: "/home/u/big.iso", bytes_scanned: 800_000_000, total_bytes: 1_000_000_000 },
      // The share is of the bytes read, and says so beside the count of files.
      "Scanned 40 of 400 files",
      "80% of the data",
      "00:18",
    ],
    [{ files_scanned: 0, total_files: 400, elapsed_ms: 900, current_path: "", bytes_scanned: 0, total_bytes: 1_000 }, "Scanned 0 of 400 files", "0% of the data", "—"],
    // Still listing: what was found so far, no share of anything.
    [{ files_scanned: 0, total_files: 0, elapsed_ms: 900, current_path: "" }, "Listing files…", null, "—"],
    [{ files_scanned: 0, total_files: 41_250, elapsed_ms: 9_000, current_path: "", bytes_scanned: 0, total_bytes: 0 }, "Listing files… 41,250 found so far", null, "—"],
  ])("shows %j", (progress, line, p, eta) => {
    render(<ScanProgressCard progress={progressFixture(progress)} onCancel={() => undefined} />);
    const card = screen.getByRole("status", { name: "Scan progress" });
    expect(card).toHaveTextContent(line);
    if (p === null) expect(within(card).queryByTestId("scan-percent")).toBeNull();
    else expect(within(card).getByTestId("scan-percent")).toHaveTextContent(p);
    expect(card).toHaveTextContent(`ETA${eta}`);
    // Listed, and the first (largest) files not done yet: the listing is over, the reading begun.
    if (progress.current_path === "" && p !== null) expect(card).toHaveTextContent("Reading the largest files first…");
    expect(within(card).getByRole("button", { name: "Cancel" })).toBeEnabled();
  });

  // One large file can keep the events apart: the clock ticks every second on its own, and each
  // event sets it again to the engine's figure.
  it("ticks its clock every second between events and names the file and the bytes read", () => {
    vi.useFakeTimers();
    try {
      const big = { current_path: "/home/u/Videos/film.mkv", files_scanned: 0, total_files: 99, bytes_scanned: 104_857_600, total_bytes: 314_572_800 };
      const { rerender } = render(<ScanProgressCard progress={progressFixture({ ...big, elapsed_ms: 0 })} onCancel={() => undefined} />);
      const clock = () => screen.getByTestId("scan-elapsed");
      expect(clock()).toHaveTextContent("00:00");
      act(() => vi.advanceTimersByTime(3_000));
      expect(clock()).toHaveTextContent("00:03");
      const card = screen.getByRole("status", { name: "Scan progress" });
      expect(card).toHaveTextContent("Reading/home/u/Videos/film.mkv");
      expect(within(card).getByTestId("scan-bytes")).toHaveTextContent("100.0 MB of 300.0 MB");
      rerender(<ScanProgressCard progress={progressFixture({ ...big, bytes_scanned: 209_715_200, elapsed_ms: 10_000 })} onCancel={() => undefined} />);
      expect(clock()).toHaveTextContent("00:10");
      expect(within(card).getByTestId("scan-bytes")).toHaveTextContent("200.0 MB of 300.0 MB");
      act(() => vi.advanceTimersByTime(2_000));
      expect(clock()).toHaveTextContent("00:12");
    } finally {
      vi.useRealTimers();
    }
  });

  it("marks threats red, hands the cancel to the frame, says Cancelling… and tells a refusal", async () => {
    const onCancel = vi.fn();
    const { rerender } = render(<ScanProgressCard progress={progressFixture({ threats_so_far: 2 })} onCancel={onCancel} />);
    expect(screen.getByText("2")).toHaveClass("text-red-400");
    await userEvent.setup().click(screen.getByRole("button", { name: "Cancel" }));
    expect(onCancel).toHaveBeenCalledOnce();
    rerender(<ScanProgressCard progress={progressFixture()} cancelling onCancel={onCancel} />);
    expect(screen.getByRole("button", { name: "Cancelling…" })).toBeDisabled();
    rerender(<ScanProgressCard progress={progressFixture()} cancelError="no scan running" onCancel={onCancel} />);
    expect(screen.getByRole("alert")).toHaveTextContent("Could not cancel: no scan running");
    expect(screen.getByRole("button", { name: "Cancel" })).toBeEnabled();
  });
});

describe("scan page", () => {
  it("says so when there are no scans yet", async () => {
    const { channel, user } = await mount((c) => c.on("get_scan_history", []));
    expect(channel.calls("get_scan_history")).toEqual([{ limit: 20, origin: "scan" }]);
    expect(screen.getByText("No scans yet. Tick the box above to list real-time detections.")).toBeInTheDocument();
    await user.click(screen.getByRole("checkbox", { name: "Show real-time detections" }));
    await vi.waitFor(() => expect(channel.calls("get_scan_history")).toEqual([{ limit: 20, origin: "scan" }, { limit: 20 }]));
    expect(screen.getByText("No scans yet.")).toBeInTheDocument();
  });

  it("lists the scans someone started by default, and real-time rows marked as such on request", async () => {
    const realtime = row({ id: 77, root_path: "/home/u/Downloads", files_scanned: 1, threats_found: 1, origin: "realtime" });
    const { user } = await mount((c) => c.on("get_scan_history", (args: { origin?: string }) => (args.origin === "scan" ? [row()] : [realtime, row()])));
    expect(screen.getAllByRole("row")).toHaveLength(2);
    expect(screen.queryByText("Real-time")).toBeNull();
    await user.click(screen.getByRole("checkbox", { name: "Show real-time detections" }));
    await vi.waitFor(() => expect(screen.getAllByRole("row")).toHaveLength(3));
    const [first, second] = screen.getAllByRole("row").slice(1);
    expect(within(first!).getByText("Real-time")).toBeInTheDocument();
    expect(within(second!).queryByText("Real-time")).toBeNull();
    // Its dialog names it for what it is, no folder scan.
    await user.click(first!);
    expect(within(screen.getByRole("dialog")).getByRole("heading")).toHaveTextContent(/^Real-time detection · /);
  });

  it("lists stored scans and shows a stored scan's threats", async () => {
    const { user } = await mount((c) => c.on("get_scan_history", [row(), row({ id: 42, threats_found: 0, threats_json: "garbage", files_scanned: 0 })]));
    const [first] = screen.getAllByRole("row").slice(1);
    expect(first).toHaveTextContent("2 min ago");
    expect(first).toHaveTextContent("12,345");
    expect(first).toHaveTextContent("1 min 1 s");
    expect(within(first!).getByText("1")).toHaveClass("text-red-400");
    await user.click(within(first!).getByText("/home/u/Downloads"));
    const dialog = screen.getByRole("dialog");
    expect(dialog).toHaveTextContent("Folder scan · 2 min ago · 1 min 1 s");
    expect(within(dialog).getByText("EICAR-Test-File")).toHaveClass("text-red-400");
    expect(within(dialog).getByText("275a021bbfb6489e…")).toBeInTheDocument();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    await user.click(screen.getAllByRole("row")[2]!);
    expect(screen.getByRole("dialog")).toHaveTextContent("No threats found in this scan.");
  });

  it.each([
    [NOW - 61_000, "hace 1 min"],
    [NOW - 125_000, "hace 2 min"],
  ])("in Spanish, gives a stored scan's age in minutes in the right number", async (finished, age) => {
    await i18n.changeLanguage("es");
    await mount((c) => c.on("get_scan_history", [row({ finished_at: finished })]));
    expect(within(screen.getAllByRole("row")[1]!).getByRole("button", { name: age })).toBeInTheDocument();
  });

  it("names a stored threat's severity in the window's language", async () => {
    await i18n.changeLanguage("es");
    const { user } = await mount((c) => c.on("get_scan_history", [row()]));
    await user.click(within(screen.getAllByRole("row")[1]!).getByText("/home/u/Downloads"));
    const threat = within(screen.getByRole("dialog")).getByText("EICAR-Test-File").parentElement!;
    expect(threat).toHaveTextContent("EICAR-Test-FileAlta");
  });

  it("opens a stored scan's threats from the keyboard and gives focus back to its row", async () => {
    const { user } = await mount((c) => c.on("get_scan_history", [row()]));
    const opener = within(screen.getAllByRole("row")[1]!).getByRole("button", { name: "2 min ago" });
    opener.focus();
    await user.keyboard("{Enter}");
    expect(screen.getByRole("dialog")).toHaveTextContent("EICAR-Test-File");
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(opener).toHaveFocus();
  });

  it("closes the stored scan's dialog by a click outside, not inside", async () => {
    const { user } = await mount((c) => c.on("get_scan_history", [row()]));
    await user.click(screen.getAllByRole("row")[1]!);
    await user.click(within(screen.getByRole("dialog")).getByText("EICAR-Test-File"));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    await user.click(screen.getByRole("dialog").parentElement!);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("shows a history failure above the rows it keeps, and loads again after each finished scan", async () => {
    let fail = false;
    const { channel, rerender, props } = await mount((c) =>
      c.on("get_scan_history", () => {
        if (fail) throw "history DB not initialised";
        return [row()];
      }),
    );
    fail = true;
    rerender(<ScanPage {...props} refreshNonce={1} />);
    await act(async () => undefined);
    expect(channel.calls("get_scan_history")).toHaveLength(2);
    expect(screen.getByText("history DB not initialised")).toHaveClass("text-red-400");
    expect(screen.getAllByRole("row")).toHaveLength(2);
  });

  it("starts each scope and picks a folder for the custom one", async () => {
    const { user, channel, props } = await mount((c) => c.on("get_scan_history", []).on("plugin:dialog|open", "/home/u/picked"));
    await user.click(screen.getByRole("button", { name: /Quick scan/ }));
    await user.click(screen.getByRole("button", { name: /Full scan/ }));
    await user.click(screen.getByRole("button", { name: /Smart scan/ }));
    await user.click(screen.getByRole("button", { name: /Custom folder/ }));
    await user.click(screen.getByRole("button", { name: /System scan/ }));
    await vi.waitFor(() => expect(props.onStart).toHaveBeenCalledTimes(4));
    expect(props.onStart.mock.calls.map((c) => c[0])).toEqual(["quick", "full", "smart", "/home/u/picked"]);
    expect(channel.calls("plugin:dialog|open")).toEqual([{ options: { directory: true, multiple: false } }]);
    expect(props.onSystemScan).toHaveBeenCalledOnce();
  });

  it.each(["en", "es"])("in %s, the scope cards guess no figure the program does not measure", async (language) => {
    await i18n.changeLanguage(language);
    await mount((c) => c.on("get_scan_history", []));
    expect(screen.getByRole("button", { name: language === "en" ? /Quick scan/ : /Análisis rápido/ })).toBeInTheDocument();
    expect(document.body).not.toHaveTextContent(/thousands of files|miles de archivos|10x|10 veces/i);
  });

  it("starts nothing when the folder dialog is cancelled, and only the system scan while scanning", async () => {
    const { user, props } = await mount((c) => c.on("get_scan_history", []).on("plugin:dialog|open", null), { scanning: true });
    for (const name of [/Quick scan/, /Full scan/, /Smart scan/, /Custom folder/]) {
      expect(screen.getByRole("button", { name })).toBeDisabled();
    }
    expect(screen.getByRole("button", { name: /System scan/ })).toBeEnabled();
    await user.click(screen.getByRole("button", { name: /System scan/ }));
    expect(props.onSystemScan).toHaveBeenCalledOnce();
    expect(props.onStart).not.toHaveBeenCalled();
  });
});

describe("the scan started here", () => {
  it("shows its progress above the history, with the frame's cancel", async () => {
    const onCancel = vi.fn();
    const { user } = await mount((c) => c.on("get_scan_history", [row()]), { scanning: true, progress: progressFixture(), onCancel });
    const card = screen.getByRole("status", { name: "Scan progress" });
    const history = screen.getByRole("heading", { name: "Recent scans" });
    // Before the table in the page's order, so it is in view without scrolling past the rows.
    expect(card.compareDocumentPosition(history) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    await user.click(within(card).getByRole("button", { name: "Cancel" }));
    expect(onCancel).toHaveBeenCalledOnce();
  });

  it("shows its result with the threat's actions, and quarantines from here", async () => {
    const eicar = hitFixture();
    const { user, channel } = await mount((c) => c.on("get_scan_history", []).on("quarantine_threat", 3).on("check_file_reputation", () => new Promise(() => undefined)), {
      result: resultFixture({ threats: [eicar], files_scanned: 3 }),
    });
    const box = screen.getByRole("region", { name: "Scan result" });
    expect(box).toHaveTextContent("1 threat detected");
    await user.click(within(box).getByRole("button", { name: /EICAR-Test-File/ }));
    await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Quarantine" }));
    await vi.waitFor(() =>
      expect(channel.calls("quarantine_threat")).toEqual([
        { path: eicar.path, signatureName: eicar.signature_name, severity: eicar.severity, fileHash: eicar.hash },
      ]),
    );
    // The result still lists what the scan found, and says which one is dealt with.
    await vi.waitFor(() => expect(within(box).getByRole("button", { name: /EICAR-Test-File/ })).toHaveTextContent(/^EICAR-Test-FileQuarantined/));
    expect(box).toHaveTextContent("1 threat detected");
  });

  it("on a later visit, marks the result's threats the quarantine holds and offers them no quarantine", async () => {
    const moved = hitFixture({ path: "/home/u/moved.exe", signature_name: "Moved" });
    const left = hitFixture({ path: "/home/u/left.exe", signature_name: "Left" });
    const entry = (path: string, status: string) => ({ id: 1, original_path: path, signature_name: "X", severity: "High", file_hash: "", quarantined_at: 1, encrypted_path: "/q/1", original_size: 1, status });
    const { user } = await mount(
      (c) => c.on("get_scan_history", []).on("list_quarantined", [entry(moved.path, "quarantined"), entry(left.path, "restored")]),
      { result: resultFixture({ threats: [moved, left] }) },
    );
    await vi.waitFor(() => expect(screen.getByRole("button", { name: /Moved/ })).toHaveTextContent(/^MovedQuarantined/));
    expect(screen.getByRole("button", { name: /Left/ })).not.toHaveTextContent("Quarantined");
    await user.click(screen.getByRole("button", { name: /Moved/ }));
    expect(within(screen.getByRole("dialog")).queryByRole("button", { name: "Quarantine" })).toBeNull();
  });

  it("keeps a long threat path's file name in sight, with the whole path on hover", async () => {
    const path = "/home/u/Desktop/customer-archive-2026/final-versions/for-accounting/invoice-2026-final-version.pdf.exe";
    await mount((c) => c.on("get_scan_history", []), { result: resultFixture({ threats: [hitFixture({ path })] }) });
    const shown = within(screen.getByRole("region", { name: "Scan result" })).getByTitle(path);
    expect(shown.textContent).toContain("…");
    expect(shown.textContent).toMatch(/invoice-2026-final-version\.pdf\.exe$/);
  });

  it.each([
    ["a cancelled scan", { cancelled: true }, "Cancelled after 100 files in 2.5 s: this scan did not finish."],
    ["a scan with unreadable files", { files_unreadable: 2 }, "2 files could not be read"],
    ["a scan with a folder it could not list", { folders_unreadable: 1 }, "1 folder could not be read"],
    ["a scan that left a file out for its size", { files_too_large: 1 }, "1 file over 250 MiB was left out"],
  ])("never shows %s as a clean complete one", async (_, fields, text) => {
    await mount((c) => c.on("get_scan_history", []), { result: resultFixture(fields) });
    const box = screen.getByRole("region", { name: "Scan result" });
    expect(box).toHaveTextContent(text);
    expect(box).toHaveTextContent("No threats in the files that were read, but this was not a complete scan.");
    expect(box).not.toHaveTextContent("No threats found.");
  });

  it("says when the scan could not be recorded, and nothing when it was", async () => {
    const { rerender, props } = await mount((c) => c.on("get_scan_history", []), { result: resultFixture({ record_error: "database or disk is full" }) });
    expect(screen.getByRole("alert")).toHaveTextContent("This scan could not be recorded: database or disk is full");
    rerender(<ScanPage {...props} result={resultFixture({ record_error: null })} />);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("region", { name: "Scan result" })).toHaveTextContent("No threats found.");
  });

  it.each([
    ["cancelled", { cancelled: true }, "Cancelled", "This scan was cancelled before it finished"],
    ["with unreadable files", { files_unreadable: 2 }, "2 files unreadable", "2 files could not be read"],
    ["with unreadable folders", { folders_unreadable: 2 }, "2 folders unreadable", "2 folders could not be read"],
    ["that left files out for their size", { files_too_large: 3 }, "3 too large", "3 files over 250 MiB were left out"],
  ])("marks a stored scan %s in its row and its dialog, never as clean", async (_, fields, mark, detail) => {
    const { user } = await mount((c) => c.on("get_scan_history", [row({ ...fields, threats_found: 0, threats_json: "[]" }), row({ id: 40 })]));
    const [partial, complete] = screen.getAllByRole("row").slice(1);
    expect(partial).toHaveTextContent(mark);
    expect(complete).not.toHaveTextContent(mark);
    await user.click(within(partial!).getByText("/home/u/Downloads"));
    const dialog = screen.getByRole("dialog");
    expect(dialog).toHaveTextContent(detail);
    expect(dialog).toHaveTextContent("No threats in the files that were read, but this was not a complete scan.");
    expect(dialog).not.toHaveTextContent("No threats found in this scan.");
  });
});

// Files and folders that could not be read are told apart, each with its own count, wherever a
// scan's unreadable part is shown; a count of 0 says nothing.
describe("unreadable files and folders", () => {
  it.each([
    ["en", { files_unreadable: 1 }, ["1 file could not be read"], ["1 file unreadable"], [/folders? could not/, /folders? unreadable/]],
    ["en", { folders_unreadable: 1 }, ["1 folder could not be read"], ["1 folder unreadable"], [/files? could not/, /files? unreadable/]],
    [
      "en",
      { files_unreadable: 3, folders_unreadable: 2 },
      ["3 files could not be read", "2 folders could not be read"],
      ["3 files unreadable", "2 folders unreadable"],
      null,
    ],
    ["es", { files_too_large: 1 }, ["Se omitió 1 archivo de más de 250 MiB"], ["1 demasiado grande"], [/No se pudo leer/, /demasiado grandes/]],
    ["es", { folders_unreadable: 1 }, ["No se pudo leer 1 carpeta"], ["1 carpeta sin leer"], [/leer \d+ archivos?/, /archivos? sin leer/]],
    [
      "es",
      { files_unreadable: 1, folders_unreadable: 4 },
      ["No se pudo leer 1 archivo", "No se pudieron leer 4 carpetas"],
      ["1 archivo sin leer", "4 carpetas sin leer"],
      null,
    ],
  ] as const)("%s %j: the result, the history row and its dialog", async (language, counts, sentences, marks, never) => {
    await act(() => i18n.changeLanguage(language));
    const { user } = await mount((c) => c.on("get_scan_history", [row({ ...counts, threats_found: 0, threats_json: "[]" })]), {
      result: resultFixture(counts),
    });
    const box = screen.getByRole("region", { name: language === "en" ? "Scan result" : "Resultado del análisis" });
    const stored = screen.getAllByRole("row")[1]!;
    await user.click(within(stored).getAllByRole("button")[0]!);
    const dialog = screen.getByRole("dialog");
    for (const sentence of sentences) {
      expect(box).toHaveTextContent(sentence);
      expect(dialog).toHaveTextContent(sentence);
    }
    for (const mark of marks) expect(stored).toHaveTextContent(mark);
    if (never !== null) {
      const [sentence, mark] = never;
      expect(box).not.toHaveTextContent(sentence);
      expect(dialog).not.toHaveTextContent(sentence);
      expect(stored).not.toHaveTextContent(mark);
    }
  });
});

// The files a scan left out are named with their size and why, in its result and in its stored
// row's dialog; a list shorter than the counts says how many more there were, and a row stored
// before the files were kept says they are not listed.
describe("the files a scan left out", () => {
  const listed = [
    { path: "/home/u/Videos/film.mkv", size: 314_572_800, reason: "too_large" },
    { path: "/home/u/secret.txt", size: null, reason: "unreadable" },
    { path: "/home/u/big.zip", size: 2048, reason: "not_fully_scanned" },
  ];
  it.each([
    ["en", { files_too_large: 1, files_unreadable: 1, files_not_fully_scanned: 1, files_left_out: listed }, ["3 files were left out", "/home/u/Videos/film.mkv", "300.0 MB · over 250 MiB, not scanned", "size not known · could not be read", "2.0 KB · scanned only in part"], "more not listed"],
    ["en", { files_too_large: 5, files_left_out: listed.slice(0, 1) }, ["5 files were left out", "film.mkv", "4 more not listed"], null],
    ["en", { files_unreadable: 2 }, ["2 files were left out", "Which files they were is not listed for this scan."], "more not listed"],
    ["es", { files_too_large: 1, files_unreadable: 1, files_left_out: listed.slice(0, 2) }, ["Se omitieron 2 archivos", "300,0 MB · más de 250 MiB, sin analizar", "tamaño desconocido · no se pudo leer"], "sin listar"],
  ] as const)("%s %j", async (language, fields, texts, absent) => {
    await act(() => i18n.changeLanguage(language));
    const { user } = await mount((c) => c.on("get_scan_history", [row({ ...fields, threats_found: 0, threats_json: "[]" })]), {
      result: resultFixture(fields),
    });
    const name = language === "en" ? "Files left out" : "Archivos omitidos";
    const inResult = within(screen.getByRole("region", { name: language === "en" ? "Scan result" : "Resultado del análisis" })).getByRole("region", { name });
    await user.click(within(screen.getAllByRole("row")[1]!).getAllByRole("button")[0]!);
    const inDialog = within(screen.getByRole("dialog")).getByRole("region", { name });
    for (const box of [inResult, inDialog]) {
      for (const text of texts) expect(box).toHaveTextContent(text);
      if (absent !== null) expect(box).not.toHaveTextContent(absent);
    }
  });

  it("names nothing for a scan that left nothing out", async () => {
    await mount((c) => c.on("get_scan_history", [row()]), { result: resultFixture({ files_left_out: [] }) });
    expect(screen.queryByRole("region", { name: "Files left out" })).toBeNull();
  });
});

describe("the stored scan's dialog", () => {
  it.each([
    ["/", "en", "Full scan · 2 min ago · 1 min 1 s"],
    ["Smart scan: /home/u/Downloads, /home/u/Desktop", "en", "Smart scan · 2 min ago · 1 min 1 s"],
    ["/home/u/Downloads, /home/u/Desktop, /home/u/Documents", "en", "Quick scan · 2 min ago · 1 min 1 s"],
    ["/home/u/Projects, old", "en", "Folder scan · 2 min ago · 1 min 1 s"],
    ["/", "es", "Análisis completo · hace 2 min · 1 min 1 s"],
  ])("names the scan of %j in its title (%s)", async (root, language, title) => {
    await act(() => i18n.changeLanguage(language));
    const { user } = await mount((c) => c.on("get_scan_history", [row({ root_path: root })]));
    await user.click(within(screen.getAllByRole("row")[1]!).getAllByRole("button")[0]!);
    expect(screen.getByRole("heading", { name: title })).toBeInTheDocument();
  });
});

describe("one scan's duration", () => {
  it.each([
    ["en", "Scanned 12,345 files in 1 min 13 s"],
    ["es", "Se analizaron 12.345 archivos en 1 min 13 s"],
  ])("reads the same in the result, the history row and its dialog (%s)", async (language, sentence) => {
    await act(() => i18n.changeLanguage(language));
    const { user } = await mount((c) => c.on("get_scan_history", [row({ duration_ms: 73_400 })]), {
      result: resultFixture({ files_scanned: 12_345, duration_ms: 73_400, threats: [] }),
    });
    expect(screen.getByText(sentence)).toBeInTheDocument();
    const stored = screen.getAllByRole("row")[1]!;
    expect(within(stored).getByText("1 min 13 s")).toBeInTheDocument();
    await user.click(within(stored).getByText("/home/u/Downloads"));
    expect(screen.getByRole("dialog")).toHaveTextContent("1 min 13 s");
  });
});

describe("history marks", () => {
  it.each([
    ["en", ["Cancelled", "2 files unreadable", "1 folder unreadable", "5 too large"]],
    ["es", ["Cancelado", "2 archivos sin leer", "1 carpeta sin leer", "5 demasiado grandes"]],
  ])("read at 4.5:1 in the light theme (%s)", async (language, texts) => {
    await act(() => i18n.changeLanguage(language));
    await mount((c) =>
      c.on("get_scan_history", [row({ cancelled: true, files_unreadable: 2, folders_unreadable: 1, files_too_large: 5 })]),
    );
    const cells = within(screen.getAllByRole("row")[1]!);
    // 10 px text: AA asks 4.5:1.
    for (const text of texts) expect(lightContrastOf(cells.getByText(text)), text).toBeGreaterThanOrEqual(4.5);
  });
});

describe("report buttons", () => {
  const rowWith = (c: MockChannel) => c.on("get_scan_history", [row()]);

  it("opens the report without opening the row's dialog", async () => {
    const { user, channel } = await mount((c) => rowWith(c).on("open_report_in_window", null));
    await user.click(screen.getByRole("button", { name: "View report" }));
    expect(channel.calls("open_report_in_window")).toEqual([{ scanId: 41 }]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("saves to the chosen path and invokes nothing when the save dialog is cancelled", async () => {
    let answer: string | null = null;
    const { user, channel } = await mount((c) => rowWith(c).on("plugin:dialog|save", () => answer).on("save_report_to_file", null));
    await user.click(screen.getByRole("button", { name: "Save report" }));
    expect(channel.calls("plugin:dialog|save")).toEqual([
      { options: { defaultPath: "korvanel-scan-41.html", filters: [{ name: "HTML report", extensions: ["html"] }] } },
    ]);
    expect(channel.calls("save_report_to_file")).toEqual([]);
    answer = "/tmp/out/report.html";
    await user.click(screen.getByRole("button", { name: "Save report" }));
    await vi.waitFor(() => expect(channel.calls("save_report_to_file")).toEqual([{ scanId: 41, path: "/tmp/out/report.html" }]));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["View report", "open_report_in_window", "report window could not be opened"],
    ["Save report", "save_report_to_file", "report must be saved as .html, .htm, .pdf, or .txt"],
  ])("writes a failure of %s beside the buttons until the next click", async (button, cmd, text) => {
    const { user, channel } = await mount((c) => rowWith(c).on("plugin:dialog|save", "/tmp/x.exe").fail(cmd, text));
    await user.click(screen.getByRole("button", { name: button }));
    const error = await screen.findByRole("alert");
    expect(error).toHaveTextContent(text);
    expect(error.parentElement).toHaveAttribute("title", text);
    channel.on(cmd, null);
    await user.click(screen.getByRole("button", { name: button }));
    await vi.waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });

  it("disables both buttons while one runs", async () => {
    let finish: (v: unknown) => void = () => undefined;
    const { user } = await mount((c) => rowWith(c).on("open_report_in_window", () => new Promise((r) => (finish = r))));
    await user.click(screen.getByRole("button", { name: "View report" }));
    expect(screen.getByRole("button", { name: "Save report" })).toBeDisabled();
    await act(async () => finish(null));
    expect(screen.getByRole("button", { name: "Save report" })).toBeEnabled();
  });
});
