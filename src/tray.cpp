/*
 * Puts up the tray icon and keeps its labels and tooltip in step with the window's language and
 * with running scans. build_tray picks the language, stores it in the TrayState and hands the
 * shell a spec whose handler is on_tray_menu_event. The store comes first, because tray_spec reads
 * the language back from the state. Afterwards the listeners go through the same TrayState, which
 * works out the new texts and passes them to the shell.
 */
#include "tray.h"

#include <cstdlib>
#include <system_error>

#include "notification_texts.h"
#include "records/settings.h"
#include "util/error.h"
#include "util/thread.h"

namespace korvanel {
namespace {

// The Spanish words are the window's own ("Abrir Korvanel", "Análisis rápido", "Analizando…").
constexpr TrayTexts kEnglish{"Open Korvanel", "Quick scan now", "Quit", kTooltipIdle,
                             kTooltipScanning};
constexpr TrayTexts kSpanish{"Abrir Korvanel", "Análisis rápido ahora", "Salir",
                             "Korvanel — Inactivo", "Korvanel — Analizando…"};

std::string tooltip(const TrayTexts& texts, bool scanning) {
  return std::string(scanning ? texts.scanning : texts.idle);
}

}  // namespace

const TrayTexts& tray_texts(std::string_view language) {
  // The match is exact: "es-MX" or "ES" gives the English texts.
  return language == "es" ? kSpanish : kEnglish;
}

std::string window_language(const AppHandle& app) {
  return notification_texts::language_of(settings::load_settings(app));
}

std::string TrayState::language() const {
  const std::lock_guard lock(mutex_);
  return language_;
}

void TrayState::start_in(std::string language) {
  const std::lock_guard lock(mutex_);
  language_ = std::move(language);
}

void TrayState::change_language(shell::ShellControl& shell, std::string language) {
  const std::lock_guard lock(mutex_);
  // Saving some other setting also ends up here; an unchanged language hands the shell nothing.
  if (language == language_) return;
  language_ = std::move(language);
  const TrayTexts& texts = tray_texts(language_);
  shell.set_tray_labels(tray_items(texts));
  // With scanning_ true and a change to "es", the tooltip becomes "Korvanel — Analizando…".
  shell.set_tray_tooltip(tooltip(texts, scanning_));
}

void TrayState::set_scanning(shell::ShellControl& shell, bool scanning) {
  const std::lock_guard lock(mutex_);
  scanning_ = scanning;
  shell.set_tray_tooltip(tooltip(tray_texts(language_), scanning_));
}

void spawn_detached(std::string name, std::function<void()> body) {
  try {
    spawn_thread(std::move(name), std::move(body)).detach();
  } catch (const std::system_error&) {
    throw Error("failed to spawn thread");
  }
}

shell::TraySpec tray_spec(const TrayContext& context) {
  shell::TraySpec spec;
  spec.id = std::string(kTrayId);
  const TrayTexts& texts = tray_texts(context.state->language());
  spec.tooltip = std::string(texts.idle);
  spec.items = tray_items(texts);
  // The handler holds its own copy of the context, so the app and the state live as long as it
  // does. The shell is a plain pointer and has to outlive the handler.
  spec.on_item = [context](std::string_view id) { on_tray_menu_event(context, id); };
  return spec;
}

std::vector<shell::TrayItem> tray_items(const TrayTexts& texts) {
  // on_tray_menu_event compares against these ids, so a renamed id must change in both places.
  return {{"open", std::string(texts.open)},
          {"quick_scan", std::string(texts.quick_scan)},
          {"", ""},
          {"quit", std::string(texts.quit)}};
}

void build_tray(const TrayContext& context) {
  std::string language;
  try {
    language = window_language(*context.app);
  } catch (const std::exception&) {
    // Settings that cannot be read name no choice: the system's language, as at a first start.
    language = settings::system_language(std::getenv);
  }
  // No icon exists yet to relabel, hence start_in and not change_language.
  context.state->start_in(std::move(language));
  context.shell->build_tray(tray_spec(context));
}

void on_tray_menu_event(const TrayContext& context, std::string_view id) {
  if (id == "open") {
    context.shell->show_main_window(true);
  } else if (id == "quick_scan") {
    // Another scan in flight does not hold this one back: the user asked for it.
    context.spawn("tray-scan", [start = context.start_scan_job, app = context.app] {
      // Calling an empty std::function would throw std::bad_function_call on the new thread.
      if (start) start("quick", app);
    });
  } else if (id == "quit") {
    context.shell->exit(0);
  }
}

void set_tooltip_scanning(TrayState& state, shell::ShellControl& shell) {
  state.set_scanning(shell, true);
}

void set_tooltip_idle(TrayState& state, shell::ShellControl& shell) {
  state.set_scanning(shell, false);
}

void follow_window_language(const AppHandle& app, TrayState& state, shell::ShellControl& shell) {
  std::string language;
  try {
    language = window_language(app);
  } catch (const std::exception&) {
    return;  // they name no new language
  }
  state.change_language(shell, std::move(language));
}

}  // namespace korvanel
