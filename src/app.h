// The program's start: the panic hook, the hand-over to a copy already running, the window shell
// with its six plug-ins, the setup routine and the command handler, the configuration built on a
// thread of its own, then the event loop.
#pragma once

#include "shell/app_config.h"

namespace korvanel {

// The build-time configuration with the embedded front end.
shell::ApplicationConfig build_application_config();

// Runs the program; returns its exit code: 0 at once for "--help" and "--version" (the text on
// standard output, nothing else done), 0 at once when another copy runs for the same data
// folder and took the hand-over (its window raised, or for "--minimized" left as it is), 1 when
// that copy does not answer (one line on standard error); otherwise the shell's (0 for a normal
// end, the tray's quit, SIGTERM or SIGINT; the web view's processes ended, the stores closed and
// the data folder's socket removed before it returns), 1 when the shell cannot be built (reported on standard error, in the
// log when it is already set up, and in an error box when a display is available), or ends the
// process with 101 when building the configuration fails.
int run(int argc, char** argv);

}  // namespace korvanel
