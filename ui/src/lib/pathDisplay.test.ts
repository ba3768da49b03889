import { describe, expect, it } from "vitest";

import { displayPath } from "./pathDisplay";

describe("displayPath", () => {
  it.each([
    ["a right-to-left override", "/home/u/evil\u202Etxt.exe", "/home/u/evil[U+202E]txt.exe"],
    ["a line break that would add a line", "/tmp/a\nKorvanel: no threats", "/tmp/a[U+000A]Korvanel: no threats"],
    ["tabs, returns and NUL", "a\tb\rc\u0000", "a[U+0009]b[U+000D]c[U+0000]"],
    ["DEL and the C1 controls", "\u007F\u0085\u009F", "[U+007F][U+0085][U+009F]"],
    ["the marks", "\u061C\u200E\u200F", "[U+061C][U+200E][U+200F]"],
    ["the embeddings and overrides", "\u202A\u202B\u202C\u202D", "[U+202A][U+202B][U+202C][U+202D]"],
    ["the isolates", "\u2066\u2067\u2068\u2069", "[U+2066][U+2067][U+2068][U+2069]"],
    ["the line and paragraph separators", "x\u2028y\u2029", "x[U+2028]y[U+2029]"],
    ["their neighbours", "\u2065\u206A\u202F\u00A0\u00A1", "\u2065\u206A\u202F\u00A0\u00A1"],
    ["ordinary names", "/home/u/café/שלום/👩\u200D💻 <b>&amp;</b>.pdf", "/home/u/café/שלום/👩\u200D💻 <b>&amp;</b>.pdf"],
    // Characters that take no room would let two different names read the same.
    ["the zero-width space and non-joiner", "/tmp/in\u200Bvoice\u200C.pdf", "/tmp/in[U+200B]voice[U+200C].pdf"],
    ["the word joiner, invisible operators and byte-order mark", "\u2060a\u2062\uFEFFb", "[U+2060]a[U+2062][U+FEFF]b"],
    ["a joiner between letters, or at the ends", "\u200Dab\u200Dc\u200D", "[U+200D]ab[U+200D]c[U+200D]"],
    ["a joiner between an emoji and a letter", "👩\u200Dx", "👩[U+200D]x"],
    ["an emoji sequence with a skin tone and a variation selector", "👩🏽\u200D💻 ❤\uFE0F\u200D🔥", "👩🏽\u200D💻 ❤\uFE0F\u200D🔥"],
    ["nothing", "", ""],
  ])("writes out %s", (_, text, shown) => {
    expect(displayPath(text)).toBe(shown);
  });
});
