// The settings page: general switches, boot scan, the four sections, theme, about and reset.
// Every change is saved at once and sends only the keys it changes.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import { openUrl, type Settings } from "../../api";
import { isLanguage, LANGUAGES, showLanguage } from "../../i18n";
import { PageHeader } from "../../components/PageHeader";
import { BUTTON, InfoRow, Panel } from "../../components/Panel";
import { ErrorBox } from "../../components/States";
import { SwitchRow } from "../../components/Switch";
import { APP_VERSION, localBuildDate, SOURCE_URL } from "../../lib/buildInfo";
import { showTheme, type Theme } from "../../lib/theme";
import { useStoredSettings } from "../../lib/useStoredSettings";
import { AutostartSection } from "./AutostartSection";
import { RealtimeSettingsSection } from "./RealtimeSettingsSection";
import { ScanCacheSection } from "./ScanCacheSection";
import { SignatureDbSection } from "./SignatureDbSection";

export const RESET_SETTINGS = {
  scan_archives: false,
  auto_update_signatures: true,
  notify_on_threat: true,
  theme: "dark",
} satisfies Partial<Settings>;

const THEMES: Theme[] = ["dark", "light", "system"];

const choiceClass = (pressed: boolean) =>
  `rounded-md border px-3 py-1.5 text-sm ${
    pressed ? "border-cyan-500 bg-cyan-500/15 text-cyan-300" : "border-zinc-700 text-zinc-300 hover:border-zinc-500"
  }`;

export function SettingsPage() {
  const { t, i18n } = useTranslation();
  const { settings, read, error, saving, savedAt, save, reload } = useStoredSettings(RESET_SETTINGS);
  const [themeChosen, setThemeChosen] = useState(false);
  const [languageChosen, setLanguageChosen] = useState(false);

  // The theme shown follows the copy, also when a failed save puts the old one back; a copy that
  // could not be read leaves the theme the window started with until the user picks one.
  const theme = settings?.theme;
  useEffect(() => {
    if (theme !== undefined && (read || themeChosen)) showTheme(theme);
  }, [theme, read, themeChosen]);

  // A language pick shows at once, and a failed save puts the stored one back; until the user
  // picks, the window keeps the language it started with (the start already followed the copy).
  const language = settings?.language;
  useEffect(() => {
    if (isLanguage(language) && languageChosen) void showLanguage(language);
  }, [language, languageChosen]);

  if (!settings) return <p className="py-6 text-sm text-zinc-400">{t("settings.loading")}</p>;

  const flag = (key: keyof Settings, absent: boolean) => (settings[key] === undefined ? absent : !!settings[key]);
  const row = (key: keyof Settings, title: string, subtitle: string, absent = false) => (
    <SwitchRow
      label={t(title)}
      subtitle={t(subtitle)}
      checked={flag(key, absent)}
      onChange={(next) => void save({ [key]: next })}
    />
  );
  const reset = async () => {
    await save(RESET_SETTINGS);
    // Whatever the outcome, every switch then shows what is stored.
    await reload();
  };

  return (
    <section aria-labelledby="page-title" className="space-y-4">
      <PageHeader
        title={t("settings.title")}
        subtitle={t("settings.subtitle")}
        status={saving > 0 ? t("common.saving") : savedAt !== null ? t("common.saved") : ""}
      />
      <ErrorBox message={error} />

      <Panel>
        <div className="divide-y divide-zinc-800">
          {row("scan_archives", "settings.scan_archives_title", "settings.scan_archives_subtitle")}
          {row("auto_update_signatures", "settings.auto_update_title", "settings.auto_update_subtitle")}
          {row("notify_on_threat", "settings.notify_threat_title", "settings.notify_threat_subtitle")}
        </div>
      </Panel>

      <Panel title={t("settings.boot_scan_title")} desc={t("settings.boot_scan_desc")}>
        <div className="divide-y divide-zinc-800">
          {row("boot_scan_enabled", "settings.boot_scan_toggle_title", "settings.boot_scan_toggle_subtitle", true)}
          {row("self_test_on_startup", "settings.self_test_toggle_title", "settings.self_test_toggle_subtitle")}
        </div>
      </Panel>

      <RealtimeSettingsSection />
      <AutostartSection />
      <ScanCacheSection />
      <SignatureDbSection />

      <Panel title={t("settings.theme_title")} desc={t("settings.theme_subtitle")}>
        <div className="mt-3 flex gap-2" role="group" aria-label={t("settings.theme_title")}>
          {THEMES.map((choice) => (
            <button
              key={choice}
              type="button"
              aria-pressed={settings.theme === choice}
              onClick={() => {
                setThemeChosen(true);
                void save({ theme: choice });
              }}
              className={choiceClass(settings.theme === choice)}
            >
              {t(`settings.theme_${choice}`)}
            </button>
          ))}
        </div>
      </Panel>

      <Panel title={t("settings.language_title")} desc={t("settings.language_subtitle")}>
        <div className="mt-3 flex gap-2" role="group" aria-label={t("settings.language_title")}>
          {LANGUAGES.map((choice) => {
            const shown = isLanguage(settings.language) ? settings.language : i18n.language;
            return (
              <button
                key={choice}
                type="button"
                lang={choice}
                aria-pressed={shown === choice}
                onClick={() => {
                  setLanguageChosen(true);
                  void save({ language: choice });
                }}
                className={choiceClass(shown === choice)}
              >
                {t(`settings.language_${choice}`)}
              </button>
            );
          })}
        </div>
      </Panel>

      <Panel title={t("settings.about_title")}>
        <div className="mt-2">
          <InfoRow label={t("settings.about_version")}>{APP_VERSION}</InfoRow>
          <InfoRow label={t("settings.about_built")}>{localBuildDate()}</InfoRow>
          <InfoRow label={t("settings.about_source")}>
            <a
              href={SOURCE_URL}
              target="_blank"
              rel="noreferrer"
              onClick={(e) => {
                // The window has no tabs: the desktop's browser opens it.
                e.preventDefault();
                openUrl(SOURCE_URL).catch(() => undefined);
              }}
              className="text-cyan-400 hover:underline"
            >
              {t("about.source_link")}
            </a>
          </InfoRow>
        </div>
      </Panel>

      <button type="button" className={BUTTON} onClick={() => void reset()}>
        {t("settings.reset_defaults")}
      </button>
    </section>
  );
}
