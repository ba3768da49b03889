import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { PathText, shortenMiddle } from "./PathText";

describe("shortenMiddle", () => {
  it.each([
    ["/short", 10, "/short"],
    ["/home/u/Downloads/eicar.com", 27, "/home/u/Downloads/eicar.com"],
    ["/home/u/Downloads/eicar.com", 11, "/home…r.com"],
    ["/home/u/Downloads/eicar.com", 2, "/…"],
    ["/home/u/Downloads/eicar.com", 1, "…"],
    // Counted in code points: the emoji is never split into a lone surrogate.
    ["/a/😀😀😀😀😀😀/b", 7, "/a/…😀/b"],
  ])("%j cut to %d reads %j", (text, max, shown) => {
    const out = shortenMiddle(text, max);
    expect(out).toBe(shown);
    expect(Array.from(out).length).toBeLessThanOrEqual(max);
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
