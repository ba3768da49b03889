import { describe, expect, it } from "vitest";

import i18n from "../i18n";
import { alertText, backendErrorText, matchText, severityText, threatDescription } from "./engineText";

const es = i18n.getFixedT("es");
const en = i18n.getFixedT("en");

describe("the engine's words in Spanish", () => {
  it.each([
    ["Critical", "Crítica"],
    ["HIGH", "Alta"],
    ["suspicious", "Sospechosa"],
    ["Test", "Prueba"],
    ["Severe", "Severe"],
    ["", "Desconocida"],
  ])("severity %j reads %j", (severity, shown) => {
    expect(severityText(es, severity)).toBe(shown);
  });

  it.each([
    ["yara_rule", "regla YARA"],
    ["heuristic", "heurística"],
    ["browser", "browser"],
    [undefined, null],
  ])("match type %j reads %j", (type, shown) => {
    expect(matchText(es, type)).toBe(shown);
  });

  it.each([
    ["SHA-256 matched signature EICAR-Test-File", "El SHA-256 coincide con la firma EICAR-Test-File"],
    ["Known malware family 'Emotet' (SHA-256 match)", "Familia de malware conocida 'Emotet' (coincidencia de SHA-256)"],
    ["Script attempts to download a payload and execute it", "Script que intenta descargar un programa y ejecutarlo"],
    ["PE risk score 70 — TLS callbacks; writable code", "Puntuación de riesgo PE 70 — TLS callbacks; writable code"],
    ["Risk score 81/100 — top features: entropy, imports", "Puntuación de riesgo 81/100 — rasgos principales: entropy, imports"],
    // A rule file's own description is the rule author's text.
    ["Detects the Foo dropper", "Detects the Foo dropper"],
  ])("description %j reads %j", (description, shown) => {
    expect(threatDescription(es, description)).toBe(shown);
  });

  it.each([
    ["a scan is already in flight", "Ya hay un análisis en curso."],
    ["entry 4 is not currently quarantined (restored)", "Este archivo ya no está en cuarentena (restored)."],
    ["open /home/u/a.txt: Permission denied (os error 13)", "open /home/u/a.txt: Permiso denegado"],
    ["No space left on device (os error 28)", "No queda espacio en el disco"],
    // Unknown texts, and OS errors we have no words for, are shown as they came.
    ["database is locked", "database is locked"],
    ["open /x: Too many links (os error 31)", "open /x: Too many links (os error 31)"],
    // The names in an error read as they are, known error or not.
    ["open /home/u/evil\u202Etxt.exe: Permission denied (os error 13)", "open /home/u/evil[U+202E]txt.exe: Permiso denegado"],
    ["refusing the link /tmp/a\nb", "refusing the link /tmp/a[U+000A]b"],
  ])("error %j reads %j", (message, shown) => {
    expect(backendErrorText(es, message)).toBe(shown);
  });
});

const alert = (kind: string, metadata: unknown) => ({
  kind,
  title: "stored title",
  message: "stored message",
  metadata_json: metadata === undefined ? null : JSON.stringify(metadata),
});

// The settings file and the copy it could not be kept aside as are named each in its place.
describe("settings that could not be kept aside", () => {
  const message =
    "the settings in /home/u/.config/korvanel/settings.json could not be read, and keeping them aside as /home/u/.config/korvanel/settings.json.unreadable failed: No space left on device (os error 28); nothing was written over them";
  it.each([
    [en, "Your settings in /home/u/.config/korvanel/settings.json could not be read, and they could not be kept aside as /home/u/.config/korvanel/settings.json.unreadable (No space left on device (os error 28)). Nothing was written over them."],
    [es, "No se pudo leer tu configuración de /home/u/.config/korvanel/settings.json ni guardarla aparte como /home/u/.config/korvanel/settings.json.unreadable (No space left on device (os error 28)). No se escribió nada sobre ella."],
  ])("names the file and its copy the right way round", (t, shown) => {
    expect(backendErrorText(t, message)).toBe(shown);
  });
});

describe("alert texts", () => {
  const scan = {
    scan_path: "/home/u",
    files_scanned: 1222,
    duration_ms: 1500,
    threats: [{ path: "/tmp/eicar.com", signature_name: "EICAR-Test-File", severity: "Test", hash: "h", match_type: "hash", description: "" }],
  };

  it.each([
    [alert("scan_complete", scan), "Análisis completado: 1 amenaza encontrada", "Se analizaron 1.222 archivos en 1,5 s. EICAR-Test-File (Prueba) — /tmp/eicar.com"],
    [
      alert("scan_complete", { ...scan, files_scanned: 170_350, threats: [...scan.threats, ...scan.threats] }),
      "Análisis completado: 2 amenazas encontradas",
      "Se analizaron 170.350 archivos en 1,5 s. EICAR-Test-File (Prueba) — /tmp/eicar.com; EICAR-Test-File (Prueba) — /tmp/eicar.com",
    ],
    [alert("realtime_threat", { path: "/d/x.exe", signature_name: "Trojan.X", severity: "High" }), "Amenaza en tiempo real: Trojan.X", "/d/x.exe (Alta)"],
    [
      alert("ransomware", { pid: 42, process_name: "enc", files: [], window_secs: 10, modifications_total: 57, suspicious_count: 50 }),
      "Posible ransomware: enc",
      "El PID 42 modificó 57 archivos en carpetas protegidas en 10 s",
    ],
    [
      alert("self_test_failed", { tests_passed: 5, tests_total: 6, signature_db_count: 12000, yara_rule_count: 0, model_version: "v2", details: [] }),
      "La autoprueba del motor falló al iniciar",
      "12.000 firmas · 0 reglas YARA · modelo v2 · 5/6 pruebas",
    ],
    [alert("browser_url_block", { url: "http://bad.example/", source: "ext", reason: "urlhaus" }), "El navegador bloqueó una URL maliciosa", "http://bad.example/ (origen: ext)"],
    // What the window cannot rebuild keeps the stored texts.
    [alert("scan_complete", { files_scanned: 3 }), "stored title", "stored message"],
    [alert("realtime_threat", undefined), "stored title", "stored message"],
    [{ ...alert("ransomware", {}), metadata_json: "{not json" }, "stored title", "stored message"],
    [alert("future_kind", { path: "/x" }), "stored title", "stored message"],
  ])("%j reads in Spanish as %j / %j", (stored, title, message) => {
    expect(alertText(es, "es", stored)).toEqual({ title, message });
  });

  // A scan's alert says how the scan ended, with its counts; one stored before scans told their
  // outcome is of a complete scan, and an outcome this window does not know keeps the stored texts.
  const none = { ...scan, threats: [] };
  it.each([
    ["en", { ...scan, outcome: "cancelled", files_scanned: 85, total_files: 99, threats_found: 9 }, "Scan cancelled — 9 threats found", "Cancelled after 85 of 99 files in 1.5 s: the rest was not scanned. EICAR-Test-File (Test) — /tmp/eicar.com"],
    ["en", { ...none, outcome: "cancelled", files_scanned: 85, threats_found: 0 }, "Scan cancelled — 0 threats found", "Cancelled after 85 files in 1.5 s: the rest was not scanned."],
    ["en", { ...none, outcome: "partial", files_scanned: 20, total_files: 21, files_left_out: 1, threats_found: 0 }, "Scan partial — 0 threats found", "Scanned 20 files in 1.5 s; 1 file was left out."],
    ["en", { ...none, outcome: "complete", files_scanned: 20, total_files: 20, files_left_out: 0, threats_found: 0 }, "Scan complete — 0 threats found", "Scanned 20 files in 1.5 s."],
    ["en", { ...scan }, "Scan complete — 1 threat found", "Scanned 1,222 files in 1.5 s. EICAR-Test-File (Test) — /tmp/eicar.com"],
    ["es", { ...none, outcome: "cancelled", files_scanned: 85, total_files: 1099, threats_found: 9 }, "Análisis cancelado: 9 amenazas encontradas", "Cancelado tras 85 de 1.099 archivos en 1,5 s: el resto no se analizó."],
    ["es", { ...none, outcome: "partial", files_scanned: 20, files_left_out: 3, threats_found: 1 }, "Análisis parcial: 1 amenaza encontrada", "Se analizaron 20 archivos en 1,5 s; se omitieron 3 archivos."],
    ["en", { ...scan, outcome: "aborted" }, "stored title", "stored message"],
  ] as const)("%s: a scan alert %j reads %j / %j", (language, metadata, title, message) => {
    expect(alertText(language === "en" ? en : es, language, alert("scan_complete", metadata))).toEqual({ title, message });
  });

  it("reads in English with the English number format and the window's one duration form", () => {
    expect(alertText(en, "en", alert("scan_complete", { ...scan, files_scanned: 170_350 }))).toEqual({
      title: "Scan complete — 1 threat found",
      message: "Scanned 170,350 files in 1.5 s. EICAR-Test-File (Test) — /tmp/eicar.com",
    });
  });
});
