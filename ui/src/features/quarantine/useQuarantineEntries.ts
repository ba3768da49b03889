// The quarantine's entries as the back end lists them, asked again every POLL_MS so files the
// real-time watcher moves in appear without a reload. A failed ask keeps the last list on screen
// beside the reason, which the next good answer clears.
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import { listQuarantined, type QuarantineEntry } from "../../api";
import { describeError } from "../../lib/engineText";
import { useAlive } from "../../lib/useAlive";

export const POLL_MS = 5_000;

export interface QuarantineEntries {
  entries: QuarantineEntry[];
  loadError: string | null;
  reload: () => Promise<void>;
}

export function useQuarantineEntries(): QuarantineEntries {
  const { t } = useTranslation();
  const alive = useAlive();
  const [entries, setEntries] = useState<QuarantineEntry[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);

  const reload = useCallback(async () => {
    try {
      const answer = await listQuarantined();
      if (!alive()) return;
      setEntries(answer);
      setLoadError(null);
    } catch (e) {
      if (alive()) setLoadError(describeError(t, e));
    }
  }, [alive, t]);

  useEffect(() => {
    void reload();
    const timer = setInterval(() => void reload(), POLL_MS);
    return () => clearInterval(timer);
  }, [reload]);

  return { entries, loadError, reload };
}
