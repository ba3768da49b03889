// Severity as a small chip; the comparison ignores letter case.
import { useTranslation } from "react-i18next";

import { severityText } from "../lib/engineText";
import { SeverityMark } from "./icons";

export type SeverityTone = "critical" | "high" | "medium" | "other";

export function severityTone(severity: string | null | undefined): SeverityTone {
  const s = (severity ?? "").toLowerCase();
  if (s === "critical") return "critical";
  if (s === "high") return "high";
  if (s === "medium" || s === "suspicious") return "medium";
  return "other";
}

const CHIP: Record<SeverityTone, { className: string; mark: "triangle" | "diamond" | "dot" | "ring" }> = {
  critical: { className: "border-red-500/40 bg-red-500/15 text-red-300", mark: "triangle" },
  high: { className: "border-orange-500/40 bg-orange-500/15 text-orange-300", mark: "diamond" },
  medium: { className: "border-amber-500/40 bg-amber-500/15 text-amber-300", mark: "dot" },
  other: { className: "border-zinc-600/50 bg-zinc-700/30 text-zinc-400", mark: "ring" },
};

export function SeverityChip({
  severity,
  withMark = true,
}: {
  severity: string | null | undefined;
  withMark?: boolean;
}) {
  const { t } = useTranslation();
  const text = severity && severity.length > 0 ? severityText(t, severity) : t("ui.severity_unknown");
  const chip = CHIP[severityTone(severity)];
  return (
    <span
      title={t("ui.severity_named", { severity: text })}
      className={`inline-flex shrink-0 items-center gap-1 rounded border px-1.5 py-0.5 text-xs font-semibold tracking-wide uppercase ${chip.className}`}
    >
      {withMark && <SeverityMark shape={chip.mark} />}
      <span className="sr-only">{t("ui.severity_prefix")} </span>
      {text}
    </span>
  );
}
