// The command channel of the window shell: the only way the page reaches the back end.
//
// The shell injects `window.__KORVANEL__` into the main window before any page script runs.
// Everything else in the front end goes through `invoke` and `listen` here, so tests mock this one
// module.

export interface ChannelEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: ChannelEvent<unknown>) => void): Promise<UnlistenFn>;
}

declare global {
  interface Window {
    __KORVANEL__?: ShellBridge;
  }
}

function bridge(): ShellBridge {
  const shell = window.__KORVANEL__;
  if (!shell) throw new Error("the window shell's command channel is not available");
  return shell;
}

// Calls a command; rejects with the command's error text unchanged.
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(cmd, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error instanceof Error ? error.message : String(error));
  }
}

// Follows a named event until the returned function is called.
export function listen<T>(
  event: string,
  handler: (event: ChannelEvent<T>) => void,
): Promise<UnlistenFn> {
  try {
    return bridge().listen(event, handler as (event: ChannelEvent<unknown>) => void);
  } catch (error) {
    return Promise.reject(error instanceof Error ? error.message : String(error));
  }
}

// Rejections of the channel are texts, but a thrown Error or anything else may reach a catch:
// this gives the text to show in every case.
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// Sends an event to the page's own listeners (it never reaches the back end's listeners).
export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke<void>("plugin:event|emit", { event, payload: payload ?? null });
}
