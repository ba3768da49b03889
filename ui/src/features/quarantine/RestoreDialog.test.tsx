import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";

import type { QuarantineEntry } from "../../api";
import { mockChannel } from "../../test/channel";
import { RestoreDialog } from "./RestoreDialog";

const entry: QuarantineEntry = {
  id: 7,
  original_path: "/home/u/docs/report.docx",
  signature_name: "Macro.Dropper",
  severity: "Critical",
  file_hash: "ab".repeat(32),
  quarantined_at: 1_700_000_000,
  encrypted_path: "7.qbin",
  original_size: 2048,
  status: "quarantined",
};

// The file the user wrote since the threat was quarantined, as restore_destination names it.
const existing = { path: entry.original_path, size: 1536, modified_ns: "1765000000123456789" };

async function open(destination: unknown) {
  const channel = mockChannel().on("restore_destination", destination).on("restore_quarantined", null);
  const onRestored = vi.fn();
  const user = userEvent.setup({ delay: null });
  render(<RestoreDialog entry={entry} onClose={() => {}} onRestored={onRestored} />);
  await waitFor(() => expect(channel.calls("restore_destination")).toEqual([{ id: 7, target: null }]));
  return { channel, user, onRestored };
}

describe("RestoreDialog", () => {
  // Ticking the Critical box is no consent to replace the file that is there now: the dialog names
  // that file and the user picks what happens to it, or nothing is restored.
  it.each([
    ["Replace that file with the restored one", { replace_size: 1536, replace_modified_ns: "1765000000123456789" }],
    ["Keep that file and restore beside it under a new name", { beside: true }],
  ])("asks about the file already there before it restores: %s", async (option, consent) => {
    const { channel, user, onRestored } = await open(existing);
    expect(await screen.findByText(/A file is already there: 1\.5 KB, last changed/)).toBeInTheDocument();
    const restore = screen.getByRole("button", { name: "Restore" });
    await user.click(screen.getByRole("checkbox"));
    expect(restore).toBeDisabled();
    await user.click(screen.getByRole("radio", { name: option }));
    expect(restore).toBeEnabled();
    await user.click(restore);
    await waitFor(() => expect(onRestored).toHaveBeenCalled());
    expect(channel.calls("restore_quarantined")).toEqual([{ id: 7, target: null, force: true, ...consent }]);
  });

  it("with nothing there, restores with the Critical consent alone", async () => {
    const { channel, user, onRestored } = await open(null);
    const restore = screen.getByRole("button", { name: "Restore" });
    await user.click(screen.getByRole("checkbox"));
    await waitFor(() => expect(restore).toBeEnabled());
    expect(screen.queryByRole("radio")).toBeNull();
    await user.click(restore);
    await waitFor(() => expect(onRestored).toHaveBeenCalled());
    expect(channel.calls("restore_quarantined")).toEqual([{ id: 7, target: null, force: true }]);
  });

  it("keeps a restore's error, with its cause, in the dialog", async () => {
    const { channel, user, onRestored } = await open(null);
    channel.fail("restore_quarantined", "write restored file to /home/u/docs/report.docx: Permission denied (os error 13)");
    await user.click(screen.getByRole("checkbox"));
    await user.click(screen.getByRole("button", { name: "Restore" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Permission denied");
    expect(onRestored).not.toHaveBeenCalled();
  });
});
