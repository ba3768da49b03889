import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { PathText, shortenAmong, shortenMiddle } from "./PathText";

describe("shortenMiddle", () => {
  it.each([
    ["/short", 10, "/short"],
    ["/home/u/Downloads/eicar.com", 27, "/home/u/Downloads/eicar.com"],
    ["/home/u/Downloads/eicar.com", 11, "/home…r.com"],
    ["/home/u/Downloads/eicar.com", 2, "/…"],
    ["/home/u/Downloads/eicar.com", 1, "…"],
    // Counted in code points: the emoji is never split into a lone surrogate.
    ["/a/😀😀😀😀😀😀/b", 7, "/a/…😀/b"],
    // A written-out control character is kept whole at the end, or left out, never cut in half.
    ["/tmp/korvanel/home/Downloads/invoice[U+202E]fdp.exe", 22, "/tmp/k…[U+202E]fdp.exe"],
    ["/tmp/korvanel/home/Downloads/invoice[U+202E]fdp.exe", 12, "/tmp/k…p.exe"],
    ["/tmp/[U+202E]korvanel/home/Downloads/invoice.exe", 16, "/tmp/…ice.exe"],
    ["/tmp/k[U+202E]orvanel/home/Downloads/invoice.exe", 18, "/tmp/k…oice.exe"],
  ])("%j cut to %d reads %j", (text, max, shown) => {
    const out = shortenMiddle(text, max);
    expect(out).toBe(shown);
    expect(Array.from(out).length).toBeLessThanOrEqual(max);
  });
});

// Paths that read the same once their middles are cut, and the place they part.
const LOOKALIKES: [string, string[]][] = [
  ["a sibling folder near the end", ["/home/u/Downloads/a/very/long/folder/x/sample/eicar.com", "/home/u/Downloads/a/very/long/folder/y/sample/eicar.com"]],
  ["a sibling folder just after the start", ["/home/u/Downloads/alpha/some/deeply/nested/place/eicar.com", "/home/u/Downloads/bravo/some/deeply/nested/place/eicar.com"]],
  ["folders of different lengths", ["/tmp/scan/x/one/two/three/four/five/eicar.com", "/tmp/scan/xyz/one/two/three/four/five/eicar.com"]],
  ["three at once", ["/srv/a/b/c/d/e/1/f/g/h/eicar.com", "/srv/a/b/c/d/e/2/f/g/h/eicar.com", "/srv/a/b/c/d/e/3/f/g/h/eicar.com"]],
  ["folders named outside the basic plane", ["/home/u/😀😀😀/a/long/folder/name/here/x.bin", "/home/u/😀😀😀/b/long/folder/name/here/x.bin"]],
];

describe("shortenAmong", () => {
  it.each(LOOKALIKES.flatMap(([name, paths]) => [16, 24, 32, 40].map((max) => [name, max, paths] as const)))(
    "keeps %s apart at %d characters",
    (_, max, paths) => {
      const shown = paths.map((p) => shortenAmong(p, paths, max));
      expect(new Set(shown).size).toBe(paths.length);
      for (const s of shown) expect(Array.from(s).length).toBeLessThanOrEqual(max);
    },
  );

  it("never cuts a written-out control character in half", () => {
    const paths = ["/home/u/Downloads/a/[U+202E]very/long/x/eicar[U+202E]moc.exe", "/home/u/Downloads/b/[U+202E]very/long/x/eicar[U+202E]moc.exe"];
    for (let max = 12; max <= 60; max++) {
      const shown = paths.map((p) => shortenAmong(p, paths, max));
      for (const s of shown) {
        expect(s.replace(/\[U\+202E\]/g, "")).not.toMatch(/[[\]]/);
        expect(Array.from(s).length).toBeLessThanOrEqual(max);
      }
      expect(new Set(shown).size).toBe(2);
    }
  });

  // The kept start ends where the cut falls: a code there is kept whole or left out with it.
  it("never cuts the kept start inside a written-out code", () => {
    const paths = ["/a/[U+202E]b/[U+200B]c/long/folder/one/more/eicar.com", "/a/[U+202E]b/[U+200B]c/long/folder/two/more/eicar.com"];
    for (let max = 10; max <= 48; max++) {
      const shown = paths.map((p) => shortenAmong(p, paths, max));
      for (const s of shown) {
        expect(s.replace(/\[U\+(202E|200B)\]/g, ""), `${max}: ${s}`).not.toMatch(/[[\]+]/);
        expect(Array.from(s).length).toBeLessThanOrEqual(max);
      }
    }
  });

  it("cuts a path with no look-alike as shortenMiddle does, and leaves a short one whole", () => {
    const [a, b] = LOOKALIKES[0]![1];
    expect(shortenAmong(a!, [a!, "/etc/other/file"], 24)).toBe(shortenMiddle(a!, 24));
    expect(shortenAmong("/tmp/x/eicar.com", [b!], 24)).toBe("/tmp/x/eicar.com");
  });

  it("shows the parting folder from the start of its name", () => {
    const paths = LOOKALIKES[0]![1];
    expect(paths.map((p) => shortenAmong(p, paths, 24))).toEqual(["/home/…x/samp…/eicar.com", "/home/…y/samp…/eicar.com"]);
  });
});

describe("PathText", () => {
  it("shows a path with markup characters as text, cut in the middle, whole in the tooltip", () => {
    const path = "/home/u/<img src=x onerror=alert(1)>/a very long folder name/evil.exe";
    const { container } = render(<PathText value={path} max={20} />);
    expect(container.querySelector("img")).toBeNull();
    const shown = screen.getByTitle(path);
    expect(shown.textContent).toBe("/home/u/<i…/evil.exe");
  });
});
