// The auto-quarantine policy as one control wherever it is set, the dashboard and Settings alike:
// a switch under one fixed name, on for any policy but "off", with what the stored policy does
// (or that it is off) said beneath it. Switching it on sets High and Critical.
import { useTranslation } from "react-i18next";

import { policyLabelKey } from "../lib/policyLabel";
import { SwitchRow } from "./Switch";

export function AutoQuarantineRow({
  policy,
  disabled = false,
  onChange,
}: {
  policy: string | null;
  disabled?: boolean;
  onChange: (on: boolean) => void;
}) {
  const { t } = useTranslation();
  const on = policy !== null && policy !== "off";
  return (
    <SwitchRow
      label={t("standing.policy_label")}
      subtitle={on ? t(policyLabelKey(policy)) : t("standing.policy_off")}
      checked={on}
      disabled={disabled}
      onChange={onChange}
    />
  );
}
