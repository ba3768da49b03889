/*
 * Builds the help and version texts and picks the one a launch's arguments ask for, if any; these
 * functions only return text, so printing it and ending the launch are left to the caller.
 */
#include "command_line.h"

#include <fmt/format.h>

namespace korvanel {

std::string usage_text() {
  return "Usage: korvanel [--minimized]\n"
         "\n"
         "Korvanel scans files and folders for malware, watches folders in real time and keeps\n"
         "threats in an encrypted quarantine. It runs in one window and a tray icon.\n"
         "\n"
         "Options:\n"
         "  --minimized  start hidden in the tray, as the start-at-log-in entry does; when a copy\n"
         "               already runs, leave its window as it is\n"
         "  -h, --help   show this help and exit\n"
         "  --version    show the version and exit\n"
         "\n"
         "A second launch hands over to the copy already running for this user, which shows its\n"
         "window. Data and logs live in $XDG_DATA_HOME/com.korvanel.app (~/.local/share when the\n"
         "variable is unset), the web view's cache in $XDG_CACHE_HOME/com.korvanel.app.\n";
}

std::string version_text() { return fmt::format("Korvanel {}\n", KORVANEL_VERSION); }

std::optional<std::string> informational_answer(const std::vector<std::string>& args) {
  // Index 0 is the program's path, so it is skipped; an empty list also runs no pass.
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Only a whole, exact argument matches, and the earliest wins: "--minimized --version -h"
    // gives the version.
    if (args[i] == "--help" || args[i] == "-h") return usage_text();
    if (args[i] == "--version") return version_text();
  }
  return std::nullopt;
}

}  // namespace korvanel
