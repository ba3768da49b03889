import { screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { renderApp } from "../test/render";

const KEPT = "/home/u/.local/share/com.korvanel.app/settings.json.unreadable.2";

describe("the notice of settings that were reset", () => {
  it("tells that the settings could not be read and were reset, and where the copy is", async () => {
    const { channel, user } = await renderApp((c) =>
      c.on("settings_reset_notice", { kept_copy: KEPT }).on("dismiss_settings_reset_notice", null),
    );
    const notice = await screen.findByText("Your settings could not be read and were reset to the defaults.");
    expect(notice.closest('[role="alert"]')?.textContent).toContain(KEPT);
    await user.click(screen.getByRole("button", { name: "Dismiss" }));
    await waitFor(() => expect(screen.queryByText(/were reset to the defaults/)).toBeNull());
    expect(channel.calls("dismiss_settings_reset_notice")).toHaveLength(1);
  });

  it("shows nothing when no file was reset, or when the back end cannot say", async () => {
    for (const answer of [null, undefined]) {
      const { unmount, channel } = await renderApp((c) => {
        if (answer === null) c.on("settings_reset_notice", null);
      });
      await waitFor(() => expect(channel.calls("settings_reset_notice").length).toBeGreaterThan(0));
      expect(screen.queryByText(/were reset to the defaults/)).toBeNull();
      unmount();
    }
  });
});
