// The single-file investigator: the user picks a file, and every detection layer's finding is
// shown with its own verdict under the overall one. A file judged anything but clean can be
// quarantined from here. What is loaded and done lives in useInvestigation; this file draws it.
import type { TFunction } from "i18next";
import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import type { InvestigatorReport } from "../../api";
import { CheckCircleIcon, MicroscopeIcon, QuestionIcon, SirenIcon, WarningIcon } from "../../components/icons";
import { PathText } from "../../components/PathText";
import { PageHeader } from "../../components/PageHeader";
import { ErrorBox } from "../../components/States";
import { toast } from "../../components/toast";
import { displayPath } from "../../lib/pathDisplay";
import { formatSize } from "../../lib/size";
import { duration, localDateTime } from "../../lib/time";
import { severityText, threatDescription } from "../../lib/engineText";
import { useInvestigation, useSignatureCount } from "./useInvestigation";

// The PE heuristic adds fixed points per sign without clamping: five signs at most give 145.
export const PE_SCORE_MAX = 145;

type Tone = "green" | "amber" | "red" | "grey";

const PILL: Record<Tone, string> = {
  green: "border-emerald-500/40 bg-emerald-500/15 text-emerald-300",
  amber: "border-amber-500/40 bg-amber-500/15 text-amber-300",
  red: "border-red-500/40 bg-red-500/15 text-red-300",
  grey: "border-zinc-600/50 bg-zinc-700/30 text-zinc-400",
};

const BANNER: Record<string, { tone: Tone; icon: ReactNode; word: string }> = {
  Clean: { tone: "green", icon: <CheckCircleIcon size={18} />, word: "investigator.verdict_clean" },
  Suspicious: { tone: "amber", icon: <WarningIcon size={18} />, word: "investigator.verdict_suspicious" },
  Malicious: { tone: "red", icon: <SirenIcon size={18} />, word: "investigator.verdict_malicious" },
  Unknown: { tone: "grey", icon: <QuestionIcon size={18} />, word: "investigator.verdict_unknown" },
};

export function peTone(score: number): Tone {
  if (score >= 80) return "red";
  if (score >= 50) return "amber";
  return "green";
}

// The five features with the largest absolute points, largest first.
export function topFeatures<T extends { points: number }>(features: T[]): T[] {
  return [...features].sort((a, b) => Math.abs(b.points) - Math.abs(a.points)).slice(0, 5);
}

export function InvestigatorPage() {
  const { t } = useTranslation();
  const { report, analysing, error, pick, reset, quarantine, quarantining } = useInvestigation();
  const [dragOver, setDragOver] = useState(false);

  return (
    <section aria-labelledby="page-title" className="space-y-5">
      <PageHeader title={t("investigator.title")} subtitle={t("investigator.subtitle")} />

      {!report && !analysing && (
        <button
          type="button"
          onClick={() => void pick()}
          onDragOver={(e) => {
            e.preventDefault();
            setDragOver(true);
          }}
          onDragLeave={() => setDragOver(false)}
          // The webview gives the page no path for a dropped file, so a drop opens the picker.
          onDrop={(e) => {
            e.preventDefault();
            setDragOver(false);
            void pick();
          }}
          data-drag-over={dragOver || undefined}
          className={`flex w-full flex-col items-center gap-2 rounded-2xl border-2 border-dashed px-6 py-14 text-center transition-colors ${
            dragOver ? "border-cyan-400 bg-cyan-500/10" : "border-zinc-700 bg-vrell-900/30 hover:border-zinc-500"
          }`}
        >
          <MicroscopeIcon size={40} className="text-cyan-400" />
          <span className="text-base font-medium text-zinc-100">{t("investigator.drop_title")}</span>
          <span className="text-sm text-zinc-400">{t("investigator.drop_subtitle")}</span>
          <span className="text-xs text-zinc-500">{t("investigator.drop_caption")}</span>
        </button>
      )}

      {analysing && (
        <div role="status" className="rounded-xl border border-zinc-800 bg-vrell-900/40 px-6 py-10 text-center">
          <span className="animate-pulse text-sm text-cyan-300">{t("investigator.analyzing")}</span>
        </div>
      )}

      <ErrorBox message={error} />

      {report && (
        <>
          <ReportView report={report} />
          <div className="flex gap-2">
            <button
              type="button"
              onClick={reset}
              className="rounded-md border border-zinc-700 px-3.5 py-1.5 text-sm text-zinc-300 hover:bg-zinc-800"
            >
              {t("investigator.analyse_another")}
            </button>
            {report.verdict !== "Clean" && (
              <button
                type="button"
                onClick={() => void quarantine(report)}
                disabled={quarantining !== "idle"}
                className="rounded-md bg-red-600 px-3.5 py-1.5 text-sm font-medium text-white hover:bg-red-500 disabled:cursor-not-allowed disabled:opacity-60"
              >
                {t(
                  quarantining === "busy"
                    ? "investigator.quarantining"
                    : quarantining === "done"
                      ? "investigator.quarantined"
                      : "investigator.quarantine_button",
                )}
              </button>
            )}
          </div>
        </>
      )}
    </section>
  );
}

// Only the test files' entries, which the program carries itself, have the severity "Test": no
// feed sent them, and no feed's size says anything about them.
function hashSource(t: TFunction, severity: string | null, signatures: string | null): string {
  if (severity === "Test") return t("signature_source.builtin");
  return signatures === null ? t("signature_source.feed") : t("investigator.hash_source_value", { count: signatures });
}

function ReportView({ report }: { report: InvestigatorReport }) {
  const { t } = useTranslation();
  const signatures = useSignatureCount();
  const banner = BANNER[report.verdict] ?? BANNER.Unknown!;
  const { meta, hash, yara, pe, ml } = report;
  const yaraCount = yara.matches.length;
  const yaraTone: Tone =
    yaraCount === 0
      ? "green"
      : yara.matches.some((m) => ["high", "critical"].includes(m.severity.toLowerCase()))
        ? "red"
        : "amber";

  const copyHash = () => {
    navigator.clipboard?.writeText(hash.sha256).then(
      () => toast.success(t("investigator.sha256_copied")),
      () => undefined,
    );
  };

  return (
    <div className="space-y-3">
      <div role="status" className={`rounded-xl border px-5 py-4 ${PILL[banner.tone]}`}>
        <div className="flex items-center gap-2 text-sm font-bold tracking-wider">
          <span aria-hidden="true">{banner.icon}</span>
          {t(banner.word)}
        </div>
        <p className="mt-1 text-lg text-zinc-100">{report.verdict_summary}</p>
      </div>

      <Card title={t("investigator.section_file")}>
        <Row label={t("investigator.row_name")}>{displayPath(meta.filename)}</Row>
        <Row label={t("investigator.row_path")}>
          <PathText value={meta.path} max={72} className="font-mono" />
        </Row>
        <Row label={t("investigator.row_size")}>{formatSize(meta.size_bytes)}</Row>
        <Row label={t("investigator.row_type")}>
          {t(meta.is_pe ? "investigator.type_pe" : "investigator.type_non_pe")}
          {meta.extension && <span className="text-zinc-500"> .{displayPath(meta.extension)}</span>}
        </Row>
        <Row label={t("investigator.row_modified")}>{localDateTime(meta.modified_unix)}</Row>
        <Row label={t("investigator.row_analysis_time")}>{duration(report.elapsed_ms)}</Row>
      </Card>

      <Card
        title={t("investigator.hash_section")}
        pill={hash.matched ? ["red", t("investigator.hash_match")] : ["green", t("investigator.hash_clean")]}
      >
        <Row label={t("investigator.row_sha256")}>
          <button type="button" onClick={copyHash} className="font-mono text-xs break-all text-zinc-200 hover:text-cyan-300">
            {hash.sha256}
          </button>
        </Row>
        {hash.matched ? (
          <>
            <Row label={t("investigator.row_family")}>
              <span className="font-bold text-red-300">{hash.family || t("investigator.hash_unknown_family")}</span>
            </Row>
            <Row label={t("investigator.row_severity")}>{hash.severity ? severityText(t, hash.severity) : t("investigator.hash_unknown_severity")}</Row>
            <Row label={t("investigator.row_source")}>
              <span className="text-zinc-500">{hashSource(t, hash.severity, signatures)}</span>
            </Row>
          </>
        ) : (
          <p className="text-sm text-zinc-400">{t("investigator.hash_no_match")}</p>
        )}
      </Card>

      <Card
        title={t(yaraCount === 1 ? "investigator.yara_section" : "investigator.yara_section_plural", { count: yaraCount })}
        pill={[
          yaraTone,
          t(yaraCount === 0 ? "investigator.yara_clean" : yaraTone === "red" ? "investigator.yara_match" : "investigator.yara_low"),
        ]}
      >
        {yaraCount === 0 ? (
          <p className="text-sm text-zinc-400">{t("investigator.yara_no_matches")}</p>
        ) : (
          <ul className="space-y-2">
            {yara.matches.map((m, i) => (
              <li key={`${m.rule}-${i}`} className="rounded-md border border-zinc-800 bg-vrell-950/50 p-2.5">
                <div className="flex items-center gap-2">
                  <span className="font-mono text-sm text-zinc-100">{m.rule}</span>
                  <YaraSeverity severity={m.severity} />
                </div>
                <p className="mt-1 text-xs text-zinc-400">{threatDescription(t, m.description)}</p>
              </li>
            ))}
          </ul>
        )}
      </Card>

      {meta.is_pe && (
        <>
          {pe.analyzed ? (
            <Card
              title={t("investigator.pe_section_score", { score: pe.score, max: PE_SCORE_MAX })}
              pill={[peTone(pe.score), t(pe.score >= 50 ? "investigator.pe_suspicious" : "investigator.pe_clean")]}
            >
              {pe.signals.length === 0 ? (
                <p className="text-sm text-zinc-400">{t("investigator.pe_no_signals")}</p>
              ) : (
                <ul className="list-disc space-y-1 pl-5 text-sm text-zinc-300">
                  {pe.signals.map((s, i) => (
                    <li key={i}>{s}</li>
                  ))}
                </ul>
              )}
            </Card>
          ) : (
            <Card title={t("investigator.pe_section")}>
              <p className="text-sm text-zinc-400">{t("investigator.pe_unparsed")}</p>
            </Card>
          )}
          <MlCard ml={ml} />
        </>
      )}
    </div>
  );
}

function MlCard({ ml }: { ml: InvestigatorReport["ml"] }) {
  const { t } = useTranslation();
  const result = ml.analyzed ? ml.result : null;
  if (!result) {
    return (
      <Card title={t("investigator.ml_section")}>
        <p className="text-sm text-zinc-400">{t("investigator.ml_not_run")}</p>
      </Card>
    );
  }
  const pill: [Tone, string] =
    result.verdict === "LikelyMalicious"
      ? ["red", t("investigator.ml_verdict_likely_malicious")]
      : result.verdict === "Suspicious"
        ? ["amber", t("investigator.ml_verdict_suspicious")]
        : ["green", t("investigator.ml_verdict_benign")];
  const top = topFeatures(result.feature_breakdown);
  const largest = Math.max(1, ...top.map((f) => Math.abs(f.points)));
  return (
    <Card
      title={t("investigator.ml_section_score", { score: result.score, model: result.model_version })}
      pill={pill}
    >
      <p className="text-xs text-zinc-400">{t("investigator.ml_top_features")}</p>
      <ul className="space-y-2">
        {top.map((f, i) => (
          <li key={`${f.category}-${i}`}>
            <div className="flex justify-between text-sm">
              <span className="font-mono text-zinc-200">{f.category}</span>
              <span className="text-zinc-300">{f.points > 0 ? `+${f.points}` : f.points}</span>
            </div>
            <div className="mt-1 h-1 rounded bg-zinc-800">
              <div
                data-testid="feature-bar"
                className={`h-1 rounded ${f.points > 0 ? "bg-red-500" : "bg-emerald-500"}`}
                style={{ width: `${(Math.abs(f.points) / largest) * 100}%` }}
              />
            </div>
            <p className="mt-0.5 text-xs text-zinc-500">{f.detail}</p>
          </li>
        ))}
      </ul>
    </Card>
  );
}

function YaraSeverity({ severity }: { severity: string }) {
  const { t } = useTranslation();
  const s = severity.toLowerCase();
  const className =
    s === "critical"
      ? "border-red-500 bg-red-600/40 text-red-100"
      : s === "high"
        ? PILL.red
        : s === "medium"
          ? PILL.amber
          : PILL.grey;
  return (
    <span className={`rounded border px-1.5 py-0.5 text-xs font-semibold tracking-wide uppercase ${className}`}>
      {severityText(t, severity)}
    </span>
  );
}

function Card({ title, pill, children }: { title: string; pill?: [Tone, string]; children: ReactNode }) {
  return (
    <section aria-label={title} className="space-y-2 rounded-xl border border-zinc-800 bg-vrell-900/40 p-4">
      <div className="flex items-center gap-3">
        <h2 className="min-w-0 flex-1 text-sm font-semibold text-zinc-100">{title}</h2>
        {pill && (
          <span className={`rounded border px-2 py-0.5 text-xs font-bold tracking-wider uppercase ${PILL[pill[0]]}`}>
            {pill[1]}
          </span>
        )}
      </div>
      {children}
    </section>
  );
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="grid grid-cols-[120px_1fr] gap-3 text-sm">
      <span className="text-zinc-500">{label}</span>
      <span className="min-w-0 text-zinc-200">{children}</span>
    </div>
  );
}
