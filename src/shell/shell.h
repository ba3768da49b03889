// The window shell: a GTK main loop owning the main thread, the main window with its WebKit view
// serving the embedded front end from korvanel://localhost, the command channel, the plug-ins and
// the tray.
//
// ShellBuilder collects the plug-ins (initialised in registration order when the shell is built),
// the setup routine and the command handler. Shell::run creates the main window, calls the setup
// routine once on the main thread and runs the event loop until the last window closes or exit is
// asked for. Only the main window's main frame, at the app origin, gets the command channel;
// report windows get none. Every GTK call happens on the main thread; other threads hop there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.h"
#include "shell/app_config.h"
#include "shell/plugin.h"
#include "shell/router.h"
#include "shell/shell_control.h"

namespace korvanel::shell {

// The shell's name in its failure reports ("korvanel-shell runtime error: ...").
inline constexpr std::string_view kShellName = "korvanel-shell";

using SetupRoutine =
    std::function<void(const std::shared_ptr<AppHandle>& app, ShellControl& control)>;

class Shell;

class ShellBuilder {
 public:
  ShellBuilder& plugin(std::unique_ptr<Plugin> plugin);
  ShellBuilder& setup(SetupRoutine setup);
  ShellBuilder& invoke_handler(CommandHandler handler);
  // The process arguments, the program's path first ("--minimized", "--automation").
  ShellBuilder& arguments(std::vector<std::string> args);

  // Initialises the plug-ins in order, then GTK. Throws Error, for example when no display can be
  // opened.
  std::unique_ptr<Shell> build(ApplicationConfig config);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupRoutine setup_;
  CommandHandler handler_;
  std::vector<std::string> args_;
};

class Shell {
 public:
  struct Impl;
  explicit Shell(std::shared_ptr<Impl> impl);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  ~Shell();

  // Runs until the program ends (the last window closed, exit asked for, SIGTERM or SIGINT);
  // returns the exit code, 0 for a signal.
  int run();

 private:
  std::shared_ptr<Impl> impl_;
};

// A modal error box with an OK button, when a display can be opened; false when none was shown.
bool show_error_box(const std::string& title, const std::string& text);

}  // namespace korvanel::shell
