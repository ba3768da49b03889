// The five-step first-run setup. Its choices and their storing live in useOnboardingChoices: in
// memory until "Open Korvanel" stores them with one command.
import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { getSignatureMeta, realtimeStatus, type RealtimeStatus } from "../../api";

import { ErrorBox } from "../../components/States";
import { BanIcon, CalendarIcon, CheckIcon, CloseIcon, FlaskIcon, InboxIcon, InfinityIcon, LockIcon, MoonIcon, PauseIcon, ShieldIcon, WarningIcon } from "../../components/icons";
import { Logo } from "../../components/Logo";
import { Modal } from "../../components/Modal";
import { BUTTON } from "../../components/Panel";
import { SwitchRow } from "../../components/Switch";
import { displayPath } from "../../lib/pathDisplay";
import { localCount } from "../../lib/time";
import { useAlive } from "../../lib/useAlive";
import { useSelfTest, type SelfTestState as SelfTest } from "../../lib/useSelfTest";
import { useOnboardingChoices, type Preset } from "./useOnboardingChoices";

export const STEPS = 5;

type WatchAnswer = { state: "asking" } | { state: "known"; status: RealtimeStatus } | { state: "silent" };

// What the running watcher measures, asked when the recap opens, so the recap names the folders
// that are watched and those that are not there rather than the ones a new account might have.
function useWatchAnswer(ask: boolean): WatchAnswer {
  const [answer, setAnswer] = useState<WatchAnswer>({ state: "asking" });
  const alive = useAlive();
  useEffect(() => {
    if (!ask) return;
    setAnswer({ state: "asking" });
    const wanted = alive.next();
    realtimeStatus().then(
      (status) => wanted() && setAnswer({ state: "known", status }),
      () => wanted() && setAnswer({ state: "silent" }),
    );
  }, [ask, alive]);
  return answer;
}

// Whether the signatures were ever updated: until they are, only the built-in test entries are
// known, and the recap does not call that protected.
type SignaturesAnswer = "asking" | "never" | "updated" | "silent";
function useSignaturesAnswer(ask: boolean): SignaturesAnswer {
  const [answer, setAnswer] = useState<SignaturesAnswer>("asking");
  const alive = useAlive();
  useEffect(() => {
    if (!ask) return;
    const wanted = alive.next();
    getSignatureMeta().then(
      (meta) => wanted() && setAnswer(meta === null ? "never" : "updated"),
      () => wanted() && setAnswer("silent"),
    );
  }, [ask, alive]);
  return answer;
}

// The warning lines sit on the recap's green tint, where amber-200 keeps 4.5:1 in both themes.
function RealtimeRecap({ answer }: { answer: WatchAnswer }) {
  const { t } = useTranslation();
  const lines: { text: string; warn: boolean }[] = [];
  if (answer.state === "asking") lines.push({ text: t("onboarding.summary.realtime_checking"), warn: false });
  else if (answer.state === "silent") lines.push({ text: t("onboarding.summary.realtime_unknown"), warn: true });
  else {
    const watched = answer.status.enabled ? answer.status.folders_watched : [];
    const missing = answer.status.folders_missing ?? [];
    if (watched.length > 0) lines.push({ text: t("onboarding.summary.realtime_watching", { folders: watched.map(displayPath).join(", ") }), warn: false });
    if (missing.length > 0)
      lines.push({ text: t("realtime_settings.missing", { count: missing.length, folders: missing.map(displayPath).join(", ") }), warn: true });
    if (watched.length === 0 && missing.length === 0) lines.push({ text: t("onboarding.summary.realtime_nothing"), warn: true });
  }
  return (
    <>
      {lines.map((line) => (
        // Sentences that carry paths: a line breaks between words, and inside a path only when
        // the path alone is wider than the line.
        <span key={line.text} className={`block text-xs break-words ${line.warn ? "text-amber-200" : "text-zinc-400"}`}>
          {line.text}
        </span>
      ))}
    </>
  );
}

function Heading({ title, subtitle }: { title: string; subtitle: string }) {
  return (
    <div className="text-center">
      <h2 className="text-2xl font-semibold text-zinc-100">{title}</h2>
      <p className="mx-auto mt-2 max-w-lg text-sm text-zinc-400">{subtitle}</p>
    </div>
  );
}

function Card({ icon, title, text, children }: { icon: ReactNode; title: string; text: string; children?: ReactNode }) {
  return (
    <div className="flex-1 rounded-xl border border-zinc-800 bg-vrell-900/60 p-4 text-center">
      <div aria-hidden="true" className="flex justify-center text-cyan-400">
        {icon}
      </div>
      <div className="mt-2 text-sm font-medium text-zinc-100">{title}</div>
      <div className="mt-1 text-xs text-zinc-500">{text}</div>
      {children}
    </div>
  );
}

function Mark({ tone, children }: { tone: "ok" | "bad"; children: ReactNode }) {
  return (
    <div
      aria-hidden="true"
      className={`mx-auto flex h-12 w-12 items-center justify-center rounded-full text-2xl font-bold text-white ${
        tone === "ok" ? "bg-emerald-600" : "bg-red-600"
      }`}
    >
      {children}
    </div>
  );
}

function SelfTestPanel({ state, onRun }: { state: SelfTest; onRun: () => void }) {
  const { t } = useTranslation();
  const retry = (
    <button type="button" className={BUTTON} onClick={onRun}>
      {t("onboarding.self_test.try_again")}
    </button>
  );
  let body: ReactNode;
  if (state.kind === "idle") {
    body = (
      <>
        <button type="button" onClick={onRun} className="rounded-lg bg-cyan-600 px-6 py-3 text-base font-medium text-white hover:bg-cyan-700">
          {t("onboarding.self_test.run")}
        </button>
        <p className="text-xs text-zinc-500">{t("onboarding.self_test.takes_about")}</p>
      </>
    );
  } else if (state.kind === "running") {
    body = (
      <p role="status" className="flex items-center gap-2 text-sm text-zinc-300">
        <span aria-hidden="true" className="h-4 w-4 animate-spin rounded-full border-2 border-zinc-600 border-t-cyan-400" />
        {t("onboarding.self_test.running")}
      </p>
    );
  } else if (state.kind === "done" && state.report.engine_status === "OK") {
    const r = state.report;
    body = (
      <>
        <Mark tone="ok"><CheckIcon size={26} strokeWidth={3} /></Mark>
        <p className="font-medium text-emerald-300">{t("onboarding.self_test.engine_ok")}</p>
        <p className="text-sm text-zinc-300">
          {t("onboarding.self_test.engine_ok_summary", {
            count: localCount(r.signature_db_count),
            detection: r.eicar_detected ? t("onboarding.self_test.eicar_successful") : t("onboarding.self_test.eicar_failed"),
          })}
        </p>
        <p className="text-xs text-zinc-500">
          {t("onboarding.self_test.tests_passed_model", { passed: r.tests_passed, total: r.tests_total, model: r.model_version })}
        </p>
      </>
    );
  } else if (state.kind === "done") {
    body = (
      <>
        <Mark tone="bad"><CloseIcon size={26} strokeWidth={3} /></Mark>
        <p className="font-medium text-red-300">{t("onboarding.self_test.engine_failed")}</p>
        <p className="text-sm text-zinc-300">
          {t("onboarding.self_test.tests_passed_short", { passed: state.report.tests_passed, total: state.report.tests_total })}
        </p>
        {retry}
        <p className="text-xs text-zinc-500">{t("onboarding.self_test.continue_inspect")}</p>
      </>
    );
  } else {
    body = (
      <>
        <Mark tone="bad"><WarningIcon size={24} strokeWidth={2.5} /></Mark>
        <p className="font-medium text-red-300">{t("onboarding.self_test.could_not_run")}</p>
        <p className="text-sm break-words text-zinc-300">{state.message}</p>
        {retry}
        <p className="text-xs text-zinc-500">{t("onboarding.self_test.continue_anyway")}</p>
      </>
    );
  }
  return <div className="flex min-h-48 flex-col items-center justify-center gap-3 rounded-xl border border-zinc-800 bg-vrell-900/60 p-6 text-center">{body}</div>;
}

// `onDone(scan)`: the choices are stored; `scan` is whether the user took the first scan the last
// step offers.
export function OnboardingWizard({ onDone }: { onDone: (scan: boolean) => void }) {
  const { t } = useTranslation();
  const [step, setStep] = useState(1);
  const { realtime, setRealtime, ransomware, setRansomware, preset, setPreset, finishing, error, finish } = useOnboardingChoices(onDone);
  const [selfTest, runSelfTest] = useSelfTest();
  const watch = useWatchAnswer(step === STEPS && realtime);
  const signatures = useSignaturesAnswer(step === STEPS);
  // Nothing on disk has been scanned yet, so the last step never calls this protected: it says
  // what is set up, and what is not yet (a watcher watching nothing, signatures never updated).
  const watching = realtime && watch.state === "known" && watch.status.enabled && watch.status.folders_watched.length > 0;
  const summarySubtitle =
    watching && signatures === "never" ? "protection_state.wizard_subtitle_no_signatures" : "onboarding.summary.subtitle_first_scan";

  const presets: { id: Preset; icon: ReactNode; key: string }[] = [
    { id: "daily", icon: <MoonIcon size={26} />, key: "daily" },
    { id: "weekly", icon: <CalendarIcon size={26} />, key: "weekly" },
    { id: "none", icon: <PauseIcon size={26} />, key: "none" },
  ];
  const scheduleText = t(`onboarding.summary.schedule_${preset}`);
  const recap: [boolean, string, ReactNode?][] = [
    [realtime, t("onboarding.summary.item_realtime"), <RealtimeRecap key="detail" answer={watch} />],
    [ransomware, t("onboarding.summary.item_ransomware")],
    [preset !== "none", scheduleText],
  ];

  let content: ReactNode;
  if (step === 1) {
    content = (
      <div className="flex flex-col items-center gap-6">
        <Logo size={120} />
        <Heading title={t("onboarding.welcome.title")} subtitle={t("onboarding.welcome.subtitle")} />
        <div className="grid w-full grid-cols-3 gap-3">
          <Card icon={<LockIcon size={26} />} title={t("onboarding.welcome.pillar_local_title")} text={t("onboarding.welcome.pillar_local_desc")} />
          <Card icon={<BanIcon size={26} />} title={t("onboarding.welcome.pillar_telemetry_title")} text={t("onboarding.welcome.pillar_telemetry_desc")} />
          <Card icon={<InfinityIcon size={26} />} title={t("onboarding.welcome.pillar_free_title")} text={t("onboarding.welcome.pillar_free_desc")} />
        </div>
      </div>
    );
  } else if (step === 2) {
    content = (
      <div className="space-y-6">
        <Heading title={t("onboarding.realtime.title")} subtitle={t("onboarding.realtime.subtitle")} />
        <div className="divide-y divide-zinc-800 rounded-xl border border-zinc-800 bg-vrell-900/60 px-4">
          <SwitchRow
            label={t("onboarding.realtime.toggle_realtime_title")}
            subtitle={t("onboarding.realtime.toggle_realtime_subtitle")}
            checked={realtime}
            onChange={setRealtime}
          />
          <SwitchRow
            label={t("onboarding.realtime.toggle_ransomware_title")}
            subtitle={t("onboarding.realtime.toggle_ransomware_subtitle")}
            checked={ransomware}
            onChange={setRansomware}
          />
        </div>
        <p className="text-center text-xs text-zinc-500">{t("onboarding.realtime.footnote")}</p>
      </div>
    );
  } else if (step === 3) {
    content = (
      <div className="space-y-6">
        <Heading title={t("onboarding.schedule.title")} subtitle={t("onboarding.schedule.subtitle")} />
        <div className="grid grid-cols-3 gap-3" role="group" aria-label={t("onboarding.schedule.title")}>
          {presets.map((p) => (
            <button
              key={p.id}
              type="button"
              aria-pressed={preset === p.id}
              onClick={() => setPreset(p.id)}
              className={`flex rounded-xl text-left ${preset === p.id ? "ring-2 ring-cyan-500 [&>div]:bg-cyan-500/10" : ""}`}
            >
              <Card icon={p.icon} title={t(`onboarding.schedule.${p.key}_title`)} text={t(`onboarding.schedule.${p.key}_subtitle`)}>
                {p.id === "daily" && (
                  <span className="mt-2 inline-block rounded-full bg-cyan-500/20 px-2 py-0.5 text-xs font-medium text-cyan-300">
                    {t("onboarding.schedule.recommended")}
                  </span>
                )}
              </Card>
            </button>
          ))}
        </div>
      </div>
    );
  } else if (step === 4) {
    content = (
      <div className="space-y-6">
        <Heading title={t("onboarding.self_test.title")} subtitle={t("onboarding.self_test.subtitle")} />
        <SelfTestPanel state={selfTest} onRun={() => void runSelfTest()} />
      </div>
    );
  } else {
    content = (
      <div className="space-y-4">
        {/* In a short window (900 x 600) the mark gives its room to the cards, which would otherwise
            run under the button bar; the title says the same. */}
        <Heading title={t("onboarding.summary.title_set_up")} subtitle={t(summarySubtitle)} />
        <div className="rounded-xl border border-zinc-700 bg-vrell-900/60 p-3">
          <div className="text-xs font-semibold tracking-wide text-zinc-300 uppercase">{t("onboarding.summary.now_enabled")}</div>
          <ul className="mt-2 space-y-1 text-sm">
            {recap.map(([on, text, detail]) => (
              <li key={text} className="flex gap-2">
                <span aria-hidden="true" className={on ? "text-emerald-400" : "text-zinc-500"}>
                  {on ? <CheckIcon size={16} className="mt-0.5" /> : "—"}
                </span>
                {on ? (
                  <span className="min-w-0 text-zinc-100">
                    {text}
                    {detail}
                  </span>
                ) : (
                  // The user's own choice, said plainly: struck-through words read as a fault.
                  <span className="min-w-0 text-zinc-400">{t("onboarding.summary.item_off", { item: text })}</span>
                )}
              </li>
            ))}
          </ul>
        </div>
        <div className="grid grid-cols-3 gap-3">
          <Card icon={<InboxIcon size={26} />} title={t("onboarding.summary.tip_try_title")} text={t("onboarding.summary.tip_try_body")} />
          <Card icon={<ShieldIcon size={26} />} title={t("onboarding.summary.tip_system_title")} text={t("onboarding.summary.tip_system_body")} />
          <Card icon={<FlaskIcon size={26} />} title={t("onboarding.summary.tip_reverify_title")} text={t("onboarding.summary.tip_reverify_body")} />
        </div>
      </div>
    );
  }

  const primary = "rounded-md bg-cyan-600 px-4 py-2 text-sm font-medium text-white hover:bg-cyan-700 disabled:cursor-not-allowed disabled:opacity-60";
  return (
    // Nothing but its own buttons ends the setup: Esc and clicks beside the column do nothing, so
    // the choices are never lost to a stray key.
    <Modal
      onClose={() => undefined}
      label={t("onboarding.aria_label")}
      closeOnBackdrop={false}
      overlayClassName="fixed inset-0 z-50 overflow-y-auto bg-vrell-950"
      className="mx-auto flex min-h-full max-w-2xl flex-col justify-center gap-5 px-8 py-6"
    >
        <ol className="flex justify-center gap-2" aria-hidden="true">
          {Array.from({ length: STEPS }, (_, i) => i + 1).map((n) => (
            <li
              key={n}
              className={`h-2 rounded-full ${n === step ? "w-8 bg-cyan-400" : n < step ? "w-2 bg-zinc-500" : "w-2 bg-zinc-800"}`}
            />
          ))}
        </ol>
        {content}
        <ErrorBox message={error} />
        {/* Held at the foot of a short window, so a long step never hides the way on; its own
            bottom room keeps the buttons and their focus ring off the window's edge there. */}
        <div className="sticky bottom-0 flex items-center justify-between bg-vrell-950 pt-2 pb-3">
          {step > 1 ? (
            <button type="button" className={BUTTON} disabled={finishing} onClick={() => setStep(step - 1)}>
              {t("onboarding.back")}
            </button>
          ) : (
            <span />
          )}
          {step < STEPS ? (
            <button type="button" className={primary} onClick={() => setStep(step + 1)}>
              {step === 1 ? t("onboarding.get_started") : t("onboarding.next")}
            </button>
          ) : (
            <span className="flex items-center gap-2">
              <button type="button" className={BUTTON} disabled={finishing} onClick={() => void finish(false)}>
                {t("onboarding.open_korvanel")}
              </button>
              <button type="button" className={primary} disabled={finishing} onClick={() => void finish(true)}>
                {finishing ? t("onboarding.finishing") : t("onboarding.summary.first_scan")}
              </button>
            </span>
          )}
        </div>
    </Modal>
  );
}
