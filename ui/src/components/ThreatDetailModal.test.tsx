import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";

import { mockChannel } from "../test/channel";
import { hitFixture } from "../test/fixtures";
import { shownToasts } from "../test/toasts";
import { reputationTone, ThreatDetailModal } from "./ThreatDetailModal";

const reputation = (over = {}) => ({
  hash: "h",
  verdict: "malicious",
  detection_count: 30,
  engines_total: 70,
  first_seen: null,
  family: "Emotet",
  sources: ["cloud"],
  ...over,
});

describe("threat detail dialog", () => {
  it("sends nothing on opening, and asks the cloud only when told, saying what it sends", async () => {
    const channel = mockChannel().on("check_file_reputation", reputation());
    const user = userEvent.setup();
    render(<ThreatDetailModal threat={hitFixture()} onClose={() => undefined} />);
    await act(async () => undefined);
    expect(channel.calls("check_file_reputation")).toEqual([]);
    expect(screen.getByText("Sends this file's SHA-256 (not the file) to Korvanel's cloud service.")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Check reputation online" }));
    expect(await screen.findByText(/Detected by/)).toHaveTextContent("Detected by 30 of 70 engines");
    expect(screen.getByText("Emotet")).toBeInTheDocument();
    expect(channel.calls("check_file_reputation")).toEqual([{ hash: hitFixture().hash }]);
  });

  it.each([
    ["no record", (c: ReturnType<typeof mockChannel>) => c.on("check_file_reputation", reputation({ verdict: "unknown" })), "The cloud service has no record of this file."],
    ["a failure", (c: ReturnType<typeof mockChannel>) => c.fail("check_file_reputation", "cloud unreachable"), "Could not check the reputation: cloud unreachable"],
  ])("says so when the lookup finds %s", async (_, arrange, text) => {
    arrange(mockChannel());
    const user = userEvent.setup();
    render(<ThreatDetailModal threat={hitFixture()} onClose={() => undefined} />);
    await user.click(screen.getByRole("button", { name: "Check reputation online" }));
    expect(await screen.findByText(text)).toBeInTheDocument();
  });

  it("offers no lookup for a hash that is not a SHA-256", () => {
    mockChannel();
    render(<ThreatDetailModal threat={hitFixture({ hash: "abc" })} onClose={() => undefined} />);
    expect(screen.queryByRole("button", { name: "Check reputation online" })).toBeNull();
  });

  it.each([
    [{ detection_count: 21, engines_total: 70 }, "text-red-300"],
    [{ detection_count: 1, engines_total: 70 }, "text-amber-300"],
    [{ detection_count: 0, engines_total: 70 }, "text-zinc-300"],
    [{ detection_count: 5, engines_total: 0 }, "text-amber-300"],
  ])("%j is drawn %s", (counts, tone) => {
    expect(reputationTone(counts)).toBe(tone);
  });

  it("closes after a successful action and keeps the error of a failed one", async () => {
    mockChannel().fail("check_file_reputation", "offline");
    const user = userEvent.setup();
    const onClose = vi.fn();
    const onRestore = vi.fn().mockRejectedValueOnce("refusing to restore Critical threat without explicit force").mockResolvedValueOnce(null);
    const onDelete = vi.fn();
    render(<ThreatDetailModal threat={hitFixture()} inQuarantine onClose={onClose} onRestore={onRestore} onDelete={onDelete} onQuarantine={vi.fn()} />);
    expect(screen.queryByRole("button", { name: "Quarantine" })).toBeNull();
    await user.click(screen.getByRole("button", { name: "Restore" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Restore failed: A Critical threat is restored only with a forced restore.");
    expect(onClose).not.toHaveBeenCalled();
    await user.click(screen.getByRole("button", { name: "Restore" }));
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    expect(onRestore).toHaveBeenCalledWith(hitFixture());
  });

  it("closes on Esc and on a click outside the panel, not inside", async () => {
    mockChannel().fail("check_file_reputation", "offline");
    const user = userEvent.setup();
    const onClose = vi.fn();
    const { container } = render(<ThreatDetailModal threat={hitFixture()} onClose={onClose} />);
    await user.click(screen.getByText("File path"));
    expect(onClose).not.toHaveBeenCalled();
    await user.click(container.firstElementChild as HTMLElement);
    expect(onClose).toHaveBeenCalledTimes(1);
    await user.keyboard("{Escape}");
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it("copies the path and says so", async () => {
    mockChannel().fail("check_file_reputation", "offline");
    const user = userEvent.setup();
    render(<ThreatDetailModal threat={hitFixture()} onClose={() => undefined} />);
    await user.click(screen.getAllByRole("button", { name: "Copy" })[0]!);
    expect(await screen.findByRole("button", { name: "Copied" })).toBeInTheDocument();
    expect(await navigator.clipboard.readText()).toBe(hitFixture().path);
  });

  it("says what a quarantine did and gives the focus back to what opened the dialog", async () => {
    mockChannel().fail("check_file_reputation", "offline");
    const user = userEvent.setup();
    function Opener() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button type="button" onClick={() => setOpen(true)}>
            EICAR-Test-File
          </button>
          {open && <ThreatDetailModal threat={hitFixture()} onClose={() => setOpen(false)} onQuarantine={async () => null} />}
        </>
      );
    }
    render(<Opener />);
    await user.click(screen.getByRole("button", { name: "EICAR-Test-File" }));
    await user.click(screen.getByRole("button", { name: "Quarantine" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(shownToasts().map((t) => [t.variant, t.message])).toEqual([["success", "Quarantined EICAR-Test-File"]]);
    expect(screen.getByRole("button", { name: "EICAR-Test-File" })).toHaveFocus();
  });

  it("with its opener gone, puts the focus on the page's heading without scrolling the page", async () => {
    mockChannel().fail("check_file_reputation", "offline");
    const user = userEvent.setup();
    const focus = vi.spyOn(HTMLElement.prototype, "focus");
    function Page() {
      const [open, setOpen] = useState(false);
      return (
        <main>
          <h1>Dashboard</h1>
          {!open && (
            <button type="button" onClick={() => setOpen(true)}>
              EICAR-Test-File
            </button>
          )}
          {open && <ThreatDetailModal threat={hitFixture()} onClose={() => setOpen(false)} onQuarantine={async () => null} />}
        </main>
      );
    }
    render(<Page />);
    await user.click(screen.getByRole("button", { name: "EICAR-Test-File" }));
    await user.click(screen.getByRole("button", { name: "Quarantine" }));
    await waitFor(() => expect(screen.getByRole("heading", { name: "Dashboard" })).toHaveFocus());
    expect(focus.mock.contexts.at(-1)).toBe(screen.getByRole("heading", { name: "Dashboard" }));
    expect(focus.mock.calls.at(-1)).toEqual([{ preventScroll: true }]);
  });
});
