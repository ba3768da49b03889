import { render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { mockChannel } from "../test/channel";
import { DataFolderNotice } from "./DataFolderNotice";

describe("DataFolderNotice", () => {
  it("says the data folder is read-only, naming it", async () => {
    mockChannel().on("data_folder_notice", { read_only_folder: "/home/u/.local/share/com.korvanel.app" });
    render(<DataFolderNotice />);
    const notice = await screen.findByRole("status");
    expect(notice).toHaveTextContent("read-only file system");
    expect(notice).toHaveTextContent("/home/u/.local/share/com.korvanel.app");
  });

  it.each([
    ["a writable folder", (c: ReturnType<typeof mockChannel>) => c.on("data_folder_notice", null)],
    ["a back end without the notice", (c: ReturnType<typeof mockChannel>) => c],
  ])("shows nothing for %s", async (_, arrange) => {
    const channel = arrange(mockChannel());
    render(<DataFolderNotice />);
    await waitFor(() => expect(channel.calls("data_folder_notice")).toHaveLength(1));
    expect(screen.queryByRole("status")).toBeNull();
  });
});
