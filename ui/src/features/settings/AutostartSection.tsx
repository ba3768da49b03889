// Start at log-in, read from and written to the desktop session's autostart entry.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import { getAutostart, setAutostart } from "../../api";
import { Panel } from "../../components/Panel";
import { Switch } from "../../components/Switch";
import { describeError } from "../../lib/engineText";
import { useAlive } from "../../lib/useAlive";

export function AutostartSection() {
  const { t } = useTranslation();
  const [enabled, setEnabled] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);

  const alive = useAlive();

  useEffect(() => {
    getAutostart().then(
      (on) => alive() && (setEnabled(on === true), setLoaded(true)),
      (e: unknown) => alive() && (setError(describeError(t, e)), setLoaded(true)),
    );
  }, [alive, t]);

  const toggle = async () => {
    setBusy(true);
    try {
      const answer = await setAutostart(!enabled);
      setEnabled(!enabled);
      setNote(typeof answer === "string" ? answer : null);
      setError(null);
    } catch (e) {
      setError(describeError(t, e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Panel
      title={t("autostart.title")}
      action={<Switch label={t("autostart.title")} checked={enabled} disabled={!loaded || busy} onChange={() => void toggle()} />}
    >
      <p className="mt-0.5 text-xs text-zinc-500">{t("autostart.desc")}</p>
      {note && <p className="mt-1 text-xs text-amber-400">{note}</p>}
      {error && (
        <p role="alert" className="mt-1 text-xs text-red-400">
          {error}
        </p>
      )}
    </Panel>
  );
}
