#include "autostart.h"

#include <gtest/gtest.h>

#include "platform/user_dirs.h"
#include "support/test_support.h"
#include "util/error.h"

namespace korvanel::autostart {
namespace {

TEST(Autostart, ExecArgumentsAreQuotedAndEscaped) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/usr/bin/korvanel", "/usr/bin/korvanel"},
      {"--minimized", "--minimized"},
      {"/opt/My Apps/korvanel", "\"/opt/My Apps/korvanel\""},
      {"/opt/$HOME/k", "\"/opt/\\$HOME/k\""},
      {"/opt/a\"b/k", "\"/opt/a\\\"b/k\""},
      {"/opt/a`b/k", "\"/opt/a\\`b/k\""},
      {"/opt/a\\b/k", "\"/opt/a\\\\b/k\""},
      {"/opt/100%/k", "/opt/100%%/k"},
      {"/opt/it's/k", "\"/opt/it's/k\""},
      {"", "\"\""},
  };
  for (const auto& [argument, quoted] : cases) {
    EXPECT_EQ(quote_exec_argument(argument), quoted) << argument;
  }
}

TEST(Autostart, ExecLineAppliesTheValueEscapesAfterQuoting) {
  const std::string args[] = {"--minimized"};
  EXPECT_EQ(exec_line("/usr/bin/korvanel", args), "/usr/bin/korvanel --minimized");
  // A backslash in a quoted argument is written as four.
  EXPECT_EQ(exec_line("/opt/a\\b c/k", args), "\"/opt/a\\\\\\\\b c/k\" --minimized");
  EXPECT_EQ(exec_line("/opt/line\nbreak/k", args), "\"/opt/line\\nbreak/k\" --minimized");
  const std::string entry = desktop_entry("/opt/My Apps/korvanel", args);
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n")) << entry;
  EXPECT_NE(entry.find("\nExec=\"/opt/My Apps/korvanel\" --minimized\n"), std::string::npos)
      << entry;
}

TEST(Autostart, OnOffAndStateOverTheEntryFile) {
  const auto entry = entry_path();
  EXPECT_EQ(entry, platform::home_dir().value() / ".config/autostart/com.korvanel.app.desktop");
  EXPECT_FALSE(get_autostart());
  set_autostart(true);
  set_autostart(true);
  EXPECT_TRUE(get_autostart());
  const std::string text = korvanel::testing::read_text(entry);
  const std::string program = quote_exec_argument(platform::executable_path()->string());
  EXPECT_NE(text.find("\nExec=" + program + " --minimized\n"), std::string::npos) << text;

  set_autostart(false);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(get_autostart());
  try {
    set_autostart(false);
    ADD_FAILURE() << "turning off a missing entry succeeded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
}

TEST(Autostart, AnEntryMarkedOffCountsAsOff) {
  korvanel::testing::write_text(entry_path(),
                                "[Desktop Entry]\nType=Application\nExec=k\nHidden=true\n");
  EXPECT_FALSE(get_autostart());
  EXPECT_TRUE(entry_disabled("[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n"));
  EXPECT_FALSE(entry_disabled("[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n"));
  EXPECT_FALSE(entry_disabled("[Other]\nHidden=true\n"));
}

}  // namespace
}  // namespace korvanel::autostart
