import { describe, expect, it } from "vitest";

// Pictographs and symbol glyphs come from fonts a Linux desktop may not have (emoji, dingbats,
// geometric shapes): drawn as text they show as empty boxes, so every icon is an inline SVG.
const MISSING_GLYPHS = /[\p{Extended_Pictographic}\u2600-\u27bf\u25a0-\u25ff\u2b00-\u2bff\u221e\ufe0f]/u;

const sources = import.meta.glob<string>(["../**/*.{ts,tsx}", "!../**/*.test.{ts,tsx}", "!../test/**"], {
  query: "?raw",
  import: "default",
  eager: true,
});

describe("icons", () => {
  it("no source draws a glyph the fonts may lack", () => {
    const found: string[] = [];
    for (const [file, text] of Object.entries(sources)) {
      text.split("\n").forEach((line, i) => {
        const m = MISSING_GLYPHS.exec(line);
        if (m) found.push(`${file}:${i + 1} ${m[0]}`);
      });
    }
    expect(found).toEqual([]);
  });
});

// Text under 12 px is too small to read at a desktop's distance: captions, chips, table headers
// and the chart's days included.
describe("text sizes", () => {
  it("no source sets text under 12 px", () => {
    const small = /text-\[(\d+(?:\.\d+)?)px\]|fontSize=\{(\d+(?:\.\d+)?)\}|text-\[0?\.\d+rem\]/g;
    const found: string[] = [];
    for (const [file, text] of Object.entries(sources)) {
      text.split("\n").forEach((line, i) => {
        for (const m of line.matchAll(small)) {
          const px = Number(m[1] ?? m[2] ?? 0);
          if (m[0].includes("rem") || px < 12) found.push(`${file}:${i + 1} ${m[0]}`);
        }
      });
    }
    expect(found).toEqual([]);
  });
});
