// The tray icon's menu and tooltip: "Open Korvanel", "Quick scan now", a separator and "Quit",
// with the tooltip "Korvanel — Idle" or "Korvanel — Scanning…", in the window's language.
//
// build_tray and on_tray_menu_event run on the main thread; the tooltip and language listeners run
// on the thread that sends the event and hand the change to the shell, which carries it to the
// main thread. A quick scan from the tray runs on a thread of its own, so the menu never waits.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.h"
#include "shell/shell_control.h"

namespace korvanel {

inline constexpr std::string_view kTrayId = "korvanel-tray";
inline constexpr std::string_view kTooltipIdle = "Korvanel — Idle";
inline constexpr std::string_view kTooltipScanning = "Korvanel — Scanning…";

// The tray's texts in one language.
struct TrayTexts {
  std::string_view open;
  std::string_view quick_scan;
  std::string_view quit;
  std::string_view idle;
  std::string_view scanning;
};

// Spanish for "es", English for any other language.
const TrayTexts& tray_texts(std::string_view language);

// The window's language: the stored choice, or the system's while none is stored. Throws the
// settings' Error when they cannot be read.
std::string window_language(const AppHandle& app);

// What the tray shows: the language of its texts and whether a scan runs, so that a new language
// keeps the tooltip's state rather than its text. Thread-safe. Each change is handed to the shell
// under the lock, so the shell (which only queues it for the main thread) gets the changes in the
// order they were made.
class TrayState {
 public:
  std::string language() const;
  // The language the tray is built in; nothing is handed to the shell.
  void start_in(std::string language);
  // Relabels the menu and the tooltip when `language` is not the one shown.
  void change_language(shell::ShellControl& shell, std::string language);
  void set_scanning(shell::ShellControl& shell, bool scanning);

 private:
  mutable std::mutex mutex_;
  std::string language_ = "en";  // guarded by mutex_
  bool scanning_ = false;        // guarded by mutex_
};

// Starts a scan job of `kind` ("quick", ...); its result is not looked at.
using StartScanJob = std::function<void(std::string_view kind, std::shared_ptr<AppHandle> app)>;

// Starts `body` on a new detached thread. Throws Error("failed to spawn thread").
using SpawnThread = std::function<void(std::string name, std::function<void()> body)>;

// The default SpawnThread: spawn_thread, detached.
void spawn_detached(std::string name, std::function<void()> body);

struct TrayContext {
  std::shared_ptr<AppHandle> app;
  shell::ShellControl* shell = nullptr;
  StartScanJob start_scan_job;
  SpawnThread spawn = spawn_detached;
  std::shared_ptr<TrayState> state = std::make_shared<TrayState>();
};

// The menu and tooltip of the one tray icon in the state's language, with on_tray_menu_event as
// its handler.
shell::TraySpec tray_spec(const TrayContext& context);

// The menu items' ids and texts (a separator has neither) in `texts`.
std::vector<shell::TrayItem> tray_items(const TrayTexts& texts);

// Builds the tray icon in the window's language (the system's when the settings cannot be read).
// Throws the shell's Error.
void build_tray(const TrayContext& context);

// "open": show, focus and restore the main window; "quick_scan": a quick scan job on a new
// thread; "quit": end the program with exit code 0; anything else: nothing.
void on_tray_menu_event(const TrayContext& context, std::string_view id);

// The tooltip listeners ("scan-progress"; "scan-complete" and "scan-error").
void set_tooltip_scanning(TrayState& state, shell::ShellControl& shell);
void set_tooltip_idle(TrayState& state, shell::ShellControl& shell);

// The listener of "settings-saved": the tray follows the window's language. Settings that cannot
// be read leave it as it is.
void follow_window_language(const AppHandle& app, TrayState& state, shell::ShellControl& shell);

}  // namespace korvanel
