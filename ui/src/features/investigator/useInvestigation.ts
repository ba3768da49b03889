// The investigator's data: the file the user picked, its analysis while it runs and once it has
// answered, and the quarantine of a flagged file. Each analysis is one ask: an answer that comes
// after the page left, or after the user went back to pick another file, is dropped.
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import { analyzeFile, getSignatureMeta, openDialog, quarantineThreat, type InvestigatorReport } from "../../api";
import { toast } from "../../components/toast";
import { formatNumber } from "../../i18n";
import { describeError } from "../../lib/engineText";
import { useAlive } from "../../lib/useAlive";

export interface Investigation {
  report: InvestigatorReport | null;
  analysing: boolean;
  error: string | null;
  // Opens the file picker and analyses the chosen file.
  pick: () => Promise<void>;
  // Back to the drop zone, forgetting the report and any analysis still running.
  reset: () => void;
  quarantine: (report: InvestigatorReport) => Promise<void>;
  // The shown file's quarantine: asked once, and not again once it is held.
  quarantining: "idle" | "busy" | "done";
}

// The name and severity a flagged file is quarantined under when the hash layer gave none.
export function quarantineRequest(report: InvestigatorReport) {
  return {
    path: report.meta.path,
    signatureName: report.hash.family || "Investigator-Flagged",
    severity: report.hash.severity || (report.verdict === "Malicious" ? "High" : "Suspicious"),
    fileHash: report.hash.sha256,
  };
}

export function useInvestigation(): Investigation {
  const { t } = useTranslation();
  const alive = useAlive();
  const [report, setReport] = useState<InvestigatorReport | null>(null);
  const [analysing, setAnalysing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [quarantining, setQuarantining] = useState<Investigation["quarantining"]>("idle");

  const analyse = useCallback(
    async (path: string) => {
      const wanted = alive.next();
      setAnalysing(true);
      setError(null);
      setReport(null);
      setQuarantining("idle");
      try {
        const answer = await analyzeFile(path);
        if (wanted()) setReport(answer);
      } catch (e) {
        if (wanted()) setError(describeError(t, e));
      } finally {
        if (wanted()) setAnalysing(false);
      }
    },
    [alive, t],
  );

  const pick = useCallback(async () => {
    try {
      const path = await openDialog({ directory: false, multiple: false });
      if (path !== null && alive()) await analyse(path);
    } catch (e) {
      if (alive()) setError(describeError(t, e));
    }
  }, [alive, analyse, t]);

  const reset = useCallback(() => {
    alive.next();
    setReport(null);
    setAnalysing(false);
    setError(null);
    setQuarantining("idle");
  }, [alive]);

  const quarantine = useCallback(
    async (r: InvestigatorReport) => {
      // A later file's analysis, or going back, makes this answer another file's.
      const wanted = alive.next();
      setQuarantining("busy");
      try {
        await quarantineThreat(quarantineRequest(r));
        toast.success(t("investigator.quarantine_success"));
        if (wanted()) setQuarantining("done");
      } catch (e) {
        toast.error(t("investigator.quarantine_failed", { message: describeError(t, e) }));
        if (wanted()) setQuarantining("idle");
      }
    },
    [alive, t],
  );

  return { report, analysing, error, pick, reset, quarantine, quarantining };
}

// The installed feed's signature count, as the last update recorded it; "—" until known.
// The installed feed's size, or null while no feed is installed (or it cannot be read).
export function useSignatureCount(): string | null {
  const [count, setCount] = useState<number | null>(null);
  const alive = useAlive();
  useEffect(() => {
    getSignatureMeta().then(
      (meta) => {
        if (alive() && meta) setCount(meta.total_signatures);
      },
      () => undefined,
    );
  }, [alive]);
  return count === null ? null : formatNumber(count);
}
