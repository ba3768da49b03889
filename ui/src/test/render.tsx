// Renders the whole application against a mock channel that answers what the frame itself
// needs; tests add or override answers for what they exercise.
import { act, render, waitFor } from "@testing-library/react";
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

// Lets the window answer what was just done: queued answers are taken, then it waits for every page
// chunk and every "loading" text to be gone, however slow the machine.
export async function settled(): Promise<void> {
  await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
  await waitFor(
    () => {
      if (document.querySelector('[aria-busy="true"]')) throw new Error("a page is still loading");
      if (/Loading…|Cargando…/.test(document.body.textContent ?? "")) throw new Error("still loading");
    },
    { timeout: 15_000 },
  );
  await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
}
