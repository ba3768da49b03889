// Real-time and ransomware protection with their folders. The auto-quarantine switch sets the
// policy the watchers read, exactly as the dashboard's switch does, so the two always agree.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import {
  realtimeActive,
  realtimeStatus,
  startRealtimeProtection,
  stopRealtimeProtection,
  type RealtimeStatus,
} from "../../api";
import { Panel } from "../../components/Panel";
import { ErrorBox } from "../../components/States";
import { Switch } from "../../components/Switch";
import { localCount } from "../../lib/time";
import { AutoQuarantineRow } from "../../components/AutoQuarantineRow";
import { useAlive } from "../../lib/useAlive";
import { useStoredSettings } from "../../lib/useStoredSettings";
import { FolderChips } from "./FolderChips";
import { describeError } from "../../lib/engineText";
import { displayPath } from "../../lib/pathDisplay";

export const STATUS_POLL_MS = 5_000;

// A watcher's folders in each state short of fully watched, one line a state that has any.
function FolderNotes({ notes }: { notes: readonly (readonly [string, readonly string[] | undefined])[] }) {
  const { t } = useTranslation();
  return notes.map(([key, folders]) =>
    folders?.length ? (
      <p key={key} role="status" className="text-xs break-words text-amber-400">
        {t(key, { count: folders.length, folders: folders.map(displayPath).join(", ") })}
      </p>
    ) : null,
  );
}

export function RealtimeSettingsSection() {
  const { t } = useTranslation();
  const { settings, error, setError, save } = useStoredSettings();
  const [status, setStatus] = useState<RealtimeStatus | null>(null);

  const alive = useAlive();

  useEffect(() => {
    const poll = () =>
      realtimeStatus().then(
        (s) => alive() && setStatus(s),
        () => undefined,
      );
    void poll();
    const timer = window.setInterval(() => void poll(), STATUS_POLL_MS);
    return () => window.clearInterval(timer);
  }, [alive]);

  if (!settings) {
    return (
      <>
        <Panel title={t("realtime_settings.loading")} />
        <ErrorBox message={error} />
      </>
    );
  }

  const toggleRealtime = async (on: boolean) => {
    if (!(await save({ realtime_enabled: on }))) return;
    try {
      await (on ? startRealtimeProtection() : stopRealtimeProtection());
      setStatus(await realtimeStatus());
    } catch (e) {
      setError(describeError(t, e));
    }
  };

  return (
    <>
      <Panel
        title={t("realtime_settings.realtime_title")}
        desc={t("realtime_settings.realtime_desc")}
        action={
          <Switch
            label={t("realtime_settings.realtime_title")}
            checked={!!settings.realtime_enabled}
            onChange={(on) => void toggleRealtime(on)}
          />
        }
      >
        <div className="mt-4 text-xs font-medium text-zinc-400">{t("realtime_settings.monitored_folders")}</div>
        <FolderChips
          folders={settings.realtime_folders ?? []}
          onChange={(realtime_folders) => void save({ realtime_folders })}
        />
        <AutoQuarantineRow
          policy={settings.auto_quarantine_policy ? String(settings.auto_quarantine_policy) : "off"}
          onChange={(on) => void save({ auto_quarantine_policy: on ? "high_critical" : "off", auto_quarantine_high: on })}
        />
        <p className="text-xs text-zinc-500">
          {status ? (
            <>
              {t("realtime_settings.events_processed", { count: localCount(status.events_processed) })}
              {" · "}
              {t("realtime_settings.threats_blocked", { count: localCount(status.threats_blocked) })}
              {" · "}
              {/* A running watcher with no folder to watch protects nothing, as the dashboard says. */}
              {realtimeActive(status) ? (
                <span className="text-emerald-400">{t("realtime_settings.running")}</span>
              ) : status.enabled ? (
                <span className="text-amber-400">{t("realtime_settings.idle")}</span>
              ) : (
                <span className="text-zinc-500">{t("realtime_settings.stopped")}</span>
              )}
            </>
          ) : (
            t("realtime_settings.awaiting_status")
          )}
        </p>
        <FolderNotes
          notes={[
            ["realtime_settings.missing", status?.folders_missing],
            ["realtime_settings.not_watched", status?.folders_not_watched],
            ["realtime_settings.polled", status?.folders_polled],
            ["realtime_settings.catching_up", status?.folders_catching_up],
          ]}
        />
      </Panel>
      <Panel
        title={t("realtime_settings.ransomware_title")}
        desc={t("realtime_settings.ransomware_desc")}
        action={
          <Switch
            label={t("realtime_settings.ransomware_title")}
            checked={!!settings.ransomware_protection_enabled}
            onChange={(on) => void save({ ransomware_protection_enabled: on })}
          />
        }
      >
        <div className="mt-4 text-xs font-medium text-zinc-400">{t("realtime_settings.protected_folders")}</div>
        <FolderChips
          folders={settings.protected_folders ?? []}
          onChange={(protected_folders) => void save({ protected_folders })}
        />
        <FolderNotes
          notes={[
            ["realtime_settings.polled", status?.protected_folders_polled],
            ["realtime_settings.catching_up", status?.protected_folders_catching_up],
          ]}
        />
      </Panel>
      <ErrorBox message={error} />
    </>
  );
}
