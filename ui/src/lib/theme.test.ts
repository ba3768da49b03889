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

// WCAG contrast of the light theme's colours, computed from the tokens themselves.
type Rgb = [number, number, number];

function lightToken(name: string): string {
  const block = /:root:not\(\.dark\)\s*\{([^}]*)\}/.exec(styles)?.[1] ?? "";
  const value = new RegExp(`--color-${name}:\\s*([^;]+);`).exec(block)?.[1];
  if (!value) throw new Error(`no light value for ${name}`);
  return value.trim();
}

// oklch(L% C H) to linear sRGB, by the OKLab matrices.
function oklchToLinear(text: string): Rgb {
  const m = /oklch\(([\d.]+)%\s+([\d.]+)\s+([\d.]+|none)\)/.exec(text);
  if (!m) throw new Error(`not an oklch colour: ${text}`);
  const l = Number(m[1]) / 100;
  const c = Number(m[2]);
  const h = m[3] === "none" ? 0 : (Number(m[3]) * Math.PI) / 180;
  const a = c * Math.cos(h);
  const b = c * Math.sin(h);
  const l_ = (l + 0.3963377774 * a + 0.2158037573 * b) ** 3;
  const m_ = (l - 0.1055613458 * a - 0.0638541728 * b) ** 3;
  const s_ = (l - 0.0894841775 * a - 1.291485548 * b) ** 3;
  const clamp = (v: number) => Math.min(1, Math.max(0, v));
  return [
    clamp(4.0767416621 * l_ - 3.3077115913 * m_ + 0.2309699292 * s_),
    clamp(-1.2684380046 * l_ + 2.6097574011 * m_ - 0.3413193965 * s_),
    clamp(-0.0041960863 * l_ - 0.7034186147 * m_ + 1.707614701 * s_),
  ];
}

// Stock Tailwind 500s, which the light theme leaves as they are.
const STOCK: Record<string, string> = { "orange-500": "oklch(70.5% 0.213 47.604)", "red-500": "oklch(63.7% 0.237 25.331)" };

const toSrgb = (v: number) => (v <= 0.0031308 ? 12.92 * v : 1.055 * v ** (1 / 2.4) - 0.055);
const toLinear = (v: number) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);

// `top` at `alpha` over `under`, blended in sRGB as the browser does.
function over(top: Rgb, alpha: number, under: Rgb): Rgb {
  return top.map((t, i) => toLinear(alpha * toSrgb(t) + (1 - alpha) * toSrgb(under[i]!))) as Rgb;
}

const luminance = ([r, g, b]: Rgb) => 0.2126 * r + 0.7152 * g + 0.0722 * b;
function contrast(x: Rgb, y: Rgb): number {
  const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
  return (hi! + 0.05) / (lo! + 0.05);
}

describe("light theme contrast", () => {
  const white: Rgb = [1, 1, 1];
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
