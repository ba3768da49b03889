import i18n from "i18next";
import { initReactI18next } from "react-i18next";

const resources = {
  en: {
    translation: {
      tagline: "Desktop malware scanner",
      loading: "Loading settings…",
      theme: "Theme: {{theme}}",
      version: "Version {{version}}",
      error: "Could not load the settings: {{message}}",
    },
  },
  es: {
    translation: {
      tagline: "Analizador de malware de escritorio",
      loading: "Cargando la configuración…",
      theme: "Tema: {{theme}}",
      version: "Versión {{version}}",
      error: "No se pudo cargar la configuración: {{message}}",
    },
  },
} as const;

void i18n.use(initReactI18next).init({
  resources,
  lng: "en",
  fallbackLng: "en",
  interpolation: { escapeValue: false },
});

export default i18n;
