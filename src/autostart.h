// Start at log-in: an XDG autostart entry that starts the program with "--minimized".
//
// The entry names the installed program. A program run from its build folder names an installed
// copy found on PATH instead, but only one whose file and folders are root's or the user's alone;
// when there is none, the entry points into the build folder, and the command's answer and
// standard error say so, since moving or deleting the folder breaks it.
//
// The entry is $XDG_CONFIG_HOME/autostart/com.korvanel.app.desktop (~/.config when the variable is
// unset). Turning it on writes the entry (again, when it exists) into that folder only while it is
// the user's own, written by nobody else and below folders nobody else can replace (else
// platform::UnsafePathError says why); turning it off removes it from such a folder only (else
// platform::UnsafePathError, and the entry stays) and fails with the OS error text when there is
// none; it counts as on only while such a folder holds an entry of the user's,
// written by nobody else, whose Exec line is the one this program writes, not marked hidden or
// disabled. The program keeps no setting of its own for this. Thread-safe (each call works on the
// file alone).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvanel::autostart {

// The one launch argument of the entry.
inline constexpr std::string_view kLaunchArgument = "--minimized";

// One argument of an Exec line, quoted where the Desktop Entry rules reserve a character, with
// "%" doubled. (The value-level escapes are applied by exec_line.)
std::string quote_exec_argument(std::string_view argument);

// The Exec value for `program` and `arguments`: quoted arguments joined by spaces, then the
// string escapes (\\, \n, \t, \r) applied, as the Desktop Entry rules read them back.
std::string exec_line(const std::filesystem::path& program, std::span<const std::string> arguments);

// The whole entry file.
std::string desktop_entry(const std::filesystem::path& program,
                          std::span<const std::string> arguments);

// Where the entry lives. Throws Error when there is neither XDG_CONFIG_HOME nor a home folder.
std::filesystem::path entry_path();

// Whether an entry's text marks it as turned off (Hidden=true or X-GNOME-Autostart-enabled=false).
bool entry_disabled(std::string_view text);

// The program an entry starts, for the program running from `running`: itself, unless it runs
// from its build folder and `search_path` (PATH's form) holds an installed copy whose file and
// folders are root's or the user's alone (owned by one of them, written by nobody else, below
// folders nobody else can replace), which it then is.
// `from_build_tree` tells an entry that would point into the build folder.
struct EntryProgram {
  std::filesystem::path program;
  bool from_build_tree = false;
};
EntryProgram entry_program(const std::filesystem::path& running, std::string_view search_path);

// What the answer says about an entry that points into the build folder.
std::string build_tree_note(const std::filesystem::path& program);

// The set_autostart and get_autostart commands. Throw Error with the OS error text. Turning on
// answers build_tree_note for an entry that points into the build folder (and writes it to
// standard error), nothing otherwise.
std::optional<std::string> set_autostart(bool enabled);
bool get_autostart();

}  // namespace korvanel::autostart
