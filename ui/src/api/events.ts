// Subscriptions to the back end's events. `subscribe` answers a plain function that removes the
// handler whether or not the shell has confirmed the subscription yet: when it is called early,
// the subscription is removed as soon as it is confirmed and the handler never runs. Without
// this, StrictMode's mount-unmount-mount leaves two live handlers.
import { useEffect, useRef } from "react";

import { listen } from "./channel";
import type { EventName, EventPayloads } from "./types";

export function subscribe<E extends EventName>(
  event: E,
  handler: (payload: EventPayloads[E]) => void,
): () => void {
  let active = true;
  let unlisten: (() => void) | null = null;
  listen<EventPayloads[E]>(event, (e) => {
    if (active) handler(e.payload);
  }).then(
    (stop) => {
      if (active) unlisten = stop;
      else stop();
    },
    (error: unknown) => {
      console.error(`[korvanel] listen ${event} failed:`, error);
    },
  );
  return () => {
    active = false;
    if (unlisten) {
      unlisten();
      unlisten = null;
    }
  };
}

// Follows an event for the lifetime of the calling component; the newest handler is used, so
// callers need not memoise it.
export function useEvent<E extends EventName>(
  event: E,
  handler: (payload: EventPayloads[E]) => void,
): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => subscribe(event, (payload) => latest.current(payload)), [event]);
}
