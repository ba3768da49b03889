#include "autostart.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "paths.h"
#include "platform/file_open.h"
#include "platform/private_files.h"
#include "platform/user_dirs.h"
#include "records/db.h"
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

// Hands `each` every key and value of an entry's main group, in order, until it answers true;
// true when it did.
template <typename Each>
bool any_main_group_entry(std::string_view text, Each each) {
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
    if (each(trimmed(std::string_view(line).substr(0, eq)),
             trimmed(std::string_view(line).substr(eq + 1)))) {
      return true;
    }
  }
  return false;
}

// The value of `wanted` in the main group of an entry's text; nothing when it has none.
std::optional<std::string> main_group_value(std::string_view text, std::string_view wanted) {
  std::optional<std::string> found;
  any_main_group_entry(text, [&](const std::string& key, std::string value) {
    if (key == wanted) found = std::move(value);
    return false;
  });
  return found;
}

// The autostart folder, opened and checked: ours, written by nobody else, and below folders
// nobody else can replace; made privately when `create`. Nothing when it is missing and not made.
std::optional<platform::FolderHandle> entry_folder(const std::filesystem::path& dir, bool create) {
  if (create) {
    platform::FolderHandle folder = platform::open_own_folder(dir);
    platform::check_folders_above(folder, dir);
    return folder;
  }
  // Only looked at: the folder is left as it is.
  return platform::open_config_folder(dir);
}

constexpr std::size_t kMaxEntryBytes = 64 * 1024;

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
  return any_main_group_entry(text, [](const std::string& key, const std::string& value) {
    return (key == "Hidden" && value == "true") ||
           (key == "X-GNOME-Autostart-enabled" && value == "false");
  });
}

EntryProgram entry_program(const std::filesystem::path& running, std::string_view search_path) {
  if (!is_build_tree_executable(running)) return {running, false};
  while (!search_path.empty()) {
    const auto colon = search_path.find(':');
    const std::filesystem::path dir(search_path.substr(0, colon));
    search_path.remove_prefix(colon == std::string_view::npos ? search_path.size() : colon + 1);
    if (!dir.is_absolute()) continue;
    const auto candidate = dir / "korvanel";
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0 &&
        !is_build_tree_executable(candidate) && platform::users_or_roots_alone(candidate)) {
      return {candidate, false};
    }
  }
  return {running, true};
}

std::string build_tree_note(const std::filesystem::path& program) {
  return "Start at log-in runs " + program.string() +
         " from the build folder: moving or deleting that folder breaks it. Install Korvanel "
         "(cmake --install or the .deb) and turn it on again for an entry that lasts.";
}

std::optional<std::string> set_autostart(bool enabled) {
  const std::filesystem::path entry = entry_path();
  if (!enabled) {
    // Removed only through a folder that is the user's alone: in one that others can write to,
    // the name may by now be someone else's entry.
    const auto folder = entry_folder(entry.parent_path(), false);
    const std::string name = entry.filename().native();
    const auto there = folder ? folder->entry(name) : std::nullopt;
    if (!there) throw os_error(ENOENT);
    folder->remove_if_same(name, *there);
    return std::nullopt;
  }
  const auto running = platform::executable_path();
  if (!running) throw Error("cannot find the program file");
  const char* search_path = std::getenv("PATH");
  const EntryProgram program = entry_program(*running, search_path ? search_path : "");
  // Whoever may write into the folder could put their own command in the entry.
  const auto folder = entry_folder(entry.parent_path(), true);
  const std::string arguments[] = {std::string(kLaunchArgument)};
  auto file = platform::PendingFile::create_in(*folder, entry.filename().native());
  file.set_mode(0644);
  file.write(desktop_entry(program.program, arguments));
  file.publish(true);
  if (!program.from_build_tree) return std::nullopt;
  std::string note = build_tree_note(program.program);
  db::log_line("[korvanel] autostart: " + note);
  return note;
}

bool get_autostart() {
  const std::filesystem::path entry = entry_path();
  std::optional<platform::FolderHandle> folder;
  try {
    folder = entry_folder(entry.parent_path(), false);
  } catch (const platform::UnsafePathError&) {
    return false;  // an entry there may be anyone's
  }
  if (!folder) return false;
  const std::string name = entry.filename().native();
  if (!folder->entry(name)) return false;
  auto source = platform::SourceFile::open_at(*folder, name);
  if (!source.is_open()) return false;  // a link or something else in the entry's place
  const platform::FileIdentity& id = source.identity();
  if (id.owner != ::geteuid() || platform::others_can_write(id)) return false;
  std::string text(kMaxEntryBytes, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const std::size_t n = source.read(text.data() + got, text.size() - got);
    if (n == 0) break;
    got += n;
  }
  // A read cut short is not the entry: it may hold the line that turns it off, or the command.
  if (const auto expected = std::min<std::uint64_t>(id.size, kMaxEntryBytes); got < expected) {
    throw platform::ReadEndedEarlyError(
        fmt::format("{}: read ended after {} of {} bytes", entry.string(), got, expected));
  }
  text.resize(got);
  if (entry_disabled(text)) return false;
  // Only the entry this program writes: one that starts anything else is not start at log-in.
  const auto exec = main_group_value(text, "Exec");
  if (!exec) return false;
  const std::string arguments[] = {std::string(kLaunchArgument)};
  const auto running = platform::executable_path();
  if (!running) return false;
  const char* search_path = std::getenv("PATH");
  for (const auto& program :
       {*running, entry_program(*running, search_path ? search_path : "").program}) {
    if (*exec == exec_line(program, arguments)) return true;
  }
  return false;
}

}  // namespace korvanel::autostart
