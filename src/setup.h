// The setup routine: the one-time start-up work that the shell runs on the main thread once the
// main window exists.
//
// Each step is a small function, run in the order of `setup`; a failing step is reported (one
// standard-error line, and the log for the tray) and the next one runs, so setup never fails.
// Steps that open stores run before any step that starts a thread or a task. Components that land
// later add their step at its place in `setup` (see the comments there).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.h"
#include "shell/shell_control.h"
#include "tray.h"
#include "util/clock.h"

namespace korvanel::api::local_server {
class TokenCell;
}

namespace korvanel {

struct SetupContext {
  std::shared_ptr<AppHandle> app;
  shell::ShellControl* shell = nullptr;
  std::vector<std::string> args;  // the process arguments, the program's path first
  StartScanJob start_scan_job;
  SpawnThread spawn = spawn_detached;
  // What the tray shows, shared by the tray and its listeners.
  std::shared_ptr<TrayState> tray = std::make_shared<TrayState>();
  // One line for standard error (without its line break); standard error when empty.
  std::function<void(std::string_view line)> report;
  // An error record for the log (target korvanel_lib); nothing when empty.
  std::function<void(std::string_view line)> log_error;
  // An info record for the log (target korvanel_lib); nothing when empty.
  std::function<void(std::string_view line)> log_info;
  // Runs a background task (the start-up self-test); the program's runtime when empty.
  std::function<void(std::function<void()> task)> spawn_task;
  // Starts a long-lived loop (the signature updates, the scheduler) on a thread of its own; the
  // program's runtime when empty.
  std::function<void(std::string name, std::function<void()> loop)> spawn_loop;
  // The boot-time scan's clock and wait; the system clock and a real wait when empty.
  const Clock* clock = nullptr;
  std::function<bool(std::chrono::milliseconds)> sleep;
  // The local API's port; tests pass 0 for a free one.
  int local_api_port = 21420;
  // Where the local API's token is kept; the process's LOCAL_API_TOKEN when null. Tests give each
  // run a cell of its own, as every start of the program has.
  api::local_server::TokenCell* local_api_token = nullptr;
};

// Runs every step in order. Never throws, except for a thread that cannot be started ("failed to
// spawn thread"), which is fatal.
void setup(const SetupContext& context);

// The end's counterpart of the stores setup opens: closes history, scan cache, reputation cache
// and alerts (each after the statement in progress), so their files are whole and their WAL files
// gone when the next copy starts. Threads that reach for a store afterwards wait until the
// process exits.
void close_stores() noexcept;

// The steps, in order.
void remember_resource_folder(const SetupContext& context);
void init_history_and_scan_cache(const SetupContext& context);
// A killed save's settings.json.XXXXXX.tmp, exclusions.json.XXXXXX.tmp and
// signature_meta.json.XXXXXX.tmp would otherwise stay until the next save of the same file.
void remove_abandoned_saves(const SetupContext& context);
void init_exclusions(const SetupContext& context);
void init_reputation_and_alerts(const SetupContext& context);
void start_local_api(const SetupContext& context);
void point_signatures_at_installed_copy(const SetupContext& context);
void start_warm_up(const SetupContext& context);
void start_signature_updates(const SetupContext& context);
void start_realtime_watcher(const SetupContext& context);
void register_scan_in_flight_listeners(const SetupContext& context);
void start_scheduler(const SetupContext& context);
void start_boot_scan(const SetupContext& context);
void start_startup_self_test(const SetupContext& context);
void hide_when_minimized(const SetupContext& context);
void build_tray_step(const SetupContext& context);
void register_tray_tooltip_listeners(const SetupContext& context);

// Whether an argument equals "--minimized" exactly.
bool started_minimized(const std::vector<std::string>& args);

}  // namespace korvanel
