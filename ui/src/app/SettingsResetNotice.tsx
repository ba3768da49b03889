// Told once the defaults replaced a settings file that could not be read: the user's settings are
// gone from the window, and only the kept copy still holds them.
import { useTranslation } from "react-i18next";

import { dismissSettingsResetNotice, settingsResetNotice } from "../api";
import { PathText } from "../components/PathText";
import { useNoticedPath } from "./useNoticedPath";

export function SettingsResetNotice() {
  const { t } = useTranslation();
  const [kept, setKept] = useNoticedPath(settingsResetNotice, "kept_copy");

  if (!kept) return null;
  const dismiss = () => {
    setKept(null);
    void dismissSettingsResetNotice().catch(() => undefined);
  };
  return (
    <div
      role="alert"
      className="flex items-start gap-3 rounded-lg border border-amber-500/30 bg-amber-500/10 px-3.5 py-2.5 text-sm text-amber-200"
    >
      <div className="min-w-0 flex-1 space-y-1">
        <p>{t("settings_reset.message")}</p>
        <p className="break-all">
          {t("settings_reset.kept")} <PathText value={kept} max={200} wrap className="font-mono" />
        </p>
      </div>
      <button
        type="button"
        onClick={dismiss}
        className="shrink-0 rounded px-2 py-1 text-amber-100 hover:bg-white/10"
      >
        {t("common.dismiss")}
      </button>
    </div>
  );
}
