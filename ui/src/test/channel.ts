// A stand-in for the window shell's command channel, installed as window.__KORVANEL__ so the
// whole api module runs as it does in the window. Commands without an answer are refused with
// the shell's own text, as commands the back end does not have yet are.
import { act } from "@testing-library/react";

type Answer = unknown | ((args: Record<string, unknown>) => unknown);
type Handler = (event: { event: string; id: number; payload: unknown }) => void;

export interface MockChannel {
  // Answers `cmd` with a value, or with what a function of the arguments gives (it may throw or
  // return a promise).
  on(cmd: string, answer: Answer): MockChannel;
  // Rejects `cmd` with this text.
  fail(cmd: string, text: string): MockChannel;
  // Every call of `cmd` so far, as its argument records.
  calls(cmd: string): Record<string, unknown>[];
  // All command names called, in order.
  names(): string[];
  // Delivers an event to the page's live listeners, inside act().
  emit(event: string, payload: unknown): Promise<void>;
  listenerCount(event: string): number;
  // Holds every listen() answer until the returned function is called.
  holdListens(): () => Promise<void>;
}

export function mockChannel(): MockChannel {
  const answers = new Map<string, Answer>();
  const log: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Map<number, Handler>>();
  let nextId = 1;
  let held: (() => void)[] | null = null;

  const bridge = {
    invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
      log.push({ cmd, args });
      if (!answers.has(cmd)) return Promise.reject(`Command ${cmd} not found`);
      const answer = answers.get(cmd);
      try {
        const value = typeof answer === "function" ? (answer as (a: typeof args) => unknown)(args) : answer;
        return Promise.resolve(value);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event: string, handler: Handler): Promise<() => void> {
      const id = nextId++;
      const register = () => {
        let forEvent = listeners.get(event);
        if (!forEvent) listeners.set(event, (forEvent = new Map()));
        forEvent.set(id, handler);
        return () => {
          listeners.get(event)?.delete(id);
        };
      };
      if (held) {
        const queue = held;
        return new Promise((resolve) => queue.push(() => resolve(register())));
      }
      return Promise.resolve(register());
    },
    emit(): Promise<void> {
      return Promise.resolve();
    },
  };
  window.__KORVANEL__ = bridge;

  const channel: MockChannel = {
    on(cmd, answer) {
      answers.set(cmd, answer);
      return channel;
    },
    fail(cmd, text) {
      answers.set(cmd, () => {
        throw text;
      });
      return channel;
    },
    calls: (cmd) => log.filter((c) => c.cmd === cmd).map((c) => c.args),
    names: () => log.map((c) => c.cmd),
    async emit(event, payload) {
      await act(async () => {
        for (const handler of Array.from(listeners.get(event)?.values() ?? [])) {
          handler({ event, id: 0, payload });
        }
      });
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    holdListens() {
      held = [];
      return async () => {
        const queue = held ?? [];
        held = null;
        await act(async () => {
          for (const release of queue) release();
        });
      };
    },
  };
  return channel;
}
