// The tray icon's menu and tooltip: "Open Korvanel", "Quick scan now", a separator and "Quit",
// with the tooltip "Korvanel — Idle" or "Korvanel — Scanning…".
//
// build_tray and on_tray_menu_event run on the main thread; the tooltip listeners run on the
// thread that sends the scan event and hand the change to the shell, which carries it to the main
// thread. A quick scan from the tray runs on a thread of its own, so the menu never waits.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "app_handle.h"
#include "shell/shell_control.h"

namespace korvanel {

inline constexpr std::string_view kTrayId = "korvanel-tray";
inline constexpr std::string_view kTooltipIdle = "Korvanel — Idle";
inline constexpr std::string_view kTooltipScanning = "Korvanel — Scanning…";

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
};

// The menu and tooltip of the one tray icon, with on_tray_menu_event as its handler.
shell::TraySpec tray_spec(const TrayContext& context);

// Builds the tray icon. Throws the shell's Error.
void build_tray(const TrayContext& context);

// "open": show, focus and restore the main window; "quick_scan": a quick scan job on a new
// thread; "quit": end the program with exit code 0; anything else: nothing.
void on_tray_menu_event(const TrayContext& context, std::string_view id);

// The tooltip listeners ("scan-progress"; "scan-complete" and "scan-error").
void set_tooltip_scanning(shell::ShellControl& shell);
void set_tooltip_idle(shell::ShellControl& shell);

}  // namespace korvanel
