import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";

import i18n from "../../i18n";
import { mockChannel, type MockChannel } from "../../test/channel";
import { settingsFixture } from "../../test/fixtures";
import { setSystemDark } from "../../test/setup";
import { CACHE_POLL_MS } from "./ScanCacheSection";
import { RESET_SETTINGS, SettingsPage } from "./SettingsPage";
import { shortDigest } from "./SignatureDbSection";

const META = {
  total_signatures: 1_234_567,
  last_updated_unix: 1_760_000_000,
  installed_sha256: "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
  source_url: "https://bazaar.abuse.ch/export/",
};

function channelFor(settings = settingsFixture()) {
  return mockChannel()
    .on("get_settings", settings)
    .on("save_settings", null)
    .on("realtime_status", { enabled: true, folders_watched: ["/home/u/Downloads"], events_processed: 1200, threats_blocked: 3 })
    .on("start_realtime_protection", null)
    .on("stop_realtime_protection", null)
    .on("get_autostart", false)
    .on("set_autostart", null)
    .on("get_scan_cache_stats", { entries: 5000, threats: 2 })
    .on("clear_scan_cache", null)
    .on("get_signature_meta", META)
    .on("get_signature_status", { entry_count: 1_234_567, load_error: null })
    .on("plugin:dialog|open", null);
}

async function renderPage(channel: MockChannel = channelFor()) {
  const user = userEvent.setup({ delay: null, advanceTimers: vi.advanceTimersByTime.bind(vi) });
  render(<SettingsPage />);
  await screen.findByRole("heading", { name: "Settings" });
  await screen.findByText(/Events processed/);
  return { channel, user };
}

const sw = (name: string) => screen.getByRole("button", { name });
const saves = (channel: MockChannel) => channel.calls("save_settings").map((c) => c.s);

describe("settings page", () => {
  it("shows only the loading line until the settings arrive", async () => {
    mockChannel().on("get_settings", () => new Promise(() => undefined));
    render(<SettingsPage />);
    expect(screen.getByText("Loading settings…")).toBeInTheDocument();
    expect(screen.queryByRole("heading", { name: "Settings" })).toBeNull();
  });

  it("falls back to the reset record with the error when the settings cannot be read", async () => {
    const channel = channelFor().fail("get_settings", "settings.json unreadable");
    render(<SettingsPage />);
    expect(await screen.findByText("settings.json unreadable")).toBeInTheDocument();
    expect(sw("Scan inside archives (zip / rar / 7z)")).toHaveAttribute("aria-pressed", "false");
    expect(sw("Notify on threat detection")).toHaveAttribute("aria-pressed", "true");
    // Absent keys read as their fallbacks.
    expect(sw("Run a quick scan when Korvanel starts")).toHaveAttribute("aria-pressed", "true");
    expect(sw("Run engine self-test on startup")).toHaveAttribute("aria-pressed", "false");
    expect(channel.calls("save_settings")).toEqual([]);
    // The fallback's dark theme is not forced on the window.
    expect(document.body).not.toHaveClass("theme-dark");
  });

  it("applies the stored theme once read", async () => {
    await renderPage(channelFor(settingsFixture({ theme: "light" })));
    expect(document.body).toHaveClass("theme-light");
    expect(document.documentElement).not.toHaveClass("dark");
  });

  it.each([
    ["Scan inside archives (zip / rar / 7z)", { scan_archives: true }],
    ["Notify on threat detection", { notify_on_threat: false }],
    ["Run a quick scan when Korvanel starts", { boot_scan_enabled: false }],
    ["Run engine self-test on startup", { self_test_on_startup: true }],
    ["Auto-update threat signatures", { auto_update_signatures: false }],
  ])("%s saves only its own key", async (name, patch) => {
    const { channel, user } = await renderPage();
    await user.click(sw(name));
    await waitFor(() => expect(saves(channel)).toEqual([patch]));
    expect(await screen.findByText("Saved")).toBeInTheDocument();
  });

  it("says on the archive switch that no scan reads it, and on the cache which scans fill it", async () => {
    await renderPage();
    expect(screen.getByText(/^Not available yet: no scan opens archives/)).toBeInTheDocument();
    expect(screen.getByText(/Quick, full and folder scans neither read nor fill it/)).toBeInTheDocument();
    expect(document.body).not.toHaveTextContent(/May slow scans|re-scanning unchanged files is instant/);
  });

  it("has one switch for the automatic signature update, in the user's words", async () => {
    await renderPage();
    expect(screen.getAllByRole("button", { name: /auto-update/i })).toHaveLength(1);
    expect(screen.getByText("While Korvanel runs, ask its cloud service for newer signatures every 6 hours")).toBeInTheDocument();
    // No developer wording: the theme's note, the updater's name, the build stamp as ISO text.
    expect(document.body).not.toHaveTextContent(/next render|run updater|\d{4}-\d\d-\d\dT/);
  });

  it("never re-sends a value another section read at mount", async () => {
    const { channel, user } = await renderPage();
    await user.click(sw("Ransomware protection"));
    await user.click(sw("Scan inside archives (zip / rar / 7z)"));
    await user.click(sw("Real-time protection"));
    await waitFor(() => expect(saves(channel)).toHaveLength(3));
    for (const s of saves(channel)) expect(Object.keys(s as object)).toHaveLength(1);
  });

  it.each([
    ["Scan inside archives (zip / rar / 7z)", "false"],
    ["Ransomware protection", "true"],
    ["Automatic quarantine", "false"],
  ])("a failed save of %s shows the error and the stored state", async (name, stored) => {
    const { channel, user } = await renderPage(
      channelFor(settingsFixture({ auto_quarantine_policy: "off" })).fail("save_settings", "disk full"),
    );
    await user.click(sw(name));
    expect(await screen.findByText("disk full")).toBeInTheDocument();
    expect(sw(name)).toHaveAttribute("aria-pressed", stored);
    expect(channel.calls("start_realtime_protection")).toEqual([]);
  });

  it("a failed theme save puts the stored theme back on screen", async () => {
    const { user } = await renderPage(channelFor().fail("save_settings", "disk full"));
    await user.click(sw("Light"));
    await screen.findByText("disk full");
    expect(sw("Dark")).toHaveAttribute("aria-pressed", "true");
    expect(document.documentElement).toHaveClass("dark");
  });

  it("choosing System follows the operating system until another theme is chosen", async () => {
    const { user } = await renderPage();
    setSystemDark(true);
    await user.click(sw("System"));
    expect(document.documentElement).toHaveClass("dark");
    act(() => setSystemDark(false));
    expect(document.documentElement).not.toHaveClass("dark");
    await user.click(sw("Dark"));
    act(() => setSystemDark(false));
    expect(document.documentElement).toHaveClass("dark");
  });

  it("reset sends the four defaults, then shows what is stored", async () => {
    let stored = settingsFixture({ scan_archives: true, theme: "light", boot_scan_enabled: false, self_test_on_startup: true });
    const channel = channelFor().on("get_settings", () => stored);
    channel.on("save_settings", ({ s }: Record<string, unknown>) => {
      stored = { ...stored, ...(s as object) };
      return null;
    });
    const { user } = await renderPage(channel);
    expect(sw("Run a quick scan when Korvanel starts")).toHaveAttribute("aria-pressed", "false");
    await user.click(sw("Reset to defaults"));
    await waitFor(() => expect(sw("Scan inside archives (zip / rar / 7z)")).toHaveAttribute("aria-pressed", "false"));
    expect(saves(channel)).toEqual([RESET_SETTINGS]);
    // The keys outside the reset keep their stored values on screen.
    expect(sw("Run a quick scan when Korvanel starts")).toHaveAttribute("aria-pressed", "false");
    expect(sw("Run engine self-test on startup")).toHaveAttribute("aria-pressed", "true");
    expect(sw("Dark")).toHaveAttribute("aria-pressed", "true");
  });
});

describe("real-time section", () => {
  // The dashboard's box says the same of each policy.
  const BY_SEVERITY = "By severity: real time quarantines Critical threats and asks about High ones; scans quarantine both";
  it.each([
    ["off", false, "Auto-quarantine High and Critical threats"],
    ["high_critical", true, "Auto-quarantine High and Critical threats"],
    ["by_severity", true, BY_SEVERITY],
    ["aggressive", true, "Auto-quarantine every threat from Suspicious up"],
  ] as const)("the auto-quarantine switch shows policy %s as %s and says what it does", async (policy, on, label) => {
    await renderPage(channelFor(settingsFixture({ auto_quarantine_policy: policy, auto_quarantine_high: !on })));
    expect(sw("Automatic quarantine")).toHaveAttribute("aria-pressed", String(on));
    expect(sw("Automatic quarantine")).toHaveAccessibleDescription(on ? label : "Off: every threat found waits for your decision");
  });

  it.each([
    ["off", true, "high_critical", "Auto-quarantine High and Critical threats"],
    ["by_severity", false, "off", BY_SEVERITY],
  ] as const)("from policy %s the switch saves the policy the watchers read", async (policy, on, next, label) => {
    const { channel, user } = await renderPage(channelFor(settingsFixture({ auto_quarantine_policy: policy })));
    expect(sw("Automatic quarantine")).toHaveAccessibleDescription(on ? "Off: every threat found waits for your decision" : label);
    await user.click(sw("Automatic quarantine"));
    await waitFor(() => expect(saves(channel)).toEqual([{ auto_quarantine_policy: next, auto_quarantine_high: on }]));
  });

  it.each([
    [true, "stop_realtime_protection", false],
    [false, "start_realtime_protection", true],
  ])("with real-time %s the switch saves the flag and calls %s", async (enabled, command, next) => {
    const { channel, user } = await renderPage(channelFor(settingsFixture({ realtime_enabled: enabled })));
    await user.click(sw("Real-time protection"));
    await waitFor(() => expect(channel.calls(command)).toHaveLength(1));
    expect(saves(channel)).toEqual([{ realtime_enabled: next }]);
  });

  it("shows a watcher that refuses to start", async () => {
    const { user } = await renderPage(
      channelFor(settingsFixture({ realtime_enabled: false })).fail("start_realtime_protection", "inotify limit reached"),
    );
    await user.click(sw("Real-time protection"));
    expect(await screen.findByText("inotify limit reached")).toBeInTheDocument();
  });

  it.each([
    ["a new folder is appended", "/home/u/Music", ["/home/u/Downloads", "/home/u/Desktop", "/home/u/Music"]],
    ["a folder already listed saves nothing", "/home/u/Desktop", null],
    ["a cancelled dialog saves nothing", null, null],
  ])("adding: %s", async (_, chosen, saved) => {
    const { channel, user } = await renderPage(channelFor().on("plugin:dialog|open", chosen));
    await user.click(screen.getAllByRole("button", { name: "+ Add folder" })[0]!);
    await waitFor(() => expect(channel.calls("plugin:dialog|open")).toEqual([{ options: { directory: true, multiple: false } }]));
    if (saved) await waitFor(() => expect(saves(channel)).toEqual([{ realtime_folders: saved }]));
    else expect(saves(channel)).toEqual([]);
  });

  it("cuts a long folder's chip in the middle, so its own name stays in sight", async () => {
    const long = "/home/someone/projects/customer-archive-2026/Downloads";
    await renderPage(channelFor(settingsFixture({ realtime_folders: [long, "/home/u/Desktop"] })));
    const chip = screen.getByRole("button", { name: `Remove ${long}` }).parentElement!;
    const shown = within(chip).getByTitle(long);
    expect(shown.textContent).toMatch(/^\/home\/some.*….*-2026\/Downloads$/);
    expect(within(screen.getByRole("button", { name: "Remove /home/u/Desktop" }).parentElement!).getByTitle("/home/u/Desktop")).toHaveTextContent(/^\/home\/u\/Desktop$/);
  });

  it("removes a protected folder by its chip", async () => {
    const { channel, user } = await renderPage();
    await user.click(sw("Remove /home/u/Documents"));
    await waitFor(() => expect(saves(channel)).toEqual([{ protected_folders: [] }]));
    expect(screen.queryByRole("button", { name: "Remove /home/u/Documents" })).toBeNull();
  });

  // The counter counts every detection handled, also those only logged: nothing says "blocked".
  it.each([
    ["en", /Events processed: 1,200 · Threats detected: 3 ·/, "running"],
    ["es", /Eventos procesados: 1.200 · Amenazas detectadas: 3 ·/, "en marcha"],
  ])("shows the watcher's counters and state in %s", async (language, counters, state) => {
    channelFor();
    await act(() => i18n.changeLanguage(language));
    render(<SettingsPage />);
    expect(await screen.findByText(counters)).toBeInTheDocument();
    expect(screen.getByText(state)).toBeInTheDocument();
    expect(document.body).not.toHaveTextContent(/blocked|bloquead/i);
    expect(screen.queryByText(/inotify/)).toBeNull();
  });

  it.each([
    [
      "the watch limit leaves not fully watched",
      "en",
      { folders_not_watched: ["/home/u/big", "/srv/x"] },
      "Not fully watched, the inotify watch limit (or the folder's share of it) is reached: /home/u/big, /srv/x",
    ],
    ["checked by walks instead", "en", { folders_polled: ["/srv/x"] }, "Checked every few seconds instead, until fully watched again: /srv/x"],
    [
      "being caught up on, in Spanish",
      "es",
      { folders_catching_up: ["/srv/x"] },
      "Poniéndose al día: los cambios llegaron más rápido de lo que podían guardarse, así que se revisan de nuevo: /srv/x",
    ],
    [
      "ransomware protection checks by walks instead",
      "en",
      { protected_folders_polled: ["/srv/p"] },
      "Checked every few seconds instead, until fully watched again: /srv/p",
    ],
    [
      "ransomware protection catches up on, in Spanish",
      "es",
      { protected_folders_catching_up: ["/srv/p"] },
      "Poniéndose al día: los cambios llegaron más rápido de lo que podían guardarse, así que se revisan de nuevo: /srv/p",
    ],
    ["that are not there yet", "en", { folders_missing: ["/home/u/Desktop"] }, "Not there yet: /home/u/Desktop — watched as soon as it appears"],
    [
      "that are not there yet, in Spanish",
      "es",
      { folders_missing: ["/home/u/Escritorio", "/home/u/Descargas"] },
      "Aún no existen: /home/u/Escritorio, /home/u/Descargas; cada una se vigilará en cuanto aparezca",
    ],
  ])("names the folders %s", async (_, language, extra, text) => {
    const status = { enabled: true, folders_watched: ["/d"], events_processed: 0, threats_blocked: 0 };
    await renderPage(channelFor().on("realtime_status", { ...status, ...extra }));
    await act(() => i18n.changeLanguage(language));
    // A sentence breaks between its words ("appears"), never inside them as break-all does.
    expect(await screen.findByText(text)).not.toHaveClass("break-all");
  });
});

describe("real-time watcher state", () => {
  it.each([
    ["watching a folder", { enabled: true, folders_watched: ["/home/u/Downloads"] }, "running"],
    ["running without a folder to watch", { enabled: true, folders_watched: [] }, "watching no folder"],
    ["stopped", { enabled: false, folders_watched: [] }, "stopped"],
  ])("says so when %s", async (_, state, word) => {
    await renderPage(channelFor().on("realtime_status", { events_processed: 0, threats_blocked: 0, ...state }));
    const line = await screen.findByText(/Events processed: 0/);
    expect(line).toHaveTextContent(`Events processed: 0 · Threats detected: 0 · ${word}`);
  });
});

describe("autostart section", () => {
  it("turns start at log-in on", async () => {
    const { channel, user } = await renderPage();
    await user.click(sw("Launch Korvanel at startup"));
    await waitFor(() => expect(sw("Launch Korvanel at startup")).toHaveAttribute("aria-pressed", "true"));
    expect(channel.calls("set_autostart")).toEqual([{ enabled: true }]);
  });

  it("shows the note of an entry that points into the build folder, until it is turned off", async () => {
    const note = "Start at log-in runs /src/korvanel/build/src/korvanel from the build folder";
    const { user } = await renderPage(channelFor().on("set_autostart", (args: Record<string, unknown>) => (args.enabled ? note : null)));
    await user.click(sw("Launch Korvanel at startup"));
    expect(await screen.findByText(note)).toBeInTheDocument();
    await user.click(sw("Launch Korvanel at startup"));
    await waitFor(() => expect(screen.queryByText(note)).not.toBeInTheDocument());
  });

  it("keeps the old state and shows why when the entry cannot be written", async () => {
    const { user } = await renderPage(channelFor().fail("set_autostart", "autostart folder is read-only"));
    await user.click(sw("Launch Korvanel at startup"));
    expect(await screen.findByText("autostart folder is read-only")).toBeInTheDocument();
    expect(sw("Launch Korvanel at startup")).toHaveAttribute("aria-pressed", "false");
  });
});

describe("scan cache section", () => {
  const row = (label: string) => screen.getByText(label).parentElement!;

  it("counts entries added while open, and restarts from a clear", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let entries = 5000;
    const channel = channelFor().on("get_scan_cache_stats", () => ({ entries, threats: 2 }));
    const { user } = await renderPage(channel);
    expect(row("Cached files")).toHaveTextContent("5,000");
    expect(row("New entries this session")).toHaveTextContent("0");
    entries = 5040;
    await act(async () => vi.advanceTimersByTimeAsync(CACHE_POLL_MS));
    expect(row("New entries this session")).toHaveTextContent("40");
    entries = 10;
    await act(async () => vi.advanceTimersByTimeAsync(CACHE_POLL_MS));
    entries = 15;
    await act(async () => vi.advanceTimersByTimeAsync(CACHE_POLL_MS));
    expect(row("New entries this session")).toHaveTextContent("45");

    entries = 0;
    await user.click(sw("Clear cache"));
    await waitFor(() => expect(row("Last cleared")).not.toHaveTextContent("Never (this session)"));
    expect(row("New entries this session")).toHaveTextContent("0");
    entries = 7;
    await act(async () => vi.advanceTimersByTimeAsync(CACHE_POLL_MS));
    expect(row("New entries this session")).toHaveTextContent("7");
  });

  it("shows the cache's failure in its own box", async () => {
    channelFor().fail("get_scan_cache_stats", "scan_cache DB not initialised");
    render(<SettingsPage />);
    expect(await screen.findByText("scan_cache DB not initialised")).toBeInTheDocument();
    expect(screen.getByText("Cached files").parentElement).toHaveTextContent("—");
  });
});

describe("signature database section", () => {
  it.each([
    ["", "—"],
    ["abcdef12345", "abcdef12345"],
    ["0123456789ab", "01234567…89ab"],
  ])("digest %j is shown as %j", (sha, shown) => {
    expect(shortDigest(sha)).toBe(shown);
  });

  it("shows the installed bundle", async () => {
    await renderPage();
    const panel = within(screen.getByText("Threat database").closest("section")!);
    expect(panel.getByText("1,234,567")).toBeInTheDocument();
    expect(panel.getByText("01234567…cdef")).toBeInTheDocument();
    expect(panel.getByText(META.source_url)).toBeInTheDocument();
  });

  // The count is the engine's, not the last update's record; a database the engine could not
  // load is told with its error, and the update is offered as the repair.
  it("shows the engine's count and a load error with the update that repairs it", async () => {
    let status: { entry_count: number; load_error: string | null } = { entry_count: 1, load_error: "signatures.bin: bad magic" };
    const { user } = await renderPage(
      channelFor()
        .on("get_signature_status", () => status)
        .on("update_signatures_now", () => {
          status = { entry_count: 7, load_error: null };
          return { status: "Updated", message: "", installed_sha256: null, previous_sha256: null, total_signatures: 7 };
        }),
    );
    const panel = within(screen.getByText("Threat database").closest("section")!);
    expect(await panel.findByRole("alert")).toHaveTextContent(
      "The signature database could not be loaded, so only the built-in test entry is in use: signatures.bin: bad magic",
    );
    expect(panel.getByText("Total signatures").nextElementSibling).toHaveTextContent(/^1$/);
    await user.click(panel.getByRole("button", { name: "Update the signatures to repair it" }));
    await waitFor(() => expect(panel.queryByRole("alert")).toBeNull());
    expect(panel.getByText("Total signatures").nextElementSibling).toHaveTextContent(/^7$/);
  });

  it("says bundled only and never before the first update", async () => {
    await renderPage(channelFor().on("get_signature_meta", null));
    expect(await screen.findByText("Only the signatures shipped with Korvanel")).toBeInTheDocument();
    expect(screen.getByText("never")).toBeInTheDocument();
  });

  const CURL = "manifest fetch: error sending request for url (https://cloud.example/api/manifest): Could not resolve host: cloud.example";
  it.each([
    ["UpToDate", "already on signatures @ 2026-05-01 (120 entries)", 120, "Up to date: 120 signatures installed."],
    ["Updated", "installed 5000 signatures from https://cloud.example/b.bin", 5000, "Updated: 5,000 signatures installed."],
    ["Skipped", "throttled", null, "Skipped"],
    ["Error", CURL, null, "Could not reach the update service. The installed signatures stay in use; try again later."],
    ["Error", "atomic swap: rename: Permission denied (os error 13)", null, "The update could not be installed. The installed signatures stay in use."],
  ])("an outcome %s (%s) reads in the user's words", async (status, message, total, text) => {
    const { user } = await renderPage(
      channelFor().on("update_signatures_now", { status, message, installed_sha256: null, previous_sha256: null, total_signatures: total }),
    );
    await user.click(sw("Check for updates"));
    const said = await screen.findByText(text);
    // The updater's own text is there only for who opens the details of a failure.
    const box = said.closest<HTMLElement>('[role="status"]')!;
    if (status === "Error") expect(within(box).getByText(message).closest("details")).not.toHaveAttribute("open");
    else expect(box).not.toHaveTextContent(message);
  });

  it("shows a failed update check", async () => {
    const { user } = await renderPage(channelFor().fail("update_signatures_now", "network unreachable"));
    await user.click(sw("Check for updates"));
    expect(await screen.findByText("network unreachable")).toBeInTheDocument();
  });
});

describe("settings in Spanish", () => {
  it("switching the language changes the page's texts at once", async () => {
    await renderPage();
    await act(async () => {
      await i18n.changeLanguage("es");
    });
    expect(screen.getByRole("heading", { name: "Ajustes" })).toBeInTheDocument();
    expect(screen.queryByText("Scan cache")).toBeNull();
  });
});

describe("language row", () => {
  it.each([
    ["en", "Español", "es", "Ajustes"],
    ["es", "English", "en", "Settings"],
  ] as const)("from %s, picking %s saves it, shows it at once and keeps it for the next start", async (from, label, to, heading) => {
    await act(() => i18n.changeLanguage(from));
    const channel = channelFor(settingsFixture({ language: from }));
    const user = userEvent.setup({ delay: null });
    render(<SettingsPage />);
    const group = await screen.findByRole("group", { name: from === "en" ? "Language" : "Idioma" });
    expect(within(group).getByRole("button", { name: label })).toHaveAttribute("aria-pressed", "false");
    await user.click(within(group).getByRole("button", { name: label }));
    expect(await screen.findByRole("heading", { name: heading })).toBeInTheDocument();
    expect(within(group).getByRole("button", { name: label })).toHaveAttribute("aria-pressed", "true");
    await waitFor(() => expect(saves(channel)).toEqual([{ language: to }]));
    expect(window.localStorage.getItem("korvanel.language")).toBe(to);
  });

  it("a pick that cannot be saved puts the window back in the stored language", async () => {
    mockChannel();
    channelFor(settingsFixture({ language: "en" })).fail("save_settings", "disk full");
    const user = userEvent.setup({ delay: null });
    render(<SettingsPage />);
    await user.click(within(await screen.findByRole("group", { name: "Language" })).getByRole("button", { name: "Español" }));
    expect(await screen.findByText("disk full")).toBeInTheDocument();
    await waitFor(() => expect(i18n.language).toBe("en"));
    expect(screen.getByRole("button", { name: "English" })).toHaveAttribute("aria-pressed", "true");
  });
});
