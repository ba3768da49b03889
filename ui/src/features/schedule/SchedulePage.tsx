// The scheduled-scan settings, the next run the back end computes from them, and a button that
// runs the scheduled scan at once. Each edit saves only its own key; a time or interval is saved
// only once it is a value the user actually typed.
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";

import { getNextScheduledRun, openDialog, triggerScheduledScanNow, type NextRun, type Settings } from "../../api";
import { PageHeader } from "../../components/PageHeader";
import { BUTTON, Panel } from "../../components/Panel";
import { ErrorBox } from "../../components/States";
import { Switch } from "../../components/Switch";
import { dateTimeText } from "../../lib/time";
import { useStoredSettings } from "../../lib/useStoredSettings";
import { describeError } from "../../lib/engineText";

export const NEXT_RUN_POLL_MS = 30_000;
export const MIN_INTERVAL_HOURS = 1;
export const MAX_INTERVAL_HOURS = 168;
const WEEKDAYS = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"] as const;

export function formatCountdown(t: TFunction, seconds: number): string {
  if (seconds <= 0) return t("schedule.countdown_any_moment");
  const days = Math.floor(seconds / 86_400);
  const hours = Math.floor((seconds % 86_400) / 3_600);
  const minutes = Math.floor((seconds % 3_600) / 60);
  const parts: string[] = [];
  if (days > 0) parts.push(t("schedule.unit_days", { n: days }));
  if (hours > 0) parts.push(t("schedule.unit_hours", { n: hours }));
  if (minutes > 0 || parts.length === 0) parts.push(t("schedule.unit_minutes", { n: minutes }));
  return t("schedule.countdown_in", { time: parts.join(" ") });
}

export const minutesToClock = (minutes: number) =>
  `${String(Math.floor(minutes / 60)).padStart(2, "0")}:${String(minutes % 60).padStart(2, "0")}`;

// Minutes after midnight, or null for anything that is not a whole clock time.
export function clockToMinutes(text: string): number | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec(text.trim());
  if (!m) return null;
  const hours = Number(m[1]);
  const minutes = Number(m[2]);
  return hours < 24 && minutes < 60 ? hours * 60 + minutes : null;
}

// Whole hours clamped to the allowed range, or null when the text is not a whole number.
export function parseIntervalHours(text: string): number | null {
  if (!/^\s*\d+\s*$/.test(text)) return null;
  return Math.min(MAX_INTERVAL_HOURS, Math.max(MIN_INTERVAL_HOURS, Number(text)));
}

function Chip({ active, onClick, children, title }: { active: boolean; onClick: () => void; children: ReactNode; title?: string }) {
  return (
    <button
      type="button"
      aria-pressed={active}
      title={title}
      onClick={onClick}
      className={`max-w-[20rem] truncate rounded-full border px-3 py-1 text-xs ${
        active ? "border-cyan-500 bg-cyan-500/15 text-cyan-300" : "border-zinc-700 text-zinc-300 hover:border-zinc-500"
      }`}
    >
      {children}
    </button>
  );
}

function Field({ label, children, id }: { label: string; children: ReactNode; id?: string }) {
  return (
    <div className="mt-4 first:mt-0">
      <label htmlFor={id} className="mb-2 block text-xs font-medium text-zinc-400">
        {label}
      </label>
      <div className="flex flex-wrap gap-2">{children}</div>
    </div>
  );
}

const INPUT =
  "rounded-md border border-zinc-700 bg-vrell-950 px-2.5 py-1.5 text-sm text-zinc-100 focus:border-cyan-500 focus:outline-none";

// The next run with the same 24-hour clock the time field takes, in either language.
function localRunTime(iso: string): string {
  const when = new Date(iso);
  return Number.isNaN(when.getTime()) ? iso : dateTimeText(when);
}

export function SchedulePage() {
  const { t } = useTranslation();
  const { settings, error, setError, savedAt, save } = useStoredSettings();
  const [next, setNext] = useState<NextRun | null>(null);
  // What the user is typing, until it leaves the field; null shows the stored value.
  const [timeDraft, setTimeDraft] = useState<string | null>(null);
  const [intervalDraft, setIntervalDraft] = useState<string | null>(null);
  // What the last "run now" did: starting, started (the scan then runs in the background).
  const [run, setRun] = useState<"starting" | "started" | null>(null);

  const refreshNext = useCallback(async () => {
    try {
      setNext(await getNextScheduledRun());
    } catch {
      setNext(null);
    }
  }, []);

  useEffect(() => {
    if (settings) void refreshNext();
  }, [settings, refreshNext]);

  useEffect(() => {
    const timer = window.setInterval(() => {
      getNextScheduledRun().then(setNext, () => undefined);
    }, NEXT_RUN_POLL_MS);
    return () => window.clearInterval(timer);
  }, []);

  if (!settings) {
    return (
      <div className="space-y-4">
        <p className="py-6 text-sm text-zinc-400">{t("schedule.loading")}</p>
        <ErrorBox message={error} />
      </div>
    );
  }

  const edit = async (patch: Partial<Settings>) => {
    if (await save(patch)) await refreshNext();
  };
  const pickFolder = async () => {
    try {
      const folder = await openDialog({ directory: true, multiple: false });
      if (folder) await edit({ schedule_scan_type: folder });
    } catch (e) {
      setError(describeError(t, e));
    }
  };
  const runNow = async () => {
    setRun("starting");
    setError(null);
    try {
      await triggerScheduledScanNow();
      setRun("started");
    } catch (e) {
      setRun(null);
      setError(describeError(t, e));
    }
  };

  const kind = settings.schedule_kind || "daily";
  const scope = settings.schedule_scan_type || "quick";
  const custom = scope !== "quick" && scope !== "full";
  const minutes = settings.schedule_time_of_day_minutes ?? 180;
  const interval = settings.schedule_interval_hours ?? 24;
  const enabled = !!settings.schedule_enabled;

  return (
    <section aria-labelledby="page-title" className="space-y-4">
      <PageHeader
        title={t("schedule.title")}
        subtitle={t("schedule.subtitle")}
        status={savedAt !== null ? t("common.saved") : ""}
      />
      <ErrorBox message={error} />

      <Panel
        title={t("schedule.enable_title")}
        desc={t("schedule.enable_desc")}
        action={
          <Switch label={t("schedule.enable_title")} checked={enabled} onChange={(on) => void edit({ schedule_enabled: on })} />
        }
      />

      <Panel>
        <Field label={t("schedule.scan_scope")}>
          <Chip active={scope === "quick"} onClick={() => void edit({ schedule_scan_type: "quick" })}>
            {t("schedule.quick")}
          </Chip>
          <Chip active={scope === "full"} onClick={() => void edit({ schedule_scan_type: "full" })}>
            {t("schedule.full")}
          </Chip>
          <Chip active={custom} title={custom ? scope : undefined} onClick={() => void pickFolder()}>
            {custom ? scope : t("schedule.custom_path")}
          </Chip>
        </Field>
        <Field label={t("schedule.frequency")}>
          {(["daily", "weekly", "interval"] as const).map((k) => (
            <Chip key={k} active={kind === k} onClick={() => void edit({ schedule_kind: k })}>
              {t(k === "interval" ? "schedule.every_n_hours" : `schedule.${k}`)}
            </Chip>
          ))}
        </Field>
        {kind !== "interval" && (
          <Field label={t("schedule.time_of_day")} id="schedule-time">
            {/* A text field, not the engine's time picker: that one draws its clock by the desktop's
                locale ("03:00 AM" in a Spanish window), where this page writes 24-hour times. */}
            <input
              id="schedule-time"
              type="text"
              inputMode="numeric"
              placeholder="HH:MM"
              maxLength={5}
              autoComplete="off"
              className={`${INPUT} w-24 font-mono`}
              value={timeDraft ?? minutesToClock(minutes)}
              onChange={(e) => {
                setTimeDraft(e.target.value);
                const parsed = clockToMinutes(e.target.value);
                if (parsed !== null && parsed !== minutes) void edit({ schedule_time_of_day_minutes: parsed });
              }}
              onBlur={() => setTimeDraft(null)}
            />
          </Field>
        )}
        {kind === "weekly" && (
          <Field label={t("schedule.day_of_week")}>
            {WEEKDAYS.map((day, n) => (
              <Chip key={day} active={settings.schedule_weekday === n} onClick={() => void edit({ schedule_weekday: n })}>
                {t(`schedule.weekday_${day}`)}
              </Chip>
            ))}
          </Field>
        )}
        {kind === "interval" && (
          <Field label={t("schedule.run_every_hours")} id="schedule-interval">
            <input
              id="schedule-interval"
              type="number"
              min={MIN_INTERVAL_HOURS}
              max={MAX_INTERVAL_HOURS}
              step={1}
              className={`${INPUT} w-24`}
              value={intervalDraft ?? String(interval)}
              onChange={(e) => {
                setIntervalDraft(e.target.value);
                const parsed = parseIntervalHours(e.target.value);
                if (parsed !== null && parsed !== interval) void edit({ schedule_interval_hours: parsed });
              }}
              onBlur={() => setIntervalDraft(null)}
            />
          </Field>
        )}
      </Panel>

      <Panel title={t("schedule.preview")}>
        <p className="mt-2 text-sm text-zinc-300" role="status">
          {!enabled ? (
            t("schedule.scheduled_off")
          ) : next ? (
            <>
              {t("schedule.next_scan_label")}{" "}
              <span className="font-medium text-cyan-300">{formatCountdown(t, next.seconds_from_now)}</span>{" "}
              <span className="text-zinc-500">
                ({localRunTime(next.iso)}, {t(`ui.schedule_kind_${next.kind}`, { defaultValue: next.kind })}{" "}
                {next.scan_type === "quick" || next.scan_type === "full" ? t(`ui.schedule_scope_${next.scan_type}`) : next.scan_type})
              </span>
            </>
          ) : (
            t("schedule.calculating_next")
          )}
        </p>
        <div className="mt-3 flex flex-wrap items-center gap-3">
          <button type="button" className={BUTTON} disabled={run === "starting"} onClick={() => void runNow()}>
            {run === "starting" ? t("feedback.schedule_starting") : t("schedule.fire_now")}
          </button>
          <p role="status" className="text-sm text-emerald-300">
            {run === "started" ? t("feedback.schedule_started") : ""}
          </p>
        </div>
      </Panel>
    </section>
  );
}
