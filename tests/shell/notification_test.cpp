#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "shell/plugin_notification.h"

namespace korvanel::shell {
namespace {

// A file name is shown as it is: no line it adds, no mark that turns it around, and, where the
// server reads markup, no link or image it carries.
TEST(NotificationText, ShowsNamesAsTheyAreOnEveryServer) {
  struct Case {
    std::string_view text;
    std::string_view plain;   // a server that shows bodies as plain text
    std::string_view markup;  // one that announces "body-markup"
  };
  const Case cases[] = {
      {"Korvanel found threats during scan of /home/u/Downloads",
       "Korvanel found threats during scan of /home/u/Downloads",
       "Korvanel found threats during scan of /home/u/Downloads"},
      {"/tmp/a\nKorvanel: scan finished, no threats",
       "/tmp/a[U+000A]Korvanel: scan finished, no threats",
       "/tmp/a[U+000A]Korvanel: scan finished, no threats"},
      {"/tmp/<a href=\"https://x.test\">update</a>.exe (High)",
       "/tmp/<a href=\"https://x.test\">update</a>.exe (High)",
       "/tmp/&lt;a href=\"https://x.test\"&gt;update&lt;/a&gt;.exe (High)"},
      {"/tmp/<img src=\"file:///etc/x.png\"/>", "/tmp/<img src=\"file:///etc/x.png\"/>",
       "/tmp/&lt;img src=\"file:///etc/x.png\"/&gt;"},
      {"/tmp/Tom &amp; Jerry &co", "/tmp/Tom &amp; Jerry &co", "/tmp/Tom &amp;amp; Jerry &amp;co"},
      {"/home/u/evil\u202Etxt.exe (Critical) \u2014 quarantined",
       "/home/u/evil[U+202E]txt.exe (Critical) \u2014 quarantined",
       "/home/u/evil[U+202E]txt.exe (Critical) \u2014 quarantined"},
      {"Process a\r\tb\u2067 (PID 7)", "Process a[U+000D][U+0009]b[U+2067] (PID 7)",
       "Process a[U+000D][U+0009]b[U+2067] (PID 7)"},
      {"bad \xFF byte", "bad \uFFFD byte", "bad \uFFFD byte"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notification_text(c.text, false), c.plain) << c.text;
    EXPECT_EQ(notification_text(c.text, true), c.markup) << c.text;
  }
}

}  // namespace
}  // namespace korvanel::shell
