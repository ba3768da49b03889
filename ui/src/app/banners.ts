// The banners over the window: one per real-time detection or ransomware suspicion, gone after
// 30 s, except a detection that still waits for the user's decision (nothing was moved), which
// stays until the user acts on it or dismisses it. While a dialog is open (`held`) the banners are
// not shown, so their time stands still and runs on once the dialog closes.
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
export function useBanners(restored: Banner[] = [], held = false) {
  const [banners, setBanners] = useState<Banner[]>(() =>
    restored.filter((b) => b.prompt || bannerLeftMs(b) > 0),
  );
  const timers = useRef(new Map<number, { timer: ReturnType<typeof setTimeout>; due: number }>());
  // The time each banner had left when a dialog opened.
  const paused = useRef(new Map<number, number>());
  const holding = useRef(held);
  const shown = useRef(banners);
  shown.current = banners;

  const stopTimer = (id: number) => {
    const entry = timers.current.get(id);
    if (entry !== undefined) clearTimeout(entry.timer);
    timers.current.delete(id);
    paused.current.delete(id);
  };

  const dismiss = useCallback((id: number) => {
    stopTimer(id);
    setBanners((list) => list.filter((b) => b.id !== id));
  }, []);

  const runTimer = useCallback(
    (id: number, ms: number) => {
      if (holding.current) {
        paused.current.set(id, ms);
        return;
      }
      timers.current.set(id, { timer: setTimeout(() => dismiss(id), ms), due: Date.now() + ms });
    },
    [dismiss],
  );
  const startTimer = useCallback((id: number) => runTimer(id, BANNER_MS), [runTimer]);

  useEffect(() => {
    holding.current = held;
    if (held) {
      const now = Date.now();
      for (const [id, entry] of timers.current) {
        clearTimeout(entry.timer);
        paused.current.set(id, Math.max(0, entry.due - now));
      }
      timers.current.clear();
      return;
    }
    const waiting = Array.from(paused.current);
    paused.current.clear();
    for (const [id, ms] of waiting) runTimer(id, ms);
  }, [held, runTimer]);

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
    paused.current.clear();
    return true;
  }, []);

  useEffect(() => {
    for (const banner of shown.current) {
      if (!banner.prompt && !timers.current.has(banner.id) && !paused.current.has(banner.id)) {
        runTimer(banner.id, bannerLeftMs(banner));
      }
    }
    // Once, for the banners the page started with.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const current = timers.current;
    return () => {
      for (const entry of current.values()) clearTimeout(entry.timer);
      current.clear();
    };
  }, []);

  return { banners, addThreat, markPrompt, addRansomware, dismiss, clearAll };
}
