import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";

import { mockChannel } from "../test/channel";
import { hitFixture } from "../test/fixtures";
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
  it("looks up the hash's reputation and shows it", async () => {
    const channel = mockChannel().on("check_file_reputation", reputation());
    render(<ThreatDetailModal threat={hitFixture()} onClose={() => undefined} />);
    expect(await screen.findByText(/Detected by/)).toHaveTextContent("Detected by 30 of 70 engines");
    expect(screen.getByText("Emotet")).toBeInTheDocument();
    expect(channel.calls("check_file_reputation")).toEqual([{ hash: hitFixture().hash }]);
  });

  it.each([
    ["a short hash", hitFixture({ hash: "abc" }), 0],
    ["a 64-character hash", hitFixture(), 1],
  ])("with %s makes %i lookups", async (_, threat, calls) => {
    const channel = mockChannel().on("check_file_reputation", reputation({ verdict: "unknown" }));
    render(<ThreatDetailModal threat={threat} onClose={() => undefined} />);
    await waitFor(() => expect(channel.calls("check_file_reputation")).toHaveLength(calls));
    expect(screen.queryByText("Cloud reputation (live)")).toBeNull();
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
});
