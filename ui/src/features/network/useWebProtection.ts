// The web protection page's data: the hosts-file block's status and a sample of the names it
// holds, loaded once per visit, and the switch that turns the block on or off (the status is read
// again after each switch). Answers that arrive after the page left are dropped.
import { useCallback, useEffect, useState } from "react";

import {
  disableUrlProtection,
  enableUrlProtection,
  errorText,
  listBlocklistSample,
  urlProtectionStatus,
  type UrlProtectionStatus,
} from "../../api";
import { useAlive } from "../../lib/useAlive";
import { SAMPLE_LIMIT } from "./domainPages";

export interface WebProtection {
  status: UrlProtectionStatus | null;
  sample: string[];
  error: string | null;
  // Why the block's state could not be read: it is then unknown, never "off" (the block may be in
  // the hosts file all the same).
  loadError: string | null;
  busy: boolean;
  toggle: () => Promise<void>;
}

export function useWebProtection(): WebProtection {
  const [status, setStatus] = useState<UrlProtectionStatus | null>(null);
  const [sample, setSample] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const alive = useAlive();

  useEffect(() => {
    urlProtectionStatus().then(
      (s) => alive() && setStatus(s),
      (e: unknown) => alive() && setLoadError(errorText(e)),
    );
    // Without a sample the list simply stays empty.
    listBlocklistSample(SAMPLE_LIMIT, null).then(
      (names) => alive() && setSample(names),
      () => undefined,
    );
  }, [alive]);

  const on = status?.enabled === true;
  const toggle = useCallback(async () => {
    setBusy(true);
    setError(null);
    try {
      let next: UrlProtectionStatus;
      if (on) {
        await disableUrlProtection();
        next = await urlProtectionStatus();
      } else {
        next = await enableUrlProtection();
      }
      if (alive()) {
        setStatus(next);
        setLoadError(null);
      }
    } catch (e) {
      if (alive()) setError(errorText(e));
    } finally {
      if (alive()) setBusy(false);
    }
  }, [on, alive]);

  return { status, sample, error, loadError, busy, toggle };
}
