import { describe, expect, it, vi } from "vitest";

import { mockChannel } from "../test/channel";
import i18n, { en, es, followSettingsLanguage, formatDecimal, formatNumber, initialLanguage, LANGUAGE_KEY } from ".";

type Tree = { [key: string]: string | Tree };

function flatten(tree: Tree, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const [key, value] of Object.entries(tree)) {
    const path = prefix ? `${prefix}.${key}` : key;
    if (typeof value === "string") out.set(path, value);
    else for (const [k, v] of flatten(value, path)) out.set(k, v);
  }
  return out;
}

const english = flatten(en as Tree);
const spanish = flatten(es as Tree);

const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
const elements = (text: string) => [...text.matchAll(/<\/?(\w+)>/g)].map((m) => m[0]);
const MARKUP_KEYS = [
  "about.credits_blocklist",
  "about.credits_feed",
  "quarantine.restore_warning",
  "quarantine.force_restore_label",
  "quarantine.delete_blob_msg",
  "web_protection.how_it_works_body",
  "web_protection.uninstall_note",
  "ui.ransomware_body_one",
  "ui.ransomware_body_other",
];

describe("translation resource", () => {
  it("holds the same keys in both languages, none empty", () => {
    expect([...spanish.keys()].sort()).toEqual([...english.keys()].sort());
    for (const [key, text] of [...english, ...spanish]) expect(text.trim(), key).not.toBe("");
  });

  it("keeps every placeholder and markup element of the English text in Spanish", () => {
    for (const [key, text] of english) {
      const translated = spanish.get(key)!;
      expect(placeholders(translated), key).toEqual(placeholders(text));
      expect(elements(translated), key).toEqual(elements(text));
    }
  });

  it("holds markup only in the texts that are rendered as markup", () => {
    const withMarkup = [...english].filter(([, text]) => /<(strong|code)>/.test(text)).map(([k]) => k);
    expect(withMarkup.sort()).toEqual([...MARKUP_KEYS].sort());
  });

  it("keeps the product and technical names in Spanish", () => {
    for (const name of ["Korvanel", "YARA", "SHA-256", "EICAR", "# === KORVANEL BEGIN ===", "# === KORVANEL END ==="]) {
      for (const [key, text] of english) {
        if (text.includes(name)) expect(spanish.get(key), `${key} keeps ${name}`).toContain(name);
      }
    }
  });

  it.each([
    ["common.page_of", "Page {{current}} / {{total}}", "Página {{current}} / {{total}}"],
    ["common.seconds_ago", "{{n}} s ago", "hace {{n}} s"],
    ["common.minutes_ago", "{{n}} min ago", "hace {{n}} min"],
    ["dashboard.scans_count", "{{count}} scan", "{{count}} análisis"],
    ["system_scan.last_scan", "Last scan: {{time}} · {{count}} {{label}}", "Último análisis: {{time}} · {{count}} {{label}}"],
    ["quarantine.force_restore_label", "This is a <strong>Critical</strong> threat. Force restore anyway — I understand the risk.", "Esta es una amenaza <strong>Crítica</strong>. Forzar la restauración de todos modos — entiendo el riesgo."],
    ["quarantine.delete_blob_msg", "The encrypted blob for <strong>{{name}}</strong> will be erased. This cannot be undone.", "Se borrará el archivo cifrado de <strong>{{name}}</strong>. Esta acción no se puede deshacer."],
    ["investigator.yara_section_plural", "Layer 2 · YARA rules ({{count}} matches)", "Capa 2 · Reglas YARA ({{count}} coincidencias)"],
    ["about.engine_summary", "{{sigs}} signatures · {{rules}} YARA rules · ML model: {{model}} · {{passed}}/{{total}} tests passed", "{{sigs}} firmas · {{rules}} reglas YARA · Modelo de ML: {{model}} · {{passed}}/{{total}} pruebas superadas"],
    ["signature_db.status_uptodate", "Up to date", "Al día"],
    ["realtime_settings.remove_folder_aria", "Remove {{path}}", "Quitar {{path}}"],
    ["nav.idle", "No scan running", "Ningún análisis en curso"],
  ])("%s reads as given in both languages", (key, english_text, spanish_text) => {
    expect(english.get(key)).toBe(english_text);
    expect(spanish.get(key)).toBe(spanish_text);
  });

  it("inserts values unescaped and falls back to English for a missing key", async () => {
    expect(i18n.t("realtime_settings.remove_folder_aria", { path: "/a&b<c>" })).toBe("Remove /a&b<c>");
    await i18n.changeLanguage("es");
    expect(i18n.t("signature_db.status_bogus", { defaultValue: "Bogus" })).toBe("Bogus");
    i18n.addResource("es", "translation", "nav.about", "");
    expect(i18n.t("nav.about")).toBe("About");
    i18n.addResource("es", "translation", "nav.about", es.nav.about);
  });
});

describe("language at start", () => {
  it.each([
    [null, "es-MX", "es"],
    [null, "fr-FR", "en"],
    [null, "EN-gb", "en"],
    [null, undefined, "en"],
    ["es", "en-US", "es"],
    ["de", "es-AR", "es"],
    ["de", "fr", "en"],
  ])("stored %s with browser %s starts in %s", (stored, browser, expected) => {
    expect(initialLanguage(stored, browser)).toBe(expected);
  });

  it("switches to the settings' language in the background and stores it", async () => {
    await i18n.changeLanguage("es");
    window.localStorage.setItem(LANGUAGE_KEY, "es");
    mockChannel().on("get_settings", { language: "en" });
    await followSettingsLanguage();
    expect(i18n.language).toBe("en");
    expect(window.localStorage.getItem(LANGUAGE_KEY)).toBe("en");
  });

  it("tags the page with the language it shows", async () => {
    await i18n.changeLanguage("es");
    mockChannel().on("get_settings", { language: "en" });
    expect(document.documentElement.lang).toBe("es");
    await followSettingsLanguage();
    expect(document.documentElement.lang).toBe("en");
  });

  it.each([
    ["an unknown language", (c: ReturnType<typeof mockChannel>) => c.on("get_settings", { language: "de" })],
    ["a failing command", (c: ReturnType<typeof mockChannel>) => c.fail("get_settings", "boom")],
  ])("keeps the current language on %s", async (_, arrange) => {
    await i18n.changeLanguage("es");
    arrange(mockChannel());
    await followSettingsLanguage();
    expect(i18n.language).toBe("es");
    expect(window.localStorage.getItem(LANGUAGE_KEY)).toBeNull();
  });
});

describe("locale formatting", () => {
  it.each([
    ["en", 1234567, "1,234,567"],
    ["es", 1234567, "1.234.567"],
    ["es", 2910, "2.910"],
    ["es-MX", 0, "0"],
    ["fr", 12345.6, "12,346"],
  ])("groups digits for %s", (language, value, expected) => {
    expect(formatNumber(value, language)).toBe(expected);
  });

  // A Spanish window writes Spanish figures whatever the desktop's own language is.
  it.each([[["es-ES", "es"]], [["es-MX", "es"]], [["de-DE", "en-US"]], [["en-US"]]])("writes Spanish figures on a system set to %j", (languages) => {
    const spy = vi.spyOn(navigator, "languages", "get").mockReturnValue(languages);
    try {
      expect(formatNumber(2910, "es")).toBe("2.910");
      expect(formatDecimal(24.4, 1, "es")).toBe("24,4");
      expect(formatDecimal(1.5, 1, "en")).toBe("1.5");
    } finally {
      spy.mockRestore();
    }
  });
});
