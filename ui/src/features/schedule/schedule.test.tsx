import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";

import i18n from "../../i18n";
import { mockChannel, type MockChannel } from "../../test/channel";
import { settingsFixture } from "../../test/fixtures";
import { clockToMinutes, formatCountdown, minutesToClock, NEXT_RUN_POLL_MS, parseIntervalHours, SchedulePage } from "./SchedulePage";

const NEXT = { iso: "2026-12-17T03:00:00Z", seconds_from_now: 3_700, kind: "daily", scan_type: "quick" };

function channelFor(overrides: Parameters<typeof settingsFixture>[0] = {}) {
  return mockChannel()
    .on("get_settings", settingsFixture({ schedule_enabled: true, ...overrides }))
    .on("save_settings", null)
    .on("get_next_scheduled_run", NEXT)
    .on("trigger_scheduled_scan_now", null)
    .on("plugin:dialog|open", null);
}

async function renderPage(channel: MockChannel = channelFor()) {
  const user = userEvent.setup({ delay: null, advanceTimers: vi.advanceTimersByTime.bind(vi) });
  render(<SchedulePage />);
  await screen.findByRole("heading", { name: i18n.t("schedule.title") });
  return { channel, user };
}

const saves = (channel: MockChannel) => channel.calls("save_settings").map((c) => c.s);
const chip = (name: string) => screen.getByRole("button", { name });
const t = i18n.t.bind(i18n);

describe("schedule texts", () => {
  it.each([
    [0, "any moment"],
    [-5, "any moment"],
    [30, "in 0m"],
    [3_700, "in 1h 1m"],
    [90_000, "in 1d 1h"],
    [90_060, "in 1d 1h 1m"],
    [86_400, "in 1d"],
  ])("a run %i s away reads %j", (seconds, text) => {
    expect(formatCountdown(t, seconds)).toBe(text);
  });

  it.each([
    ["23:30", 1410],
    ["00:00", 0],
    ["3:05", 185],
    ["", null],
    ["24:00", null],
    ["12:60", null],
    ["ab:cd", null],
  ])("the clock %j is %j minutes", (text, minutes) => {
    expect(clockToMinutes(text)).toBe(minutes);
  });

  it("shows 180 minutes as 03:00", () => {
    expect(minutesToClock(180)).toBe("03:00");
  });

  it.each([
    ["", null],
    ["abc", null],
    ["2.5", null],
    ["0", 1],
    ["12", 12],
    ["500", 168],
  ])("the interval %j is saved as %j", (text, hours) => {
    expect(parseIntervalHours(text)).toBe(hours);
  });
});

describe("schedule page", () => {
  it("shows only the loading line until the settings arrive, and the reason when they fail", async () => {
    mockChannel().fail("get_settings", "settings.json unreadable");
    render(<SchedulePage />);
    expect(screen.getByText("Loading schedule…")).toBeInTheDocument();
    expect(await screen.findByText("settings.json unreadable")).toBeInTheDocument();
  });

  it("previews the next run and refreshes it every 30 s", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { channel } = await renderPage();
    expect(await screen.findByText("in 1h 1m")).toBeInTheDocument();
    expect(screen.getByText(/, daily quick\)/)).toBeInTheDocument();
    const before = channel.calls("get_next_scheduled_run").length;
    channel.on("get_next_scheduled_run", { ...NEXT, seconds_from_now: 90_000 });
    await act(async () => vi.advanceTimersByTimeAsync(NEXT_RUN_POLL_MS));
    expect(channel.calls("get_next_scheduled_run").length).toBe(before + 1);
    expect(screen.getByText("in 1d 1h")).toBeInTheDocument();
  });

  it.each([
    ["off", { schedule_enabled: false }, null, "Scheduled scans are off."],
    ["on without a next run", {}, "fail", "Calculating next run…"],
    ["on with an unreadable date", {}, { ...NEXT, iso: "soon" }, "(soon, daily quick)"],
  ])("the preview with scheduling %s", async (_, overrides, next, text) => {
    const channel = channelFor(overrides);
    if (next === "fail") channel.fail("get_next_scheduled_run", "no schedule");
    else if (next) channel.on("get_next_scheduled_run", next);
    await renderPage(channel);
    expect(await screen.findByText(text)).toBeInTheDocument();
  });

  it.each([
    ["Full", { schedule_scan_type: "full" }],
    ["Weekly", { schedule_kind: "weekly" }],
    ["Every N hours", { schedule_kind: "interval" }],
    ["Enable scheduled scans", { schedule_enabled: false }],
  ])("%s saves only its own key and asks for the next run again", async (name, patch) => {
    const { channel, user } = await renderPage();
    await waitFor(() => expect(channel.calls("get_next_scheduled_run").length).toBeGreaterThan(0));
    const before = channel.calls("get_next_scheduled_run").length;
    await user.click(chip(name));
    await waitFor(() => expect(saves(channel)).toEqual([patch]));
    await waitFor(() => expect(channel.calls("get_next_scheduled_run").length).toBeGreaterThan(before));
    expect(await screen.findByText("Saved")).toBeInTheDocument();
  });

  it("marks the stored weekday and saves another", async () => {
    const { channel, user } = await renderPage(channelFor({ schedule_kind: "weekly", schedule_weekday: 3 }));
    expect(chip("Wed")).toHaveAttribute("aria-pressed", "true");
    await user.click(chip("Sat"));
    await waitFor(() => expect(saves(channel)).toEqual([{ schedule_weekday: 6 }]));
    expect(chip("Sat")).toHaveAttribute("aria-pressed", "true");
  });

  it("a chosen folder becomes the scope and shows in the third chip", async () => {
    const { channel, user } = await renderPage(channelFor().on("plugin:dialog|open", "/home/u/Projects"));
    await user.click(chip("Custom path…"));
    await waitFor(() => expect(saves(channel)).toEqual([{ schedule_scan_type: "/home/u/Projects" }]));
    expect(chip("/home/u/Projects")).toHaveAttribute("aria-pressed", "true");
    expect(chip("Quick")).toHaveAttribute("aria-pressed", "false");
  });

  it.each([
    ["en", "Time of day (local, 24-hour)"],
    ["es", "Hora del día (local, 24 horas)"],
  ])("writes the field and the next run on one 24-hour clock (%s)", async (language, label) => {
    await act(() => i18n.changeLanguage(language));
    const next = { ...NEXT, iso: new Date(2026, 11, 17, 15, 0).toISOString() };
    await renderPage(channelFor({ schedule_time_of_day_minutes: 900 }).on("get_next_scheduled_run", next));
    // The engine's time picker would draw its own clock by the desktop's locale.
    const field = screen.getByLabelText(label);
    expect(field).toHaveAttribute("type", "text");
    expect(field).toHaveValue("15:00");
    const preview = await screen.findByText(/15:00/);
    expect(preview.textContent).not.toMatch(/15:00:00|[AP]M|[ap]\. ?m\./);
  });

  it("shows a stored time and saves only complete times", async () => {
    const { channel } = await renderPage();
    const input = screen.getByLabelText("Time of day (local, 24-hour)");
    expect(input).toHaveValue("03:00");
    fireEvent.change(input, { target: { value: "" } });
    expect(saves(channel)).toEqual([]);
    fireEvent.change(input, { target: { value: "23:30" } });
    await waitFor(() => expect(saves(channel)).toEqual([{ schedule_time_of_day_minutes: 1410 }]));
  });

  it.each([
    ["", []],
    ["abc", []],
    ["0", [{ schedule_interval_hours: 1 }]],
    ["200", [{ schedule_interval_hours: 168 }]],
    ["12", [{ schedule_interval_hours: 12 }]],
  ])("typing %j as the interval saves %j", async (text, expected) => {
    const { channel } = await renderPage(channelFor({ schedule_kind: "interval", schedule_interval_hours: 24 }));
    const input = screen.getByLabelText("Run every (hours)");
    expect(input).toHaveValue(24);
    fireEvent.change(input, { target: { value: text } });
    await act(async () => undefined);
    expect(saves(channel)).toEqual(expected);
    fireEvent.blur(input);
    if (expected.length === 0) expect(input).toHaveValue(24);
  });

  it("a failed save shows the error and the stored choice", async () => {
    const { user } = await renderPage(channelFor().fail("save_settings", "disk full"));
    await user.click(chip("Weekly"));
    expect(await screen.findByText("disk full")).toBeInTheDocument();
    expect(chip("Daily")).toHaveAttribute("aria-pressed", "true");
    expect(screen.queryByText("Day of week")).toBeNull();
  });

  it("says that the scheduled scan started when asked to run it now", async () => {
    const { channel, user } = await renderPage(channelFor().on("trigger_scheduled_scan_now", null));
    await user.click(chip("Run scheduled scan now (test)"));
    expect(await screen.findByText("The scheduled scan has started.")).toHaveAttribute("role", "status");
    expect(channel.calls("trigger_scheduled_scan_now")).toHaveLength(1);
  });

  it("shows the back end's refusal to run the scheduled scan now", async () => {
    const { channel, user } = await renderPage(channelFor().fail("trigger_scheduled_scan_now", "a scan is already in flight"));
    await user.click(chip("Run scheduled scan now (test)"));
    expect(await screen.findByText("A scan is already running.")).toBeInTheDocument();
    expect(channel.calls("trigger_scheduled_scan_now")).toHaveLength(1);
  });
});
