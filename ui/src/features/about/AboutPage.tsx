// Product, version and build; an update check through the window shell's updater (it only tells,
// it never downloads or installs); privacy and detection notes; the engine self-test; credits.
import { useState, type ReactNode } from "react";
import { Trans, useTranslation } from "react-i18next";

import { checkForUpdate, errorText, type SelfTestReport } from "../../api";
import { CheckIcon, CloseIcon } from "../../components/icons";
import { Logo } from "../../components/Logo";
import { Markup } from "../../components/Markup";
import { PageHeader } from "../../components/PageHeader";
import { BUTTON, Panel } from "../../components/Panel";
import { APP_VERSION, localBuildDate, MODEL_LABEL } from "../../lib/buildInfo";
import { localCount } from "../../lib/time";
import { useSelfTest } from "../../lib/useSelfTest";

type UpdateState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "available"; version: string }
  | { kind: "current" }
  | { kind: "error"; message: string };

const CREDITS = ["WebKitGTK", "C++20", "libyara"];

function Code({ children }: { children: ReactNode }) {
  return <code className="rounded bg-zinc-800 px-1.5 py-0.5 font-mono text-xs text-zinc-200">{children}</code>;
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="space-y-2">
      <h2 className="text-xs font-semibold tracking-wide text-zinc-500 uppercase">{title}</h2>
      <Panel>
        <div className="text-sm text-zinc-300">{children}</div>
      </Panel>
    </section>
  );
}

function SelfTestResult({ report }: { report: SelfTestReport }) {
  const { t } = useTranslation();
  const ok = report.engine_status === "OK";
  return (
    <div
      role="status"
      className={`mt-3 rounded-lg border p-4 ${ok ? "border-emerald-500/30 bg-emerald-500/10" : "border-red-500/30 bg-red-500/10"}`}
    >
      <div className="flex items-center gap-3">
        <span
          aria-hidden="true"
          className={`flex h-7 w-7 items-center justify-center rounded-full text-sm font-bold text-white ${ok ? "bg-emerald-600" : "bg-red-600"}`}
        >
          {ok ? <CheckIcon size={16} strokeWidth={3} /> : <CloseIcon size={16} strokeWidth={3} />}
        </span>
        <div>
          <div className={`font-medium ${ok ? "text-emerald-300" : "text-red-300"}`}>
            {ok ? t("about.engine_ok") : t("about.engine_failed")}
          </div>
          <div className="text-xs text-zinc-400">
            {t("about.engine_summary", {
              sigs: localCount(report.signature_db_count),
              rules: report.yara_rule_count,
              model: report.model_version,
              passed: report.tests_passed,
              total: report.tests_total,
            })}
          </div>
        </div>
      </div>
      {report.details.length > 0 && (
        <ul className="mt-3 space-y-0.5 font-mono text-xs">
          {report.details.map((line, i) => (
            <li key={i} className={line.startsWith("PASS") ? "text-emerald-400" : "text-red-400"}>
              {line}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function AboutPage() {
  const { t } = useTranslation();
  const [update, setUpdate] = useState<UpdateState>({ kind: "idle" });
  const [selfTest, runSelfTest] = useSelfTest();

  const check = async () => {
    setUpdate({ kind: "checking" });
    try {
      const found = await checkForUpdate();
      setUpdate(found ? { kind: "available", version: found.version } : { kind: "current" });
    } catch (e) {
      setUpdate({ kind: "error", message: errorText(e) });
    }
  };

  return (
    <section aria-labelledby="page-title" className="space-y-6">
      <PageHeader title={t("about.title")} subtitle={t("about.subtitle")} />

      <div className="flex items-center gap-5">
        <Logo size={88} />
        <div>
          <div className="text-3xl font-semibold text-zinc-100">Korvanel</div>
          <div className="mt-1 text-sm text-zinc-300">
            {t("about.version_label", { version: APP_VERSION })}
            <span className="text-zinc-500"> · </span>
            {t("about.built_label", { date: localBuildDate() })}
          </div>
          <div className="mt-0.5 text-xs text-zinc-500">{t("about.mit_license")}</div>
        </div>
      </div>

      <div className="space-y-3">
        <button type="button" className={BUTTON} disabled={update.kind === "checking"} onClick={() => void check()}>
          {update.kind === "checking" ? t("about.checking") : t("about.check_for_updates")}
        </button>
        <p className="text-xs text-zinc-500">{t("about.check_caption")}</p>
        {update.kind === "available" && (
          <div role="status" className="rounded-lg border border-cyan-500/30 bg-cyan-500/10 px-3.5 py-2.5 text-sm text-cyan-300">
            {t("about.update_available", { version: update.version })}
          </div>
        )}
        {update.kind === "current" && (
          <div role="status" className="rounded-lg border border-emerald-500/30 bg-emerald-500/10 px-3.5 py-2.5 text-sm text-emerald-300">
            {t("about.update_current")}
          </div>
        )}
        {update.kind === "error" && (
          <div role="alert" className="rounded-lg border border-red-500/30 bg-red-500/10 px-3.5 py-2.5 text-sm text-red-300">
            {t("about.update_error")}
            <span className="text-red-200/80">{update.message}</span>
          </div>
        )}
      </div>

      <Section title={t("about.section_privacy")}>
        <ul className="space-y-1.5">
          {(["privacy_local", "privacy_anon", "privacy_no_upload"] as const).map((key) => (
            <li key={key} className="flex gap-2">
              <CheckIcon size={14} className="mt-0.5 shrink-0 text-cyan-400" />
              {t(`about.${key}`, { button: t("feedback.reputation_check") })}
            </li>
          ))}
        </ul>
      </Section>

      <Section title={t("about.section_engine")}>
        <p>
          {t("about.engine_ml_label")} <Code>{MODEL_LABEL}</Code> {t("about.engine_ml_suffix")}
        </p>
        <p className="mt-1.5">{t("about.engine_yara")}</p>
        <p className="mt-1.5">
          {t("about.engine_hashes_label")} <Code>MalwareBazaar</Code> {t("about.engine_hashes_suffix")}
        </p>
      </Section>

      <Section title={t("about.section_self_test")}>
        <p>{t("about.self_test_body")}</p>
        <button
          type="button"
          className={`${BUTTON} mt-3`}
          disabled={selfTest.kind === "running"}
          onClick={() => void runSelfTest()}
        >
          {selfTest.kind === "running" ? t("about.self_test_running") : t("about.self_test_run")}
        </button>
        {selfTest.kind === "error" && (
          <div role="alert" className="mt-3 rounded-lg border border-red-500/30 bg-red-500/10 px-3.5 py-2.5 text-sm text-red-300">
            {t("about.self_test_failed_run")} {selfTest.message}
          </div>
        )}
        {selfTest.kind === "done" && <SelfTestResult report={selfTest.report} />}
      </Section>

      <Section title={t("about.section_credits")}>
        <p>
          {t("about.credits_intro")}{" "}
          {CREDITS.map((name, i) => (
            <span key={name}>
              <Code>{name}</Code>
              {i < CREDITS.length - 1 ? ", " : ","}
            </span>
          ))}{" "}
          {/* The feed's name sits where each language puts it. */}
          <Trans i18nKey="about.credits_feed" components={{ code: <Code>{null}</Code> }} />
        </p>
        <p className="mt-2">
          <Markup k="about.credits_blocklist" />
        </p>
      </Section>
    </section>
  );
}
