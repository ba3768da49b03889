// For tests that make a component throw on purpose: React in development reports the error twice,
// as a window error event (which jsdom prints with its stack) and on console.error. Both are
// expected there, and would bury the run's real failures.
import { vi } from "vitest";

// Silences both until the returned function is called.
export function silenceRenderErrors(): () => void {
  const quiet = (event: ErrorEvent) => event.preventDefault();
  window.addEventListener("error", quiet);
  const console_ = vi.spyOn(console, "error").mockImplementation(() => undefined);
  return () => {
    window.removeEventListener("error", quiet);
    console_.mockRestore();
  };
}
