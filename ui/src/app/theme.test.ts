import { describe, expect, it, vi } from "vitest";

import { setSystemDark, systemThemeListeners } from "../test/setup";
import { applyStoredTheme, applyTheme, followSystemTheme, THEME_KEY, type Theme } from "./theme";

const dark = () => document.documentElement.classList.contains("dark");

describe("theme functions", () => {
  it.each([
    ["dark", false, true],
    ["light", true, false],
    ["system", true, true],
    ["system", false, false],
  ] as [Theme, boolean, boolean][])("%s with a system dark preference %s gives dark %s", (theme, systemDark, expected) => {
    setSystemDark(systemDark);
    document.body.classList.add("theme-light", "theme-dark");
    applyTheme(theme);
    expect(dark()).toBe(expected);
    expect([...document.body.classList]).toEqual([`theme-${theme}`]);
    expect(window.localStorage.getItem(THEME_KEY)).toBe(theme);
  });

  it("follows the system preference with one listener, only while the theme is system", () => {
    applyTheme("system");
    followSystemTheme("system");
    followSystemTheme("system");
    expect(systemThemeListeners()).toBe(1);
    setSystemDark(true);
    expect(dark()).toBe(true);
    setSystemDark(false);
    expect(dark()).toBe(false);
    applyTheme("dark");
    followSystemTheme("dark");
    expect(systemThemeListeners()).toBe(0);
    setSystemDark(false);
    expect(dark()).toBe(true);
  });

  it.each([
    [null, true],
    ["light", false],
    ["bogus", true],
  ])("applies the stored theme %j before the first render (dark %s)", (stored, expected) => {
    if (stored) window.localStorage.setItem(THEME_KEY, stored);
    applyStoredTheme();
    expect(dark()).toBe(expected);
  });

  it("goes dark when storage cannot be read and survives a failing write", () => {
    const get = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(applyStoredTheme()).toBe("dark");
    expect(dark()).toBe(true);
    get.mockRestore();
    expect(() => applyTheme("light")).not.toThrow();
    expect(dark()).toBe(false);
  });
});
