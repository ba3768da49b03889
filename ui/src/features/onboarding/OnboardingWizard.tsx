// Slot for the first-run wizard: until it is built, the window says so and lets the user in
// without storing any choice on their behalf.
import { useTranslation } from "react-i18next";

import { Logo } from "../../components/Logo";

export function OnboardingWizard({ onDone }: { onDone: () => void }) {
  const { t } = useTranslation();
  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-label={t("onboarding.aria_label")}
      className="fixed inset-0 flex items-center justify-center bg-vrell-950 p-6"
    >
      <div className="flex max-w-md flex-col items-center gap-4 text-center">
        <Logo size={88} />
        <h1 className="text-2xl font-semibold text-zinc-100">{t("onboarding.welcome.title")}</h1>
        <p className="text-sm text-zinc-400">
          The first-run setup is not available yet in this version of Korvanel. Your current
          settings stay as they are.
        </p>
        <button
          type="button"
          onClick={onDone}
          className="rounded-md bg-cyan-600 px-4 py-2 text-sm font-medium text-white hover:bg-cyan-500"
        >
          {t("onboarding.open_korvanel")}
        </button>
      </div>
    </div>
  );
}
