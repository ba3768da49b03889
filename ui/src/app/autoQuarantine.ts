// After every finished scan with threats, whoever started it: quarantine what the stored policy
// says, one threat after another, as moves nobody asked for (the back end refuses a file the user
// excluded). Failures are silent; the quarantine page shows the outcome.
import { getSettings, quarantineHit, type ThreatHit } from "../api";

export function policyQuarantines(policy: string, severity: string | undefined): boolean {
  const s = (severity ?? "").toLowerCase();
  if (policy === "aggressive") return ["critical", "high", "medium", "suspicious"].includes(s);
  if (policy === "high_critical" || policy === "by_severity") return s === "high" || s === "critical";
  return false;
}

export async function autoQuarantine(threats: ThreatHit[]): Promise<number> {
  let policy: string;
  try {
    const settings = await getSettings();
    policy = String(settings.auto_quarantine_policy ?? "off");
  } catch {
    return 0;
  }
  if (policy === "off") return 0;
  let moved = 0;
  for (const threat of threats) {
    if (!policyQuarantines(policy, threat.severity)) continue;
    try {
      await quarantineHit(threat, true);
      moved++;
    } catch {
      // The next threat is still handled.
    }
  }
  return moved;
}
