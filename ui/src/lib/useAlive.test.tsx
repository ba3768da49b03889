import { renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { useAlive } from "./useAlive";

describe("useAlive", () => {
  it("is true while mounted and false once unmounted, for the component and for each ask", () => {
    const { result, unmount } = renderHook(() => useAlive());
    const alive = result.current;
    const ask = alive.next();
    expect([alive(), ask()]).toEqual([true, true]);
    unmount();
    expect([alive(), ask()]).toEqual([false, false]);
  });

  it("lets only the latest ask write, and keeps the same check across renders", () => {
    const { result, rerender } = renderHook(() => useAlive());
    const before = result.current;
    const first = before.next();
    rerender();
    expect(result.current).toBe(before);
    const second = result.current.next();
    expect([first(), second()]).toEqual([false, true]);
    expect(result.current()).toBe(true);
  });
});
