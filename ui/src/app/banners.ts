// The banners over the window: one per real-time detection or ransomware suspicion, gone after
// 30 s, except a detection that still waits for the user's decision (nothing was moved), which
// stays until the user acts on it or dismisses it.
import { useCallback, useEffect, useRef, useState } from "react";

import type { RansomwareSuspectedEvent, RealtimeHitEvent } from "../api";

export const BANNER_MS = 30_000;

export type Banner =
  | { kind: "threat"; id: number; payload: RealtimeHitEvent; prompt: boolean }
  | { kind: "ransomware"; id: number; payload: RansomwareSuspectedEvent; prompt: false };

let last = 0;
function bannerId(): number {
  // The clock plus a random fraction, kept rising so two banners in one millisecond differ.
  last = Math.max(Date.now() + Math.random(), last + 0.001);
  return last;
}

// A banner's id is the clock at its making, so what is left of its time follows from it.
function bannerLeftMs(banner: Banner): number {
  return Math.max(0, BANNER_MS - (Date.now() - banner.id));
}

const sameHit = (a: RealtimeHitEvent, b: RealtimeHitEvent) =>
  a.hit.path === b.hit.path && a.hit.hash === b.hit.hash;

// `restored` are the banners a page before this one showed (see windowState): each keeps the time
// it had left, and those whose time is up are not shown again.
export function useBanners(restored: Banner[] = []) {
  const [banners, setBanners] = useState<Banner[]>(() =>
    restored.filter((b) => b.prompt || bannerLeftMs(b) > 0),
  );
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());
  const shown = useRef(banners);
  shown.current = banners;

  const stopTimer = (id: number) => {
    const timer = timers.current.get(id);
    if (timer !== undefined) clearTimeout(timer);
    timers.current.delete(id);
  };

  const dismiss = useCallback((id: number) => {
    stopTimer(id);
    setBanners((list) => list.filter((b) => b.id !== id));
  }, []);

  const startTimer = useCallback(
    (id: number) => timers.current.set(id, setTimeout(() => dismiss(id), BANNER_MS)),
    [dismiss],
  );

  const add = useCallback(
    (banner: Banner) => {
      setBanners((list) => [...list, banner]);
      startTimer(banner.id);
    },
    [startTimer],
  );

  const addThreat = useCallback(
    (payload: RealtimeHitEvent) => add({ kind: "threat", id: bannerId(), payload, prompt: false }),
    [add],
  );

  // The watcher sends "quarantine-prompt" right after "realtime-threat" for a detection it left
  // in place: that banner becomes a question and no longer times out.
  const markPrompt = useCallback((payload: RealtimeHitEvent) => {
    setBanners((list) => {
      const target = [...list].reverse().find((b) => b.kind === "threat" && !b.prompt && sameHit(b.payload, payload));
      if (target) {
        stopTimer(target.id);
        return list.map((b): Banner => (b.id === target.id && b.kind === "threat" ? { ...b, prompt: true } : b));
      }
      return [...list, { kind: "threat" as const, id: bannerId(), payload, prompt: true }];
    });
  }, []);

  const addRansomware = useCallback(
    (payload: RansomwareSuspectedEvent) => add({ kind: "ransomware", id: bannerId(), payload, prompt: false }),
    [add],
  );

  // Answers whether there was anything to clear.
  const clearAll = useCallback(() => {
    if (shown.current.length === 0) return false;
    setBanners([]);
    for (const id of Array.from(timers.current.keys())) stopTimer(id);
    return true;
  }, []);

  useEffect(() => {
    for (const banner of shown.current) {
      if (!banner.prompt && !timers.current.has(banner.id)) {
        timers.current.set(banner.id, setTimeout(() => dismiss(banner.id), bannerLeftMs(banner)));
      }
    }
    // Once, for the banners the page started with.
  }, [dismiss]);

  useEffect(() => {
    const current = timers.current;
    return () => {
      for (const timer of current.values()) clearTimeout(timer);
      current.clear();
    };
  }, []);

  return { banners, addThreat, markPrompt, addRansomware, dismiss, clearAll };
}
