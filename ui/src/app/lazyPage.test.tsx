import { render, screen } from "@testing-library/react";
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
});
