import { describe, expect, it, vi } from "vitest";

import { contrast, lightToken, oklchToLinear, over, PAGE, STOCK, WHITE } from "../test/contrast";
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

// The pages name one set of colour tokens; the light theme gives those tokens light values.
const sources = import.meta.glob<string>(["../**/*.tsx", "!../**/*.test.tsx"], { query: "?raw", import: "default", eager: true });
const styles = Object.values(import.meta.glob<string>("../styles.css", { query: "?raw", import: "default", eager: true }))[0] ?? "";

function lightTokens(): Set<string> {
  const block = /:root:not\(\.dark\)\s*\{([^}]*)\}/.exec(styles)?.[1] ?? "";
  return new Set(Array.from(block.matchAll(/--color-([a-z]+-\d+):/g), (m) => m[1] ?? ""));
}

describe("light theme", () => {
  it("gives every neutral and every light tint the pages name a light value", () => {
    const light = lightTokens();
    const missing = new Set<string>();
    for (const [file, text] of Object.entries(sources)) {
      for (const m of text.matchAll(/\b(?:bg|text|border|ring|divide|fill|stroke|outline|placeholder)-(zinc|vrell|slate|gray|neutral|stone|red|orange|amber|yellow|lime|green|emerald|teal|cyan|sky|blue|indigo|violet|purple|fuchsia|pink|rose)-(\d+)\b/g)) {
        const [, hue = "", shade = ""] = m;
        // Solid fills (500 and deeper) keep their colour in both themes; the window's neutrals and
        // the pale tints used as text on dark panels must change.
        const neutral = hue === "zinc" || hue === "vrell";
        if ((neutral && shade !== "500") || (!neutral && Number(shade) < 500)) {
          if (!light.has(`${hue}-${shade}`)) missing.add(`${file}: ${hue}-${shade}`);
        }
      }
    }
    expect([...missing]).toEqual([]);
  });

  it("leaves no component with colours of its own for one theme", () => {
    const themed = Object.entries(sources).filter(([, text]) => /\bdark:/.test(text)).map(([file]) => file);
    expect(themed).toEqual([]);
  });
});

describe("light theme contrast", () => {
  const white = WHITE;
  it.each([
    // The sidebar's unread pill: white on the filled red.
    ["white on the unread pill's red", white, () => oklchToLinear(lightToken("red-600"))],
    // Severity chips: their text on their own tint (15 %) over a white panel.
    ["the High chip's text", () => oklchToLinear(lightToken("orange-300")), () => over(oklchToLinear(STOCK["orange-500"]!), 0.15, white)],
    ["the Critical chip's text", () => oklchToLinear(lightToken("red-300")), () => over(oklchToLinear(STOCK["red-500"]!), 0.15, white)],
  ] as const)("%s reads at 4.5:1 or more", (_, fg, bg) => {
    const front = typeof fg === "function" ? fg() : fg;
    expect(contrast(front, bg())).toBeGreaterThanOrEqual(4.5);
  });
});

describe("light theme controls", () => {
  const window = () => PAGE;
  const shade = (name: string) => oklchToLinear(lightToken(name));
  it.each([
    ["a switch that is off, on a white panel", "switch-off", () => WHITE],
    ["a switch that is off, on the window", "switch-off", window],
    ["a switch that is on, on a white panel", "switch-on", () => WHITE],
    ["a text field's edge, on a white panel", "field-edge", () => WHITE],
    ["a text field's edge, on the window", "field-edge", window],
    ["a focused text field's ring, on a white panel", "focus-ring", () => WHITE],
  ] as const)("%s reads at 3:1 or more", (_, token, under) => {
    expect(contrast(shade(token), under())).toBeGreaterThanOrEqual(3);
  });

  // The unchecked box's edge is the text fields' edge, drawn by the style sheet, not the engine's.
  it("draws every checkbox's edge with the text fields' edge colour", () => {
    const rule = /input\[type="checkbox"\]\s*\{([^}]*)\}/.exec(styles)?.[1] ?? "";
    expect(rule).toMatch(/appearance:\s*none/);
    expect(rule).toMatch(/border:[^;]*var\(--color-field-edge\)/);
  });

  it.each([false, true])("draws a switch (on: %s) whose track reads at 3:1 on a white panel and under its white knob", async (checked) => {
    const { render } = await import("@testing-library/react");
    const { createElement } = await import("react");
    const { Switch } = await import("../components/Switch");
    const view = render(createElement(Switch, { checked, onChange: () => undefined, label: "x" }));
    const track = view.getByRole("button").className.split(/\s+/).find((c) => c.startsWith("bg-"))!.slice(3);
    expect(contrast(WHITE, shade(track))).toBeGreaterThanOrEqual(3);
  });
});
