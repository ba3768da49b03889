import { describe, expect, it, vi } from "vitest";

import { chordKeys } from "./ShortcutsHelp";
import { dispatchShortcut, SHORTCUTS } from "./shortcuts";

function press(init: KeyboardEventInit, target: EventTarget = document.body) {
  const event = new KeyboardEvent("keydown", { cancelable: true, bubbles: true, ...init });
  Object.defineProperty(event, "target", { value: target });
  return event;
}

const ALL = Object.fromEntries(SHORTCUTS.map((s) => [s.id, vi.fn()]));

describe("shortcut table", () => {
  it.each([
    [{ key: "k", ctrlKey: true }, "open-palette"],
    [{ key: "K", metaKey: true }, "open-palette"],
    [{ key: ",", ctrlKey: true }, "open-settings"],
    [{ key: "3", ctrlKey: true }, "nav-3"],
    [{ key: "7", metaKey: true }, "nav-7"],
    [{ key: "R", ctrlKey: true, shiftKey: true }, "quick-scan"],
    [{ key: "S", ctrlKey: true, shiftKey: true }, "smart-scan"],
    [{ key: "/" }, "focus-palette-search"],
    [{ key: "?", shiftKey: true }, "show-help"],
    [{ key: "Escape" }, "close-modal"],
  ])("%j runs %s", (init, id) => {
    const handlers = Object.fromEntries(SHORTCUTS.map((s) => [s.id, vi.fn()]));
    const event = press(init);
    expect(dispatchShortcut(event, handlers)).toBe(true);
    expect(event.defaultPrevented).toBe(true);
    const ran = Object.entries(handlers).filter(([, h]) => h.mock.calls.length > 0).map(([k]) => k);
    expect(ran).toEqual([id]);
  });

  it.each([
    [{ key: "k", ctrlKey: true, shiftKey: true }],
    // Ctrl+Q quits a GNOME program: it must not start a scan.
    [{ key: "q", ctrlKey: true }],
    [{ key: "q", ctrlKey: true, shiftKey: true }],
    [{ key: "r", ctrlKey: true }],
    [{ key: "8", ctrlKey: true }],
    [{ key: "k" }],
  ])("%j matches nothing", (init) => {
    expect(dispatchShortcut(press(init), ALL)).toBe(false);
  });

  it("considers only Esc while typing in a field", () => {
    const field = document.createElement("input");
    const handlers = { "open-palette": vi.fn(), "quick-scan": vi.fn(), "close-modal": vi.fn() };
    expect(dispatchShortcut(press({ key: "k", ctrlKey: true }, field), handlers)).toBe(false);
    expect(dispatchShortcut(press({ key: "R", ctrlKey: true, shiftKey: true }, field), handlers)).toBe(false);
    expect(dispatchShortcut(press({ key: "Escape" }, field), handlers)).toBe(true);
    expect(handlers["open-palette"]).not.toHaveBeenCalled();
    expect(handlers["quick-scan"]).not.toHaveBeenCalled();
  });

  it("leaves the key alone when its handler has nothing to do", () => {
    const event = press({ key: "Escape" });
    expect(dispatchShortcut(event, { "close-modal": () => false })).toBe(false);
    expect(event.defaultPrevented).toBe(false);
  });

  it.each([
    ["Ctrl+Shift+S", ["Ctrl", "Shift", "S"]],
    ["Ctrl+,", ["Ctrl", ","]],
    ["Esc", ["Esc"]],
  ])("%s shows as key caps %j", (chord, keys) => {
    expect(chordKeys(chord)).toEqual(keys);
  });
});
