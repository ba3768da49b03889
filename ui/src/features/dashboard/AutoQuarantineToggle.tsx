// The auto-quarantine policy as one box: ticked means any policy but "off". The save reads the
// settings again first, so a change made elsewhere in the meantime is not overwritten. Its label
// says what the stored policy does, as the Settings page's switch does.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { getSettings, saveSettings, type AutoQuarantinePolicy } from "../../api";
import { policyLabelKey } from "../../lib/policyLabel";
import { useAlive } from "../../lib/useAlive";

export function AutoQuarantineToggle() {
  const { t } = useTranslation();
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
    <label className="flex items-center gap-2 text-sm text-zinc-300">
      <input
        type="checkbox"
        className="h-4 w-4 accent-cyan-500"
        checked={policy !== null && policy !== "off"}
        disabled={policy === null || busy}
        onChange={(e) => void change(e.target.checked)}
      />
      {t(policyLabelKey(policy))}
    </label>
  );
}
