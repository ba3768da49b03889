#include "autostart.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "paths.h"
#include "platform/file_io.h"
#include "platform/user_dirs.h"
#include "util/error.h"
#include "util/os_error.h"

namespace korvanel::autostart {
namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string escape_string_value(std::string_view value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

}  // namespace

std::string quote_exec_argument(std::string_view argument) {
  std::string body;
  bool needs_quotes = argument.empty();
  for (const char c : argument) {
    if (kReserved.find(c) != std::string_view::npos) needs_quotes = true;
  }
  for (const char c : argument) {
    if (c == '%') {
      body += "%%";
    } else if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      body += '\\';
      body += c;
    } else {
      body += c;
    }
  }
  if (!needs_quotes) return body;
  std::string quoted;
  quoted.reserve(body.size() + 2);
  quoted += '"';
  quoted += body;
  quoted += '"';
  return quoted;
}

std::string exec_line(const std::filesystem::path& program,
                      std::span<const std::string> arguments) {
  std::string line = quote_exec_argument(program.string());
  // Appended in two steps: GCC 12 at -O3 reports a false -Wrestrict for " " + temporary.
  for (const std::string& argument : arguments) {
    line += ' ';
    line += quote_exec_argument(argument);
  }
  return escape_string_value(line);
}

std::string desktop_entry(const std::filesystem::path& program,
                          std::span<const std::string> arguments) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Korvanel\n"
         "Comment=Starts Korvanel in the tray at log-in\n"
         "Exec=" +
         exec_line(program, arguments) +
         "\n"
         "StartupNotify=false\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::filesystem::path entry_path() {
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else if (const auto home = platform::home_dir()) {
    config = *home / ".config";
  } else {
    throw Error("unknown path");
  }
  return config / "autostart" / (std::string(kAppIdentifier) + ".desktop");
}

bool entry_disabled(std::string_view text) {
  bool in_main_group = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string line = trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trimmed(std::string_view(line).substr(0, eq));
    const std::string value = trimmed(std::string_view(line).substr(eq + 1));
    if (key == "Hidden" && value == "true") return true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return true;
  }
  return false;
}

void set_autostart(bool enabled) {
  const std::filesystem::path entry = entry_path();
  if (!enabled) {
    std::error_code ec;
    if (!std::filesystem::remove(entry, ec)) {
      throw os_error(ec ? ec.value() : ENOENT);
    }
    return;
  }
  const auto program = platform::executable_path();
  if (!program) throw Error("cannot find the program file");
  platform::create_private_dirs(entry.parent_path());
  const std::string arguments[] = {std::string(kLaunchArgument)};
  file_io::replace_file(entry, desktop_entry(*program, arguments));
}

bool get_autostart() {
  const std::filesystem::path entry = entry_path();
  std::string text;
  try {
    text = file_io::read_file(entry);
  } catch (const Error&) {
    std::error_code ec;
    if (!std::filesystem::exists(entry, ec) && !ec) return false;
    throw;
  }
  return !entry_disabled(text);
}

}  // namespace korvanel::autostart
