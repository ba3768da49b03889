// The first-run wizard's data: the choices, held in memory until finishing stores them with one
// command, and the finish itself, whose failure keeps the wizard open with the reason so the
// user can retry. The wizard is left only once the choices are stored.
import { useCallback, useState } from "react";
import { useTranslation } from "react-i18next";

import { completeOnboarding, errorText } from "../../api";
import { useAlive } from "../../lib/useAlive";

export type Preset = "daily" | "weekly" | "none";

export interface OnboardingChoicesState {
  realtime: boolean;
  setRealtime: (on: boolean) => void;
  ransomware: boolean;
  setRansomware: (on: boolean) => void;
  preset: Preset;
  setPreset: (preset: Preset) => void;
  finishing: boolean;
  error: string | null;
  // `scan`: the first scan is to start once the wizard is left.
  finish: (scan: boolean) => Promise<void>;
}

export function useOnboardingChoices(onDone: (scan: boolean) => void): OnboardingChoicesState {
  const { t } = useTranslation();
  const [realtime, setRealtime] = useState(true);
  const [ransomware, setRansomware] = useState(true);
  const [preset, setPreset] = useState<Preset>("daily");
  const [finishing, setFinishing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const alive = useAlive();

  const finish = useCallback(async (scan: boolean) => {
    if (finishing) return;
    setFinishing(true);
    setError(null);
    try {
      await completeOnboarding({ realtime_enabled: realtime, ransomware_protection_enabled: ransomware, schedule_preset: preset });
    } catch (e) {
      if (!alive()) return;
      setError(t("onboarding.finish_error", { message: errorText(e) }));
      setFinishing(false);
      return;
    }
    if (alive()) onDone(scan);
  }, [finishing, realtime, ransomware, preset, onDone, alive, t]);

  return { realtime, setRealtime, ransomware, setRansomware, preset, setPreset, finishing, error, finish };
}
