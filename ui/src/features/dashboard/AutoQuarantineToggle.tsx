// The auto-quarantine policy, the same control as in Settings: on means any policy but "off". The
// save reads the settings again first, so a change made elsewhere in the meantime is not
// overwritten.
import { useEffect, useRef, useState } from "react";

import { getSettings, saveSettings, type AutoQuarantinePolicy } from "../../api";
import { AutoQuarantineRow } from "../../components/AutoQuarantineRow";
import { useAlive } from "../../lib/useAlive";

export function AutoQuarantineToggle() {
  const [policy, setPolicy] = useState<string | null>(null);
  const saving = useRef(false);
  const [busy, setBusy] = useState(false);
  const alive = useAlive();

  useEffect(() => {
    getSettings().then(
      (s) => {
        if (alive()) setPolicy(s.auto_quarantine_policy ? String(s.auto_quarantine_policy) : "off");
      },
      () => {
        if (alive()) setPolicy("off");
      },
    );
  }, [alive]);

  const change = async (ticked: boolean) => {
    if (saving.current || policy === null) return;
    saving.current = true;
    setBusy(true);
    const previous = policy;
    const next: AutoQuarantinePolicy = ticked ? "high_critical" : "off";
    setPolicy(next);
    try {
      const current = await getSettings();
      await saveSettings({ ...current, auto_quarantine_policy: next });
    } catch {
      if (alive()) setPolicy(previous);
    } finally {
      saving.current = false;
      if (alive()) setBusy(false);
    }
  };

  return (
    <div className="w-full max-w-md">
      <AutoQuarantineRow policy={policy} disabled={policy === null || busy} onChange={(on) => void change(on)} />
    </div>
  );
}
