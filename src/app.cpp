#include "app.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "api/dispatcher.h"
#include "api/scan_jobs.h"
#include "panic_hook.h"
#include "setup.h"
#include "shell/embedded_assets.h"
#include "shell/log.h"
#include "shell/plugin_autostart.h"
#include "shell/plugin_dialog.h"
#include "shell/plugin_log.h"
#include "shell/plugin_notification.h"
#include "shell/plugin_opener.h"
#include "shell/plugin_updater.h"
#include "shell/shell.h"
#include "shell/stack_thread.h"
#include "util/error.h"

namespace korvanel {
namespace {

// The tray's and the boot-time scan's jobs; their result is not looked at, and a job that cannot
// be started is not reported.
void start_scan_job(std::string_view kind, std::shared_ptr<AppHandle> app) {
  try {
    api::start_scan_job(std::string(kind), std::move(app));
  } catch (const Error&) {
  }
}

void report_startup_failure(const std::string& error) {
  const std::string text = fmt::format("{} runtime error: {}", shell::kShellName, error);
  if (shell::log::active()) shell::log::error(text);
  fmt::print(stderr, "{}\n", text);
  std::string folder;
  try {
    folder = shell::log::log_dir().string() + "/";
  } catch (const std::exception&) {
    folder = "$XDG_DATA_HOME/com.korvanel.app/logs/";
  }
  shell::show_error_box(
      "Korvanel — startup failure",
      fmt::format("Korvanel could not start.\n\nError: {}\n\nLog: {}", error, folder));
}

}  // namespace

shell::ApplicationConfig build_application_config() {
  return shell::make_application_config(shell::program_config_inputs(shell::embedded_assets()));
}

int run(int argc, char** argv) {
  install_panic_hook();
  const std::vector<std::string> args(argv, argv + argc);

  shell::ShellBuilder builder;
  builder.plugin(std::make_unique<shell::LogPlugin>())
      .plugin(std::make_unique<shell::DialogPlugin>())
      .plugin(std::make_unique<shell::OpenerPlugin>())
      .plugin(std::make_unique<shell::NotificationPlugin>())
      .plugin(std::make_unique<shell::UpdaterPlugin>())
      .plugin(std::make_unique<shell::AutostartPlugin>());
  builder.setup([args](const std::shared_ptr<AppHandle>& app, shell::ShellControl& control) {
    SetupContext context;
    context.app = app;
    context.shell = &control;
    context.args = args;
    context.start_scan_job = start_scan_job;
    context.log_error = [](std::string_view line) {
      shell::log::write(shell::log::Level::Error, shell::log::kTarget, line);
    };
    context.log_info = [](std::string_view line) { shell::log::info(line); };
    setup(context);
  });
  builder.invoke_handler(api::invoke_handler);
  builder.arguments(args);

  std::optional<shell::ApplicationConfig> config;
  const bool built = shell::run_on_large_stack("create-context", shell::kConfigStackBytes,
                                               [&] { config = build_application_config(); });
  if (!built) {
    fmt::print(stderr, "[korvanel] the generated context panicked during creation\n");
    std::fflush(stderr);
    std::_Exit(101);
  }

  try {
    const auto shell = builder.build(std::move(*config));
    return shell->run();
  } catch (const std::exception& e) {
    report_startup_failure(e.what());
    return 1;
  }
}

}  // namespace korvanel
