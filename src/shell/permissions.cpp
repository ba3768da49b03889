/*
 * Decides which plug-in commands the main window's page may call and which addresses may be
 * opened. parse_plugin_command splits the name the page sends, and is_granted looks the two parts
 * up in kGrant, a table of groups whose command lists are the arrays above it. A command that is
 * not listed is refused, so a new one needs an entry here as well as a plug-in that answers it.
 * opener_url_in_scope stands apart from the table and judges an address by its scheme and form.
 * The table is constant, and no function keeps state.
 */
#include "shell/permissions.h"

#include "util/text.h"

namespace korvanel::shell {
namespace {

// Entries are compared letter for letter in is_granted, case included, so the spelling here must
// match what the page sends after the "|".
constexpr std::string_view kApp[] = {"version",           "name",
                                     "identifier",        "bundle_type",
                                     "shell_version",     "supports_multiple_windows",
                                     "register_listener", "remove_listener"};
// The same three names that DialogPlugin::handle answers; for a name listed here that a plug-in
// does not implement, handle returns false.
constexpr std::string_view kDialog[] = {"message", "open", "save"};
constexpr std::string_view kEvent[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kImage[] = {"new", "from_bytes", "from_path", "rgba", "size"};
constexpr std::string_view kLog[] = {"log"};
constexpr std::string_view kMenu[] = {"new",
                                      "get",
                                      "append",
                                      "prepend",
                                      "insert",
                                      "remove",
                                      "remove_at",
                                      "items",
                                      "popup",
                                      "create_default",
                                      "text",
                                      "set_text",
                                      "is_enabled",
                                      "set_enabled",
                                      "is_checked",
                                      "set_checked",
                                      "set_icon",
                                      "set_accelerator",
                                      "set_as_app_menu",
                                      "set_as_window_menu",
                                      "set_as_help_menu_for_nsapp",
                                      "set_as_windows_menu_for_nsapp"};
constexpr std::string_view kNotification[] = {"notify",
                                              "show",
                                              "batch",
                                              "cancel",
                                              "check_permissions",
                                              "request_permission",
                                              "is_permission_granted",
                                              "permission_state",
                                              "create_channel",
                                              "delete_channel",
                                              "list_channels",
                                              "get_active",
                                              "get_pending",
                                              "remove_active",
                                              "register_action_types",
                                              "register_listener"};
// Granting open_url settles the command alone; the address is a separate question, answered by
// opener_url_in_scope.
constexpr std::string_view kOpener[] = {"open_url", "reveal_item_in_dir"};
constexpr std::string_view kPath[] = {"basename", "dirname",   "extname", "is_absolute",
                                      "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kResources[] = {"close"};
constexpr std::string_view kTray[] = {"new",
                                      "get_by_id",
                                      "remove_by_id",
                                      "set_icon",
                                      "set_icon_as_template",
                                      "set_icon_with_as_template",
                                      "set_menu",
                                      "set_show_menu_on_left_click",
                                      "set_temp_dir_path",
                                      "set_title",
                                      "set_tooltip",
                                      "set_visible"};
constexpr std::string_view kUpdater[] = {"check", "download", "download_and_install", "install"};
constexpr std::string_view kWebview[] = {"get_all_webviews", "internal_toggle_devtools",
                                         "webview_position", "webview_size"};
// Queries and the maximize toggle only: the page cannot move, resize, hide or close the window.
constexpr std::string_view kWindow[] = {"activity_name",
                                        "available_monitors",
                                        "current_monitor",
                                        "cursor_position",
                                        "get_all_windows",
                                        "inner_position",
                                        "inner_size",
                                        "outer_position",
                                        "outer_size",
                                        "internal_toggle_maximize",
                                        "is_always_on_top",
                                        "is_closable",
                                        "is_decorated",
                                        "is_enabled",
                                        "is_focused",
                                        "is_fullscreen",
                                        "is_maximizable",
                                        "is_maximized",
                                        "is_minimizable",
                                        "is_minimized",
                                        "is_resizable",
                                        "is_visible",
                                        "monitor_from_point",
                                        "primary_monitor",
                                        "scale_factor",
                                        "scene_identifier",
                                        "theme",
                                        "title"};

// Each group name must stay unique, because is_granted stops at the first row that matches. The
// rows hold spans over the arrays above, which have static storage and so last as long as the
// process. A group left out is refused as a whole: "autostart" has no row, so its "enable" is not
// granted.
constexpr PermissionGroup kGrant[] = {
    {"app", kApp},
    {"dialog", kDialog},
    {"event", kEvent},
    {"image", kImage},
    {"log", kLog},
    {"menu", kMenu},
    {"notification", kNotification},
    {"opener", kOpener},
    {"path", kPath},
    {"resources", kResources},
    {"tray", kTray},
    {"updater", kUpdater},
    {"webview", kWebview},
    {"window", kWindow},
};

// Covers the characters after the first; opener_url_in_scope asks for a leading letter itself, so
// "1http" fails there though each of its characters passes here.
bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

// For "plugin:dialog|open" the prefix goes first, leaving "dialog|open" with the bar at 6, so the
// group is the first 6 characters and the command starts at 7. The split is at the first bar:
// "plugin:a|b|c" gives the command "b|c", which no list holds. Both parts are views into the
// caller's text and must not outlive it.
std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  const auto bar = name.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return PluginCommand{name.substr(0, bar), name.substr(bar + 1)};
}

std::span<const PermissionGroup> main_window_grant() { return kGrant; }

// Summed from the rows, so it follows any edit of the lists; app, dialog and event alone give 8 +
// 3 + 4 = 15.
std::size_t granted_count() {
  std::size_t n = 0;
  for (const auto& group : kGrant) n += group.commands.size();
  return n;
}

bool is_granted(PluginCommand command) {
  for (const auto& group : kGrant) {
    if (group.group != command.group) continue;
    for (const auto name : group.commands) {
      if (name == command.command) return true;
    }
    return false;
  }
  return false;
}

bool opener_url_in_scope(std::string_view url) {
  for (const char c : url) {
    // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed, compare
    // below 0x20 and be refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  const auto colon = url.find(':');
  // A colon at 0 must be refused before scheme[0] is read, as the scheme would be empty.
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = url.substr(0, colon);
  const bool letter_first =
      (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
  if (!letter_first) return false;
  for (const char c : scheme) {
    if (!is_scheme_char(c)) return false;
  }
  const std::string_view rest = url.substr(colon + 1);
  // These two have no "//" part: "mailto:a" passes, while "mailto:" is refused because nothing
  // follows the colon.
  if (text::ascii_iequals(scheme, "mailto") || text::ascii_iequals(scheme, "tel")) {
    return !rest.empty();
  }
  if (text::ascii_iequals(scheme, "http") || text::ascii_iequals(scheme, "https")) {
    return rest.starts_with("//") && rest.size() > 2;
  }
  // A well-formed address of another scheme, such as "file:", ends here.
  return false;
}

}  // namespace korvanel::shell
