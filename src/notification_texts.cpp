/*
 * Builds each notification text from its arguments alone: the caller passes a language code, and
 * every title or body function branches on spanish() and formats one string. window_language gets
 * such a code from the settings by way of language_of. No state is kept here between calls.
 */
#include "notification_texts.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <utility>

namespace korvanel::notification_texts {

namespace {

// The match is exact, so "es-MX" or "ES" would get the English texts.
bool spanish(std::string_view language) { return language == "es"; }

// A severity as the Spanish window writes it; one it does not know stays as it is.
std::string_view spanish_severity(std::string_view severity) {
  // Keys match case-sensitively, so "high" stays "high". The size is written out: a seventh word
  // needs the 6 raised to compile.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kWords = {{
      {"Critical", "Crítica"},
      {"High", "Alta"},
      {"Medium", "Media"},
      {"Suspicious", "Sospechosa"},
      {"Low", "Baja"},
      {"Test", "Prueba"},
  }};
  for (const auto& [english, word] : kWords) {
    if (severity == english) return word;
  }
  // This is the caller's own view, so it must be used while that text lives.
  return severity;
}

}  // namespace

std::string language_of(const Settings& s) {
  if (!s.language.empty()) return s.language;
  return std::string(settings::system_language(std::getenv));
}

std::string window_language(const AppHandle& app) noexcept {
  try {
    return language_of(settings::load_settings(app));
  } catch (...) {
    // An exception leaving a noexcept function ends the program, so the fallback has its own try,
    // with a fixed "en" behind it.
    try {
      return std::string(settings::system_language(std::getenv));
    } catch (...) {
      return "en";
    }
  }
}

std::string threats_found_title(std::string_view language, std::size_t count) {
  // Only 1 is singular: 0 gives "0 amenazas detectadas".
  if (spanish(language)) {
    return count == 1 ? "1 amenaza detectada" : fmt::format("{} amenazas detectadas", count);
  }
  return fmt::format("{} threat{} detected", count, count == 1 ? "" : "s");
}

std::string threats_found_body(std::string_view language, std::string_view path) {
  if (spanish(language)) return fmt::format("Korvanel encontró amenazas al analizar {}", path);
  return fmt::format("Korvanel found threats during scan of {}", path);
}

std::string threat_detected_title(std::string_view language, std::string_view signature_name) {
  return fmt::format("{}: {}", spanish(language) ? "Amenaza detectada" : "Threat detected",
                     signature_name);
}

std::string threat_detected_body(std::string_view language, std::string_view path,
                                 std::string_view severity, bool quarantined) {
  // For "/tmp/a", "High" and true this gives "/tmp/a (Alta) — en cuarentena"; the English text
  // below keeps the severity as passed.
  if (spanish(language)) {
    return fmt::format("{} ({}){}", path, spanish_severity(severity),
                       quarantined ? " \u2014 en cuarentena" : "");
  }
  return fmt::format("{} ({}){}", path, severity, quarantined ? " \u2014 quarantined" : "");
}

std::string self_test_title(std::string_view language, bool passed) {
  if (spanish(language)) {
    return passed ? "Autoprueba de Korvanel superada" : "Autoprueba de Korvanel FALLIDA";
  }
  return passed ? "Korvanel self-test passed" : "Korvanel self-test FAILED";
}

std::string self_test_body(std::string_view language, std::size_t signatures, std::size_t rules,
                           std::string_view model, std::size_t passed, std::size_t total) {
  // With 10, 2, "m", 7 and 8 the English line reads "10 sigs · 2 YARA rules · model m · 7/8
  // tests".
  if (spanish(language)) {
    return fmt::format("{} firmas \u00b7 {} reglas YARA \u00b7 modelo {} \u00b7 {}/{} pruebas",
                       signatures, rules, model, passed, total);
  }
  return fmt::format("{} sigs \u00b7 {} YARA rules \u00b7 model {} \u00b7 {}/{} tests", signatures,
                     rules, model, passed, total);
}

}  // namespace korvanel::notification_texts
