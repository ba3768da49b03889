// Translations: language choice at start, the background switch to the stored settings'
// language, and the locale number format.
import i18n from "i18next";
import { initReactI18next } from "react-i18next";

import { getSettings } from "../api";
import { en } from "./en";
import { es } from "./es";

export const LANGUAGE_KEY = "korvanel.language";
export type Language = "en" | "es";

export const LANGUAGES: Language[] = ["en", "es"];

export const isLanguage = (value: unknown): value is Language => value === "en" || value === "es";

function readStored(): string | null {
  try {
    return window.localStorage.getItem(LANGUAGE_KEY);
  } catch {
    return null;
  }
}

function store(language: Language): void {
  try {
    window.localStorage.setItem(LANGUAGE_KEY, language);
  } catch {
    // A storage failure only costs the remembered choice.
  }
}

// The stored choice, else the browser's language when we have it, else English.
export function initialLanguage(stored: string | null, browser: string | undefined): Language {
  if (isLanguage(stored)) return stored;
  const prefix = (browser ?? "").slice(0, 2).toLowerCase();
  return isLanguage(prefix) ? prefix : "en";
}

// The page's own language tag follows the window's: screen readers pick their voice and
// pronunciation from it.
function tagDocument(language: string): void {
  document.documentElement.lang = language;
}

export function initI18n(language: Language = initialLanguage(readStored(), navigator.language)) {
  i18n.off("languageChanged", tagDocument);
  i18n.on("languageChanged", tagDocument);
  void i18n.use(initReactI18next).init({
    resources: { en: { translation: en }, es: { translation: es } },
    lng: language,
    fallbackLng: "en",
    returnEmptyString: false,
    // React escapes every inserted value; markup texts go through <Trans>.
    interpolation: { escapeValue: false },
    initAsync: false,
  });
  tagDocument(i18n.language);
  return i18n;
}

// Shows the window in `language` and remembers it for the next start's first render.
export async function showLanguage(language: Language): Promise<void> {
  if (language !== i18n.language) await i18n.changeLanguage(language);
  store(language);
}

// Once, in the background: the settings' language wins over the browser's guess. The back end
// answers the system's language while the user has chosen none.
export async function followSettingsLanguage(): Promise<void> {
  try {
    const settings = await getSettings();
    const wanted = settings.language;
    if (isLanguage(wanted) && wanted !== i18n.language) await showLanguage(wanted);
  } catch {
    // The browser's language stays.
  }
}

const formatters = new Map<string, Intl.NumberFormat>();

// Figures follow the window's language, as its words do: a Spanish window writes "2.910" and
// "24,4" whatever the desktop's locale is.
export function localeFor(language: string): string {
  return language.startsWith("es") ? "es" : "en-US";
}

// Integers with the current language's digit grouping.
export function formatNumber(value: number, language: string = i18n.language ?? "en"): string {
  const locale = localeFor(language);
  let formatter = formatters.get(locale);
  if (!formatter) {
    // Spanish leaves four-figure numbers ungrouped by default ("2910"); a count reads the same
    // at every size.
    formatter = new Intl.NumberFormat(locale, { maximumFractionDigits: 0, useGrouping: "always" } as unknown as Intl.NumberFormatOptions);
    formatters.set(locale, formatter);
  }
  return formatter.format(value);
}

const decimals = new Map<string, Intl.NumberFormat>();

// A figure with `digits` decimals and the current language's decimal mark, without grouping
// ("1024.5", "1024,5").
export function formatDecimal(value: number, digits: number, language: string = i18n.language ?? "en"): string {
  const key = `${localeFor(language)}/${digits}`;
  let formatter = decimals.get(key);
  if (!formatter) {
    formatter = new Intl.NumberFormat(localeFor(language), {
      minimumFractionDigits: digits,
      maximumFractionDigits: digits,
      useGrouping: false,
    });
    decimals.set(key, formatter);
  }
  return formatter.format(value);
}

export { en, es };
export default i18n;
