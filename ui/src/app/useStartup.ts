// What the window does before and around its first page: the start-up gate that picks the
// wizard or the pages, the first-page mark, and the unread alert count for the sidebar.
import { useCallback, useEffect, useState } from "react";

import { getSettings, unreadAlertsCount } from "../api";
import { showTheme } from "../lib/theme";
import { useAlive } from "../lib/useAlive";

export type Phase = "checking" | "wizard" | "ready";

export const UNREAD_POLL_MS = 10_000;
// Set once, when the first real content replaces the start-up panel; the end-to-end test reads it
// against the window's load event.
export const FIRST_PAGE_MARK = "korvanel-first-page";

function markFirstPage() {
  try {
    if (performance.getEntriesByName(FIRST_PAGE_MARK).length === 0) performance.mark(FIRST_PAGE_MARK);
  } catch {
    // No performance timeline: nothing to measure.
  }
}

export function useStartupGate(): [Phase, () => void] {
  const [phase, setPhase] = useState<Phase>("checking");
  const alive = useAlive();
  useEffect(() => {
    getSettings().then(
      (settings) => {
        if (!alive()) return;
        showTheme(settings.theme);
        setPhase(settings.onboarding_completed_at === 0 ? "wizard" : "ready");
      },
      () => {
        if (alive()) setPhase("ready");
      },
    );
  }, [alive]);
  useEffect(() => {
    if (phase !== "checking") markFirstPage();
  }, [phase]);
  return [phase, useCallback(() => setPhase("ready"), [])];
}

export function useUnreadCount(historyNonce: number): number {
  const [unread, setUnread] = useState(0);
  const alive = useAlive();
  useEffect(() => {
    // Every poll of this round shares one ask: a later round drops this one's late answers.
    const wanted = alive.next();
    const poll = () => {
      unreadAlertsCount().then(
        (n) => {
          if (wanted() && typeof n === "number") setUnread(n);
        },
        () => undefined,
      );
    };
    poll();
    const timer = setInterval(poll, UNREAD_POLL_MS);
    return () => clearInterval(timer);
  }, [historyNonce, alive]);
  return unread;
}
