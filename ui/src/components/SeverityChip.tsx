// Severity as a small chip; the comparison ignores letter case.
export type SeverityTone = "critical" | "high" | "medium" | "other";

export function severityTone(severity: string | null | undefined): SeverityTone {
  const s = (severity ?? "").toLowerCase();
  if (s === "critical") return "critical";
  if (s === "high") return "high";
  if (s === "medium" || s === "suspicious") return "medium";
  return "other";
}

const CHIP: Record<SeverityTone, { className: string; mark: string }> = {
  critical: { className: "border-red-500/40 bg-red-500/15 text-red-300", mark: "▲" },
  high: { className: "border-orange-500/40 bg-orange-500/15 text-orange-300", mark: "◆" },
  medium: { className: "border-amber-500/40 bg-amber-500/15 text-amber-300", mark: "●" },
  other: { className: "border-zinc-600/50 bg-zinc-700/30 text-zinc-400", mark: "○" },
};

export function SeverityChip({
  severity,
  withMark = true,
}: {
  severity: string | null | undefined;
  withMark?: boolean;
}) {
  const text = severity && severity.length > 0 ? severity : "Unknown";
  const chip = CHIP[severityTone(severity)];
  return (
    <span
      aria-label={`Severity: ${text}`}
      className={`inline-flex shrink-0 items-center gap-1 rounded border px-1.5 py-0.5 text-[10px] font-semibold tracking-wide uppercase ${chip.className}`}
    >
      {withMark && <span aria-hidden="true">{chip.mark}</span>}
      <span aria-hidden="true">{text}</span>
    </span>
  );
}
