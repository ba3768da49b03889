// The page's view of the stored settings. Every edit sends only the keys it changes, so a page
// or section never re-sends another one's stale values; a failed save puts the changed keys back
// to what was stored, so no control shows a state that is not saved.
//
// Runs on the UI thread only; each caller holds its own copy.
import { useCallback, useEffect, useRef, useState } from "react";

import { errorText, getSettings, saveSettings, type Settings } from "../api";

export interface StoredSettings {
  settings: Settings | null;
  // True once a copy was read from the back end (false while showing the fallback).
  read: boolean;
  error: string | null;
  setError: (error: string | null) => void;
  // Count of saves in flight.
  saving: number;
  // Clock (ms) of the last save that succeeded.
  savedAt: number | null;
  // Saves the given keys; true when the back end took them.
  save: (patch: Partial<Settings>) => Promise<boolean>;
  reload: () => Promise<void>;
}

// `fallback`: the copy to show when the first read fails (null keeps the caller loading).
export function useStoredSettings(fallback: Partial<Settings> | null = null): StoredSettings {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [read, setRead] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(0);
  const [savedAt, setSavedAt] = useState<number | null>(null);
  const current = useRef<Settings | null>(null);
  // Per key, the number of the newest edit: an older save that fails must not undo a newer one.
  const edits = useRef(new Map<string, number>());
  const fallbackRef = useRef(fallback);

  const replace = useCallback((next: Settings | null) => {
    current.current = next;
    setSettings(next);
  }, []);

  const reload = useCallback(async () => {
    try {
      replace(await getSettings());
      setRead(true);
    } catch (e) {
      setError(errorText(e));
      if (fallbackRef.current && !current.current) replace(fallbackRef.current as Settings);
    }
  }, [replace]);

  useEffect(() => {
    void reload();
  }, [reload]);

  const save = useCallback(
    async (patch: Partial<Settings>): Promise<boolean> => {
      const before = current.current;
      const keys = Object.keys(patch) as (keyof Settings)[];
      const previous: Partial<Settings> = {};
      const mine = new Map<string, number>();
      for (const key of keys) {
        if (before) (previous as Record<string, unknown>)[key] = before[key];
        const n = (edits.current.get(key) ?? 0) + 1;
        edits.current.set(key, n);
        mine.set(key, n);
      }
      replace({ ...(before as Settings), ...patch });
      setSaving((n) => n + 1);
      try {
        await saveSettings(patch);
        setSavedAt(Date.now());
        return true;
      } catch (e) {
        setError(errorText(e));
        const undo: Record<string, unknown> = {};
        for (const key of keys) {
          if (edits.current.get(key) === mine.get(key)) undo[key] = (previous as Record<string, unknown>)[key];
        }
        replace({ ...(current.current as Settings), ...undo });
        return false;
      } finally {
        setSaving((n) => n - 1);
      }
    },
    [replace],
  );

  return { settings, read, error, setError, saving, savedAt, save, reload };
}
