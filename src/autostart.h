// Start at log-in: an XDG autostart entry that starts the program with "--minimized".
//
// The entry is $XDG_CONFIG_HOME/autostart/com.korvanel.app.desktop (~/.config when the variable is
// unset). Turning it on writes the entry (again, when it exists); turning it off removes it and
// fails with the OS error text when there is none; it counts as on while the entry exists and is
// not marked hidden or disabled. The program keeps no setting of its own for this. Thread-safe
// (each call works on the file alone).
#pragma once

#include <filesystem>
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

// The set_autostart and get_autostart commands. Throw Error with the OS error text.
void set_autostart(bool enabled);
bool get_autostart();

}  // namespace korvanel::autostart
