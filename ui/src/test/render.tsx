// Renders the whole application against a mock channel that answers what the frame itself
// needs; tests add or override answers for what they exercise.
import { render, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { StrictMode } from "react";

import App from "../app/App";
import { RootErrorBoundary } from "../components/ErrorBoundary";
import { mockChannel, type MockChannel } from "./channel";
import { settingsFixture } from "./fixtures";

export async function renderApp(arrange: (channel: MockChannel) => void = () => undefined) {
  const channel = mockChannel().on("get_settings", settingsFixture()).on("unread_alerts_count", 0);
  arrange(channel);
  const user = userEvent.setup({ delay: null });
  const view = render(
    <StrictMode>
      <RootErrorBoundary>
        <App />
      </RootErrorBoundary>
    </StrictMode>,
  );
  // Past the start-up gate: the empty checking panel is gone.
  await waitFor(() => {
    if (document.querySelector('[aria-busy="true"]')) throw new Error("still checking");
  });
  return { channel, user, ...view };
}
