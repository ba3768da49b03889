#include "app.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "api/dispatcher.h"
#include "api/local_server.h"
#include "api/scan_jobs.h"
#include "command_line.h"
#include "instance_handover.h"
#include "panic_hook.h"
#include "paths.h"
#include "platform/private_files.h"
#include "platform/process_kill.h"
#include "platform/process_limits.h"
#include "platform/user_dirs.h"
#include "setup.h"
#include "shell/embedded_assets.h"
#include "shell/log.h"
#include "shell/main_thread.h"
#include "shell/plugin_autostart.h"
#include "shell/plugin_dialog.h"
#include "shell/plugin_log.h"
#include "shell/plugin_notification.h"
#include "shell/plugin_opener.h"
#include "shell/plugin_updater.h"
#include "shell/shell.h"
#include "shell/stack_thread.h"
#include "util/error.h"
#include "util/text.h"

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

// Where a later launch's "show" goes: the shell once the setup routine is done with it; one that
// comes earlier waits for that. GTK thread only.
struct WindowRaiser {
  shell::ShellControl* shell = nullptr;
  bool pending = false;
};

// Makes this process the one running copy for its data folder, or hands over to the copy that
// is: the exit code when this launch ends here. Runs before anything opens the data folder's
// files. A data folder that is unsafe, or that cannot be made, opened or locked, ends the start.
std::optional<int> claim_data_folder(const std::vector<std::string>& args,
                                     const std::shared_ptr<WindowRaiser>& raiser,
                                     std::unique_ptr<platform::InstanceLock>& held) {
  // The start-at-log-in launch only makes sure a copy runs; it does not pop the window up.
  const bool minimized = std::find(args.begin(), args.end(), "--minimized") != args.end();
  StartClaim claim;
  std::filesystem::path dir;
  const auto refuse = [](const std::string& why) {
    // Nothing of that folder may be read or written, or there is none: the start ends here, and
    // says why.
    fmt::print(stderr, "[korvanel] data folder: {}\n", why);
    shell::show_error_box("Korvanel — data folder refused", why);
    return 1;
  };
  try {
    dir = program_data_path();
    prepare_data_folder(dir);
  } catch (const platform::UnsafePathError& e) {
    return refuse(e.what());
  } catch (const DataFolderError& e) {
    return refuse(e.what());
  } catch (const std::exception& e) {
    return refuse(fmt::format(
        "Korvanel cannot tell where its data folder is: {}. Set HOME or XDG_DATA_HOME, then start "
        "Korvanel again.",
        e.what()));
  }
  try {
    claim = claim_or_hand_over(dir, minimized ? HandoverRequest::Ping : HandoverRequest::Show,
                               [raiser] {
                                 shell::main_thread::post([raiser] {
                                   if (raiser->shell == nullptr) {
                                     raiser->pending = true;
                                   } else {
                                     raiser->shell->show_main_window(true);
                                   }
                                 });
                               });
  } catch (const std::exception& e) {
    return refuse(fmt::format("Korvanel cannot lock its data folder {}: {}.",
                              text::path_text(dir), e.what()));
  }
  switch (claim.outcome) {
    case StartClaim::Outcome::Run:
      if (!claim.error.empty()) fmt::print(stderr, "[korvanel] instance: {}\n", claim.error);
      held = std::move(claim.lock);
      return std::nullopt;
    case StartClaim::Outcome::HandedOver:
      return 0;
    case StartClaim::Outcome::Refused:
      // Not known to be the one copy: running anyway could let two change the same files.
      return refuse(claim.error);
    case StartClaim::Outcome::Unreachable:
      break;
  }
  fmt::print(stderr, "Korvanel is already running for this user but does not answer ({}).\n",
             claim.error);
  return 1;
}

// The end of a run that got as far as the event loop, in the order the next copy needs: the web
// view's processes first (they write into the data and cache folders until they go), then the
// stores, then the data folder's socket and lock, which let the next copy in.
void end_in_order(std::unique_ptr<platform::InstanceLock> instance) {
  if (const std::size_t left = platform::end_child_processes(std::chrono::seconds(2)); left > 0) {
    shell::log::warn(fmt::format("{} child process(es) did not end", left));
  }
  close_stores();
  // The next copy binds the browser extension's address as soon as it holds the lock.
  api::local_server::stop_serving();
  instance.reset();
}

}  // namespace

shell::ApplicationConfig build_application_config() {
  return shell::make_application_config(shell::program_config_inputs(shell::embedded_assets()));
}

int run(int argc, char** argv) {
  install_panic_hook();
  const std::vector<std::string> args(argv, argv + argc);
  // Before the display and the running copy are asked anything: "--help" works over ssh and
  // never raises a window.
  if (const auto answer = informational_answer(args)) {
    std::fputs(answer->c_str(), stdout);
    return 0;
  }
  // The default soft limit (1,024, or less under a ulimit) is what a scan's workers and the web
  // view run short of; the hard one is ours to take.
  platform::raise_open_file_limit();
  const auto raiser = std::make_shared<WindowRaiser>();
  std::unique_ptr<platform::InstanceLock> instance;
  if (const auto code = claim_data_folder(args, raiser, instance)) return *code;

  shell::ShellBuilder builder;
  builder.plugin(std::make_unique<shell::LogPlugin>())
      .plugin(std::make_unique<shell::DialogPlugin>())
      .plugin(std::make_unique<shell::OpenerPlugin>())
      .plugin(std::make_unique<shell::NotificationPlugin>())
      .plugin(std::make_unique<shell::UpdaterPlugin>())
      .plugin(std::make_unique<shell::AutostartPlugin>());
  builder.setup(
      [args, raiser](const std::shared_ptr<AppHandle>& app, shell::ShellControl& control) {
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
        // After setup, which hides the window of a "--minimized" start: a later launch's show wins.
        raiser->shell = &control;
        if (std::exchange(raiser->pending, false)) control.show_main_window(true);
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

  int code = 0;
  try {
    const auto shell = builder.build(std::move(*config));
    code = shell->run();
  } catch (const std::exception& e) {
    report_startup_failure(e.what());
    return 1;
  }
  end_in_order(std::move(instance));
  return code;
}

}  // namespace korvanel
