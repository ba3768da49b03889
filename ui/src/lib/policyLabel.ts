// The auto-quarantine policy said one way wherever a box sets it: what the policy does, never its
// stored name. An unticked box offers what ticking it sets.
const KEYS: Record<string, string> = {
  off: "standing.policy_high_critical",
  high_critical: "standing.policy_high_critical",
  by_severity: "standing.policy_by_severity",
  aggressive: "standing.policy_aggressive",
};

export function policyLabelKey(policy: string | null | undefined): string {
  return KEYS[policy ?? "off"] ?? "standing.policy_high_critical";
}
