import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";

import { lazyPage } from "./lazyPage";

describe("deferred page", () => {
  it("fetches its code once, on first opening, and then renders at once", async () => {
    const load = vi.fn(() => Promise.resolve(() => <p>Loaded page</p>));
    const { Page } = lazyPage(load);
    expect(load).not.toHaveBeenCalled();
    const first = render(<Page />);
    expect(screen.queryByText("Loaded page")).toBeNull();
    expect(await screen.findByText("Loaded page")).toBeInTheDocument();
    first.unmount();
    render(<Page />);
    expect(screen.getByText("Loaded page")).toBeInTheDocument();
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("keeps what a page first shown through the fetch holds when the frame draws it again", async () => {
    function Counter() {
      const [n, setN] = useState(0);
      return <button onClick={() => setN(n + 1)}>{`clicked ${n}`}</button>;
    }
    const { Page } = lazyPage<{ tick: number }>(() => Promise.resolve(Counter));
    const view = render(<Page tick={0} />);
    await userEvent.click(await screen.findByRole("button", { name: "clicked 0" }));
    expect(screen.getByRole("button")).toHaveTextContent("clicked 1");
    await act(async () => view.rerender(<Page tick={1} />));
    expect(screen.getByRole("button")).toHaveTextContent("clicked 1");
  });
});
