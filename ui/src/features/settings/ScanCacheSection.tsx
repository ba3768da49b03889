// Scan-cache statistics, with the entries added while the page is open and a clear button.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { clearScanCache, getScanCacheStats, type ScanCacheStats } from "../../api";
import { BUTTON, InfoRow, Panel } from "../../components/Panel";
import { dateTimeText, localCount } from "../../lib/time";
import { useAlive } from "../../lib/useAlive";
import { describeError } from "../../lib/engineText";

export const CACHE_POLL_MS = 4_000;

export function ScanCacheSection() {
  const { t } = useTranslation();
  const [stats, setStats] = useState<ScanCacheStats | null>(null);
  const [added, setAdded] = useState(0);
  const [clearedAt, setClearedAt] = useState<Date | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Entry count of the previous reading; null until there is a baseline to count from.
  const lastSeen = useRef<number | null>(null);
  const alive = useAlive();

  const take = useCallback((s: ScanCacheStats) => {
    if (!alive()) return;
    const before = lastSeen.current;
    if (before !== null && s.entries > before) {
      const grown = s.entries - before;
      setAdded((n) => n + grown);
    }
    lastSeen.current = s.entries;
    setStats(s);
  }, [alive]);

  useEffect(() => {
    getScanCacheStats().then(
      (s) => {
        take(s);
        if (alive()) setError(null);
      },
      (e) => alive() && setError(describeError(t, e)),
    );
    const timer = window.setInterval(() => {
      getScanCacheStats().then(take, () => undefined);
    }, CACHE_POLL_MS);
    return () => {
      window.clearInterval(timer);
    };
  }, [take, alive]);

  const clear = async () => {
    setBusy(true);
    setError(null);
    try {
      await clearScanCache();
      setClearedAt(new Date());
      setAdded(0);
      // The reading after a clear is the new baseline, not growth.
      lastSeen.current = null;
      take(await getScanCacheStats());
    } catch (e) {
      setError(describeError(t, e));
    } finally {
      setBusy(false);
    }
  };

  const count = (n: number | undefined) => (n === undefined ? "—" : localCount(n));
  return (
    <Panel
      title={t("scan_cache.title")}
      desc={t("scan_cache.desc")}
      action={
        <button type="button" className={BUTTON} disabled={busy} onClick={() => void clear()}>
          {busy ? t("scan_cache.clearing") : t("scan_cache.clear")}
        </button>
      }
    >
      <div className="mt-3">
        <InfoRow label={t("scan_cache.cached_files")}>{count(stats?.entries)}</InfoRow>
        <InfoRow label={t("scan_cache.threats_remembered")}>{count(stats?.threats)}</InfoRow>
        <InfoRow label={t("scan_cache.new_entries_session")}>{localCount(added)}</InfoRow>
        <InfoRow label={t("scan_cache.last_cleared")}>
          {clearedAt ? dateTimeText(clearedAt) : t("scan_cache.never_session")}
        </InfoRow>
      </div>
      {error && (
        <p role="alert" className="mt-2 rounded-md bg-red-500/10 px-2 py-1 text-xs text-red-300">
          {error}
        </p>
      )}
    </Panel>
  );
}
