/*
 * Pins the shell's permission rules: the size of the main window's grant, which plugin commands it
 * admits, how a command name splits into group and command, and which URLs the opener accepts. A
 * grant check takes two calls, as parse_plugin_command must turn the text into a group and a
 * command before is_granted can judge the pair. The cases are tables of input and verdict, so a
 * change to the grant or to the URL scope must be matched here.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace korvanel::shell {
namespace {

TEST(Permissions, TheMainWindowGrantHoldsExactlyTheListedCommands) {
  // Adding or removing a granted command fails here until both counts of 118 are changed.
  EXPECT_EQ(granted_count(), 118u);
  std::set<std::string> seen;
  for (const auto& group : main_window_grant()) {
    for (const auto command : group.commands) {
      // The group is part of the key, so one command name under two groups counts as two entries
      // and just a true repeat makes insert return false.
      EXPECT_TRUE(seen.insert(std::string(group.group) + "|" + std::string(command)).second)
          << group.group << "|" << command << " is listed twice";
    }
  }
  EXPECT_EQ(seen.size(), 118u);
}

TEST(Permissions, RefusesWhatTheGrantLeavesOut) {
  const std::pair<std::string_view, bool> cases[] = {
      {"plugin:dialog|open", true},
      {"plugin:opener|open_url", true},
      {"plugin:updater|download_and_install", true},
      {"plugin:window|title", true},
      {"plugin:window|internal_toggle_maximize", true},
      {"plugin:event|emit", true},
      // The window may be queried, never moved, resized, hidden or closed.
      {"plugin:window|close", false},
      {"plugin:window|hide", false},
      {"plugin:window|set_size", false},
      {"plugin:window|set_position", false},
      {"plugin:window|destroy", false},
      // Start at log-in goes through the program's own commands only.
      {"plugin:autostart|enable", false},
      {"plugin:autostart|is_enabled", false},
      {"plugin:opener|open_path", false},
      {"plugin:shell|execute", false},
      {"plugin:dialog|Open", false},
      {"plugin:Dialog|open", false},
  };
  for (const auto& [name, granted] : cases) {
    const auto command = parse_plugin_command(name);
    // Refused names must parse too: the false then comes from the grant, not from the parser, and
    // the dereference below needs a value.
    ASSERT_TRUE(command.has_value()) << name;
    EXPECT_EQ(is_granted(*command), granted) << name;
  }
}

TEST(Permissions, PluginCommandNames) {
  const auto ok = parse_plugin_command("plugin:log|log");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->group, "log");
  EXPECT_EQ(ok->command, "log");
  for (const std::string_view bad :
       {"get_settings", "plugin:", "plugin:log", "plugin:|log", "plugin:log|", "Plugin:log|log"}) {
    EXPECT_FALSE(parse_plugin_command(bad).has_value()) << bad;
  }
}

TEST(Permissions, OpenerOpensOnlyMailtoTelHttpAndHttps) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://korvanel.example/help", true},
      {"http://korvanel.example", true},
      {"HTTPS://KORVANEL.EXAMPLE", true},
      {"mailto:support@korvanel.example", true},
      {"tel:+15551234", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"smb://server/share", false},
      {"ftp://server/file", false},
      {"korvanel://localhost/index.html", false},
      {"/usr/bin/xterm", false},
      {"https:evil", false},
      {"https://", false},
      {"mailto:", false},
      {"https://a.example/\nx", false},
      {"", false},
      {":https://x", false},
      {"1http://x", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(opener_url_in_scope(url), allowed) << url;
}

}  // namespace
}  // namespace korvanel::shell
