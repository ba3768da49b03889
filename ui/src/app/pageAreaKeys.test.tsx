import { fireEvent, render, screen } from "@testing-library/react";
import { useRef } from "react";
import { describe, expect, it, vi } from "vitest";

import { pageAreaMove, usePageAreaKeys } from "./usePageAreaKeys";

function Frame() {
  const area = useRef<HTMLElement>(null);
  usePageAreaKeys(area);
  return (
    <div>
      <nav aria-label="Pages">
        <button type="button">Dashboard</button>
      </nav>
      <input aria-label="Search" />
      <main ref={area} aria-label="Page">
        <button type="button">In the page</button>
      </main>
    </div>
  );
}

function renderFrame() {
  render(<Frame />);
  const main = screen.getByRole("main");
  Object.defineProperty(main, "clientHeight", { value: 400 });
  Object.defineProperty(main, "scrollHeight", { value: 2000 });
  const scrollBy = vi.fn();
  const scrollTo = vi.fn();
  Object.assign(main, { scrollBy, scrollTo });
  return { scrollBy, scrollTo };
}

describe("the keys that scroll a page", () => {
  it.each([
    ["PageDown", false, { by: 350 }],
    ["PageUp", false, { by: -350 }],
    [" ", false, { by: 350 }],
    [" ", true, { by: -350 }],
    ["ArrowDown", false, { by: 40 }],
    ["Home", false, { to: 0 }],
    ["End", false, { to: 2000 }],
    ["a", false, null],
  ])("move the page area for %j (shift %s)", (key, shift, move) => {
    expect(pageAreaMove(key, shift, 400, 2000)).toEqual(move);
  });

  it("scroll the page area, not the window's frame, when nothing has the focus", () => {
    const { scrollBy, scrollTo } = renderFrame();
    const down = fireEvent.keyDown(document.body, { key: "PageDown" });
    expect(down).toBe(false); // taken: the frame does not move
    expect(scrollBy).toHaveBeenCalledWith({ top: 350 });
    fireEvent.keyDown(document.body, { key: "End" });
    expect(scrollTo).toHaveBeenCalledWith({ top: 2000 });
  });

  it("reach the page area from the sidebar's buttons, whose own keys stay theirs", () => {
    const { scrollBy } = renderFrame();
    const button = screen.getByRole("button", { name: "Dashboard" });
    fireEvent.keyDown(button, { key: "PageDown" });
    expect(scrollBy).toHaveBeenCalledTimes(1);
    expect(fireEvent.keyDown(button, { key: " " })).toBe(true); // Space presses the button
    expect(scrollBy).toHaveBeenCalledTimes(1);
  });

  it("are left to whatever takes them itself", () => {
    const { scrollBy, scrollTo } = renderFrame();
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Search" }), { key: "End" });
    fireEvent.keyDown(screen.getByRole("button", { name: "In the page" }), { key: "PageDown" });
    fireEvent.keyDown(document.body, { key: "PageDown", ctrlKey: true });
    expect(scrollBy).not.toHaveBeenCalled();
    expect(scrollTo).not.toHaveBeenCalled();
  });
});
