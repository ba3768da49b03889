import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";

import { selfTestFixture } from "../../test/fixtures";
import { mockChannel, type MockChannel } from "../../test/channel";
import i18n from "../../i18n";
import { OnboardingWizard } from "./OnboardingWizard";

const report = selfTestFixture;

const watching = (folders_watched: string[], folders_missing: string[] = [], enabled = true) => ({
  enabled,
  folders_watched,
  events_processed: 0,
  threats_blocked: 0,
  folders_not_watched: [],
  folders_missing,
});

function setup(arrange: (c: MockChannel) => void = () => undefined) {
  const channel = mockChannel()
    .on("complete_onboarding", null)
    .on("realtime_status", watching(["/home/u/Downloads"]))
    .on("get_signature_meta", { last_updated_unix: 1_765_000_000, installed_sha256: "ab", source_url: "u", total_signatures: 52_431 });
  arrange(channel);
  const onDone = vi.fn();
  const user = userEvent.setup({ delay: null });
  render(<OnboardingWizard onDone={onDone} />);
  const button = (name: string | RegExp) => screen.getByRole("button", { name });
  const forward = async (steps: number) => {
    for (let i = 0; i < steps; i++) {
      await user.click(screen.queryByRole("button", { name: "Get started" }) ?? button("Next"));
    }
  };
  return { channel, onDone, user, button, forward };
}

const sent = (channel: MockChannel) => channel.calls("complete_onboarding").map((c) => c.preferences);

describe("onboarding wizard", () => {
  it("promises no more privacy than the program keeps", () => {
    setup();
    const dialog = screen.getByRole("dialog", { name: "Korvanel first-run setup" });
    expect(dialog).toHaveTextContent("a threat's SHA-256 goes to the cloud only when you ask for its reputation");
    // Opening a threat's details sends nothing; only its reputation button does.
    expect(dialog).not.toHaveTextContent(/100\s*% local|never leave your machine|when you open its details/i);
  });

  it("keeps the keyboard inside and outlasts Esc, which would otherwise lose the choices", async () => {
    const { onDone, user, forward } = setup();
    const dialog = screen.getByRole("dialog", { name: "Korvanel first-run setup" });
    expect(dialog).toContainElement(document.activeElement as HTMLElement);
    await forward(1);
    for (let i = 0; i < 6; i++) {
      await user.tab();
      expect(dialog).toContainElement(document.activeElement as HTMLElement);
    }
    await user.keyboard("{Escape}");
    expect(screen.getByRole("dialog", { name: "Korvanel first-run setup" })).toBeInTheDocument();
    expect(onDone).not.toHaveBeenCalled();
  });

  it("finishing without touching anything stores the defaults and opens the application", async () => {
    const { channel, onDone, user, button, forward } = setup();
    expect(screen.getByRole("dialog", { name: "Korvanel first-run setup" })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Back" })).toBeNull();
    await forward(4);
    expect(await screen.findByRole("heading", { level: 2, name: "Here is what is set up" })).toBeInTheDocument();
    await user.click(button("Open Korvanel"));
    await waitFor(() => expect(onDone).toHaveBeenCalledTimes(1));
    expect(onDone).toHaveBeenCalledWith(false);
    expect(sent(channel)).toEqual([{ realtime_enabled: true, ransomware_protection_enabled: true, schedule_preset: "daily" }]);
  });

  // Nothing on disk was scanned yet: the last step never says protected, and its main action is
  // the first scan, which starts once the choices are stored.
  it.each([
    ["en", "Here is what is set up", "Run a quick scan", "Nothing on disk has been scanned yet"],
    ["es", "Esto es lo que quedó configurado", "Hacer un análisis rápido", "Aún no se ha analizado nada del disco"],
  ])("%s: the last step says what is set up and offers the first scan", async (language, title, action, subtitle) => {
    await i18n.changeLanguage(language);
    try {
      const { channel, onDone, user, button } = setup();
      for (let i = 0; i < 4; i++) await user.click(screen.getAllByRole("button").at(-1)!);
      expect(await screen.findByRole("heading", { level: 2, name: title })).toBeInTheDocument();
      expect(screen.getByText(subtitle, { exact: false })).toBeInTheDocument();
      expect(screen.queryByText(/You're protected|Estás protegido/)).toBeNull();
      expect(screen.getAllByRole("button").at(-1)).toHaveAccessibleName(action);
      await user.click(button(action));
      await waitFor(() => expect(onDone).toHaveBeenCalledWith(true));
      expect(sent(channel)).toHaveLength(1);
    } finally {
      await i18n.changeLanguage("en");
    }
  });

  it.each([
    ["Weekly full scan", "weekly", "Weekly full scan, Sundays at 03:00", false],
    ["No schedule", "none", "No automatic schedule", true],
  ])("choosing %s sends %s and the summary shows it", async (card, preset, item, off) => {
    const { channel, user, button, forward } = setup();
    await forward(2);
    await user.click(button(new RegExp(card)));
    await forward(2);
    // A choice the user made is said plainly ("Off: …"), never struck through.
    const line = screen.getByText(off ? `Off: ${item}` : item);
    expect(line.closest("s")).toBeNull();
    await user.click(button("Open Korvanel"));
    await waitFor(() => expect(sent(channel)).toEqual([{ realtime_enabled: true, ransomware_protection_enabled: true, schedule_preset: preset }]));
  });

  it("going back from the summary keeps the choices made", async () => {
    const { channel, user, button, forward } = setup();
    await forward(1);
    await user.click(button("Enable anti-ransomware folder protection"));
    await forward(3);
    expect(screen.getByText("Off: Anti-ransomware folder protection (Documents + Pictures)").closest("s")).toBeNull();
    for (let i = 0; i < 3; i++) await user.click(button("Back"));
    expect(button("Enable anti-ransomware folder protection")).toHaveAttribute("aria-pressed", "false");
    expect(button("Enable real-time protection")).toHaveAttribute("aria-pressed", "true");
    await forward(3);
    await user.click(button("Open Korvanel"));
    await waitFor(() => expect(sent(channel)).toEqual([{ realtime_enabled: true, ransomware_protection_enabled: false, schedule_preset: "daily" }]));
  });

  it("a failed completion shows why and a retry opens the application once", async () => {
    let fail = true;
    const { onDone, user, button, forward } = setup((c) =>
      c.on("complete_onboarding", () => {
        if (fail) throw "settings.json is read-only";
        return null;
      }),
    );
    await forward(4);
    await user.click(button("Open Korvanel"));
    expect(await screen.findByRole("alert")).toHaveTextContent("Couldn't save your choices: settings.json is read-only");
    expect(onDone).not.toHaveBeenCalled();
    expect(button("Open Korvanel")).toBeEnabled();
    fail = false;
    await user.click(button("Open Korvanel"));
    await waitFor(() => expect(onDone).toHaveBeenCalledTimes(1));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["passes", report(), ["Engine OK", "12,345 signatures verified · EICAR detection successful", "6/6 tests passed · model heuristic-v2"]],
    ["fails", report({ engine_status: "DEGRADED", tests_passed: 5 }), ["Engine self-test FAILED", "5/6 tests passed", "Try again"]],
    ["cannot run", "engine not loaded", ["Self-test couldn't run", "engine not loaded", "Try again"]],
  ] as const)("a self-test that %s shows its result, and Next still works", async (_, answer, texts) => {
    const { user, button, forward } = setup((c) =>
      typeof answer === "string" ? c.fail("run_self_test_now", answer) : c.on("run_self_test_now", answer),
    );
    await forward(3);
    await user.click(button("Run self-test"));
    for (const text of texts) expect(await screen.findByText(text)).toBeInTheDocument();
    await forward(1);
    expect(await screen.findByRole("heading", { level: 2, name: "Here is what is set up" })).toBeInTheDocument();
  });

  it("try again runs the self-test once more", async () => {
    let calls = 0;
    const { user, button, forward } = setup((c) =>
      c.on("run_self_test_now", () => {
        calls++;
        if (calls === 1) throw "engine not loaded";
        return report();
      }),
    );
    await forward(3);
    await user.click(button("Run self-test"));
    await user.click(await screen.findByRole("button", { name: "Try again" }));
    expect(await screen.findByText("Engine OK")).toBeInTheDocument();
    expect(calls).toBe(2);
  });

  it("the summary ticks what is on", async () => {
    const { forward } = setup();
    await forward(4);
    const items = within(screen.getByText("Set up").parentElement!).getAllByRole("listitem");
    await screen.findByText("Watching: /home/u/Downloads");
    expect(items.map((li) => li.textContent)).toEqual([
      "Real-time protectionWatching: /home/u/Downloads",
      "Anti-ransomware folder protection (Documents + Pictures)",
      "Daily quick scan at 03:00",
    ]);
    for (const li of items) expect(li.querySelector("svg")).not.toBeNull();
  });

  it.each([
    [
      "watches one folder while another is missing",
      watching(["/home/u/Downloads"], ["/home/u/Desktop"]),
      "Here is what is set up",
      ["Watching: /home/u/Downloads", "Not there yet: /home/u/Desktop — watched as soon as it appears"],
    ],
    [
      "watches nothing because every folder is missing",
      watching([], ["/home/u/Downloads", "/home/u/Desktop"]),
      "Here is what is set up",
      ["Not there yet: /home/u/Downloads, /home/u/Desktop — each is watched as soon as it appears"],
    ],
    ["is stopped", watching([], [], false), "Here is what is set up", ["No folder is watched yet: add one in Settings."]],
    ["does not answer", null, "Here is what is set up", ["Could not tell which folders are watched: see Settings once Korvanel is open."]],
  ])("the summary says what the watcher measures when it %s", async (_, status, title, lines) => {
    const { forward } = setup((c) => (status ? c.on("realtime_status", status) : c.fail("realtime_status", "not running")));
    await forward(4);
    // A sentence breaks between its words ("appears"), never inside them as break-all does.
    for (const line of lines) expect(await screen.findByText(line)).not.toHaveClass("break-all");
    await waitFor(() => expect(screen.getByRole("heading", { level: 2 })).toHaveTextContent(title));
    expect(screen.queryByText(/Downloads \+ Desktop/)).toBeNull();
  });

  // A first start holds only the built-in test entries until the first update.
  it.each([
    ["were never updated", (c: MockChannel) => c.on("get_signature_meta", null), "Here is what is set up", /never been updated/],
    ["cannot be told", (c: MockChannel) => c.fail("get_signature_meta", "unreadable"), "Here is what is set up", /Nothing on disk has been scanned yet/],
  ])("the summary claims no protection while the signatures %s", async (_, arrange, title, subtitle) => {
    const { forward } = setup(arrange);
    await forward(4);
    await screen.findByText("Watching: /home/u/Downloads");
    await waitFor(() => expect(screen.getByRole("heading", { level: 2 })).toHaveTextContent(title));
    expect(screen.getByText(subtitle)).toBeInTheDocument();
    expect(screen.queryByText("You're protected")).toBeNull();
  });

  it("a summary with real-time protection switched off neither asks the watcher nor claims protection", async () => {
    const { channel, user, button, forward } = setup();
    await forward(1);
    await user.click(button("Enable real-time protection"));
    await forward(3);
    expect(screen.getByText("Off: Real-time protection")).toBeInTheDocument();
    expect(screen.getByRole("heading", { level: 2 })).toHaveTextContent("Here is what is set up");
    expect(channel.calls("realtime_status")).toEqual([]);
  });
});
