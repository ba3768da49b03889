/*
 * Brings up the program's stores, background threads, event listeners and tray in the fixed order
 * of setup(), and closes the stores again at exit. The steps share one SetupContext, whose empty
 * hooks fall back to the program's runtime, standard error or a real wait. Failures caught in the
 * store and tray steps become lines passed to report(), so the steps after them still run. Work
 * that outlives its step captures copies or shared pointers, since the context itself arrives only
 * by reference. Two steps register listeners for the scan events: one keeps the in-flight flag,
 * the other the tray's tooltip.
 */
#include "setup.h"

#include <fmt/format.h>

#include <cstdio>

#include "autostart.h"
#include "boot_scan.h"
#include "paths.h"
#include "api/local_server.h"
#include "api/reputation.h"
#include "api/self_test.h"
#include "platform/file_io.h"
#include "records/alerts.h"
#include "records/exclusions.h"
#include "records/history.h"
#include "records/scan_cache.h"
#include "realtime/realtime_watcher.h"
#include "scan_in_flight.h"
#include "scheduler/scheduler.h"
#include "signatures/signature_db.h"
#include "signatures/updater.h"
#include "util/runtime.h"
#include "util/text.h"
#include "warm_up.h"

namespace korvanel {
namespace {

// The hook receives the line as it was given; only the standard-error path passes it through
// visible_text and adds the line break. A hook that writes to a stream must therefore end the line
// itself.
void report(const SetupContext& context, std::string_view line) {
  if (context.report) {
    context.report(line);
    return;
  }
  // One call, so a line from another thread cannot land inside it.
  const std::string text = text::visible_text(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// A store's start-up step: its failure is one line on standard error and start-up goes on.
void init_store(const SetupContext& context, std::string_view name,
                const std::function<void(const AppHandle&)>& init) {
  // Only exceptions derived from std::exception become a report line; anything else thrown by a
  // store would leave setup().
  try {
    init(*context.app);
  } catch (const std::exception& e) {
    report(context, fmt::format("{}::init_db failed: {}", name, e.what()));
  }
}

void spawn_task(const SetupContext& context, std::function<void()> task) {
  if (context.spawn_task) {
    context.spawn_task(std::move(task));
  } else {
    runtime().spawn(std::move(task));
  }
}

void spawn_loop(const SetupContext& context, std::string name, std::function<void()> loop) {
  if (context.spawn_loop) {
    context.spawn_loop(std::move(name), std::move(loop));
  } else {
    runtime().spawn_loop(std::move(name), std::move(loop));
  }
}

// The values are positional, so their order here must follow the order of TrayContext's fields.
TrayContext tray_context(const SetupContext& context) {
  return TrayContext{context.app, context.shell, context.start_scan_job, context.spawn,
                     context.tray};
}

}  // namespace

// When the handle has no resource path, the resource folder set earlier, if any, stays as it is.
void remember_resource_folder(const SetupContext& context) {
  if (const auto dir = context.app->resource_path()) set_resource_dir(*dir);
}

void init_history_and_scan_cache(const SetupContext& context) {
  init_store(context, "history", history::init_db);
  init_store(context, "scan_cache", scan_cache::init_db);
}

void init_reputation_and_alerts(const SetupContext& context) {
  init_store(context, "reputation", api::reputation::init_db);
  init_store(context, "alerts", alerts::init_db);
}

// The report callback holds a copy of the whole context, so it still works after setup() has
// returned, and that copy keeps the app handle and the tray state alive. A token cell in the
// context takes precedence over the process's own.
void start_local_api(const SetupContext& context) {
  api::local_server::start(
      context.app, context.spawn, [context](std::string_view line) { report(context, line); },
      context.local_api_port,
      context.local_api_token ? *context.local_api_token : api::local_server::process_token(),
      api::local_server::process_api_state(), api::local_server::localhost_addresses,
      api::local_server::kBindPatience);
}

// Setup runs this before the warm-up and update steps, so the path is in place before either of
// their threads exists. Without an app-data path the current data path is kept.
void point_signatures_at_installed_copy(const SetupContext& context) {
  if (const auto path = signatures::app_data_signatures_path(*context.app)) {
    signatures::set_data_path(*path);
  }
}

void start_warm_up(const SetupContext& context) {
  // The thread may run after the caller's context is gone, so it gets its own copy of the hook,
  // which may be empty.
  auto log_info = context.log_info;
  context.spawn("warm-up", [log_info] { warm_up(log_info); });
}

void start_signature_updates(const SetupContext& context) {
  spawn_loop(context, "sig-updates",
             [app = context.app] { signatures::updater::run_auto_update_loop(app); });
}

void start_scheduler(const SetupContext& context) {
  spawn_loop(context, "scheduler", [app = context.app] { scheduler::run_loop(app); });
}

void start_startup_self_test(const SetupContext& context) {
  spawn_task(context, [app = context.app] { api::self_test::run_startup_self_test(app); });
}

// Runs before setup() starts its first thread, so none of those threads can have a save under way
// yet. The try block covers the whole loop: an exception at one name also ends the step for the
// names after it.
void remove_abandoned_saves(const SetupContext& context) {
  // Best effort, and silent: a data folder that cannot be had is reported by the stores' steps.
  try {
    const std::filesystem::path data = context.app->app_data_path();
    for (const char* name : {"settings.json", "exclusions.json", "signature_meta.json"}) {
      file_io::remove_abandoned_replacements(data / name);
    }
  } catch (const std::exception&) {
  }
}

void init_exclusions(const SetupContext& context) {
  try {
    exclusions::init(*context.app);
  } catch (const std::exception& e) {
    report(context, fmt::format("exclusions::init failed: {}", e.what()));
  }
}

void start_realtime_watcher(const SetupContext& context) {
  // Started whatever the settings say: the watcher follows them by itself.
  context.spawn("realtime", [app = context.app] {
    realtime::run_watcher(realtime::default_deps(app));
  });
}

// A progress event marks a scan as running, and both ways of ending, complete and error, must
// clear the mark. Setup calls this before start_scheduler and start_boot_scan, so a scan they
// start finds the clearing listeners in place when it ends.
void register_scan_in_flight_listeners(const SetupContext& context) {
  context.app->listen("scan-progress", mark_scan_in_flight);
  context.app->listen("scan-complete", clear_scan_in_flight);
  context.app->listen("scan-error", clear_scan_in_flight);
}

void start_boot_scan(const SetupContext& context) {
  BootScanContext boot;
  boot.app = context.app;
  boot.start_scan_job = context.start_scan_job;
  boot.clock = context.clock;
  boot.sleep = context.sleep;
  // The fallback passes on the sleeper's bool result, so boot_scan gets the same kind of answer
  // from a real wait as from a supplied one.
  if (!boot.sleep) {
    boot.sleep = [](std::chrono::milliseconds wait) { return runtime().sleeper().sleep_for(wait); };
  }
  boot.report = [context](std::string_view line) { report(context, line); };
  // The thread owns its copy of boot, because the local one ends with this function.
  context.spawn("boot-scan", [boot] { boot_scan(boot); });
}

void hide_when_minimized(const SetupContext& context) {
  // The shell already created the window hidden for such a start; this keeps it so.
  if (started_minimized(context.args)) context.shell->hide_main_window();
}

void build_tray_step(const SetupContext& context) {
  try {
    build_tray(tray_context(context));
  } catch (const std::exception& e) {
    const std::string line =
        fmt::format("tray setup failed (continuing without tray): {}", e.what());
    // log_error has no fallback and must be tested before the call, while report() deals with an
    // empty hook itself.
    if (context.log_error) context.log_error(line);
    report(context, line);
  }
}

void register_tray_tooltip_listeners(const SetupContext& context) {
  // The listeners share ownership of the tray state but hold the shell as a plain pointer, so the
  // shell must outlive every event the app can still deliver.
  shell::ShellControl* shell = context.shell;
  const std::shared_ptr<TrayState> tray = context.tray;
  context.app->listen("scan-progress",
                      [tray, shell](const Json&) { set_tooltip_scanning(*tray, *shell); });
  context.app->listen("scan-complete",
                      [tray, shell](const Json&) { set_tooltip_idle(*tray, *shell); });
  context.app->listen("scan-error",
                      [tray, shell](const Json&) { set_tooltip_idle(*tray, *shell); });
  // The app runs its listeners only while it lives, and a copy of it here would keep it alive.
  AppHandle* app = context.app.get();
  context.app->listen("settings-saved", [app, tray, shell](const Json&) {
    follow_window_language(*app, *tray, *shell);
  });
}

// The comparison covers the whole argument and is case-sensitive: "--minimized=1" does not count.
// The program's path in the first place is compared like the rest.
bool started_minimized(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == autostart::kLaunchArgument) return true;
  }
  return false;
}

// Being noexcept, an exception that escaped one of these closes would end the process at once and
// leave the remaining stores unclosed.
void close_stores() noexcept {
  db::HISTORY_DB.close_for_exit();
  db::SCAN_CACHE_DB.close_for_exit();
  api::reputation::REPUTATION_DB.close_for_exit();
  db::ALERTS_DB.close_for_exit();
}

// Order matters here. Stores are opened before start_local_api, the first step that may start a
// thread, and the in-flight listeners are registered before the scheduler and the boot scan. The
// tooltip listeners are added even when the tray could not be built.
void setup(const SetupContext& context) {
  remember_resource_folder(context);
  init_history_and_scan_cache(context);
  remove_abandoned_saves(context);
  init_exclusions(context);
  init_reputation_and_alerts(context);
  start_local_api(context);
  point_signatures_at_installed_copy(context);
  start_warm_up(context);
  start_signature_updates(context);
  start_realtime_watcher(context);
  register_scan_in_flight_listeners(context);
  start_scheduler(context);
  start_boot_scan(context);
  start_startup_self_test(context);
  hide_when_minimized(context);
  build_tray_step(context);
  register_tray_tooltip_listeners(context);
}

}  // namespace korvanel
