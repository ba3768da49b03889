// What the page may call of the shell's and the plug-ins' own commands.
//
// The page names such a command "plugin:" + group + "|" + command. The main window holds one
// grant (the table below); every other plug-in command, and every command from any other window,
// is refused. The program's own commands do not pass through this table. Pure data, thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace korvanel::shell {

struct PluginCommand {
  std::string_view group;
  std::string_view command;
};

struct PermissionGroup {
  std::string_view group;
  std::span<const std::string_view> commands;
};

// "plugin:dialog|open" -> {dialog, open}; none for anything else (no prefix, no "|", an empty
// group or command).
std::optional<PluginCommand> parse_plugin_command(std::string_view name);

// The grant of the main window, by group.
std::span<const PermissionGroup> main_window_grant();

// The number of granted commands.
std::size_t granted_count();

// Whether the main window's grant holds the command.
bool is_granted(PluginCommand command);

// The opener's scope: only addresses of the schemes mailto, tel, http and https (the last two
// with "//" after the colon); scheme letters compare ignoring case. Addresses holding control
// characters are refused.
bool opener_url_in_scope(std::string_view url);

}  // namespace korvanel::shell
