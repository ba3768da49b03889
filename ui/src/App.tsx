import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import { appVersion, getSettings, type Settings } from "./api/commands";

type Load =
  | { state: "loading" }
  | { state: "ready"; settings: Settings }
  | { state: "failed"; message: string };

export default function App() {
  const { t, i18n } = useTranslation();
  const [load, setLoad] = useState<Load>({ state: "loading" });
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    getSettings().then(
      (settings) => {
        if (!alive) return;
        setLoad({ state: "ready", settings });
        document.documentElement.dataset.theme = settings.theme;
        if (settings.language !== i18n.language) void i18n.changeLanguage(settings.language);
      },
      (error: unknown) => {
        if (alive) setLoad({ state: "failed", message: String(error) });
      },
    );
    appVersion().then(
      (v) => alive && setVersion(v),
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, [i18n]);

  return (
    <main className="app">
      <header className="brand">
        <div className="brand-mark" aria-hidden="true" />
        <div>
          <h1>Korvanel</h1>
          <p className="tagline">{t("tagline")}</p>
        </div>
      </header>
      <section className="status" aria-live="polite">
        {load.state === "loading" && <p>{t("loading")}</p>}
        {load.state === "ready" && (
          <p data-testid="theme">{t("theme", { theme: load.settings.theme })}</p>
        )}
        {load.state === "failed" && (
          <p role="alert" className="error">
            {t("error", { message: load.message })}
          </p>
        )}
        {version && <p className="version">{t("version", { version })}</p>}
      </section>
    </main>
  );
}
