// The program that opens an address is the desktop's default handler, taken only from root's own
// program folders and only from a desktop entry nobody else could have written. A handler that
// ran would leave its mark: none may run here.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/plugin_opener.h"
#include "support/test_support.h"

namespace korvanel::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

std::string desktop_entry(const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=Handler\nExec=" + exec + " %u\n";
}

TEST(OpenUrl, AHandlerOthersCouldChooseIsNotStarted) {
  TempDir dir;
  const fs::path mark = dir / "ran";
  const std::string program = "#!/bin/sh\ntouch '" + mark.string() + "'\n";
  // A program on PATH, in a folder another user may write to, and one named by full path there.
  write_text(dir / "open/korvanel-test-handler", program);
  ASSERT_EQ(::chmod((dir / "open/korvanel-test-handler").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
  // The user's own data folder holds two handlers; a data folder open to all holds the third.
  const fs::path own = dir / "data/applications";
  write_text(own / "by-path.desktop", desktop_entry((dir / "open/korvanel-test-handler").string()));
  write_text(own / "by-name.desktop", desktop_entry("korvanel-test-handler"));
  const fs::path shared = dir / "shared/applications";
  write_text(shared / "planted.desktop", desktop_entry("/usr/bin/true"));
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  write_text(dir / "config/mimeapps.list",
             "[Default Applications]\n"
             "x-scheme-handler/http=by-path.desktop\n"
             "x-scheme-handler/mailto=by-name.desktop\n"
             "x-scheme-handler/https=planted.desktop\n");
  // Set back at the end for the tests that follow in this process.
  struct KeptEnvironment {
    std::vector<std::pair<std::string, std::optional<std::string>>> kept;
    KeptEnvironment() {
      for (const char* name :
           {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "PATH"}) {
        const char* value = std::getenv(name);
        kept.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      }
    }
    ~KeptEnvironment() {
      for (const auto& [name, value] : kept) {
        if (value) {
          ::setenv(name.c_str(), value->c_str(), 1);
        } else {
          ::unsetenv(name.c_str());
        }
      }
    }
  } kept_environment;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (dir / "shared").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (dir / "no-config").c_str(), 1);
  ::setenv("PATH", ((dir / "open").string() + ":/usr/bin:/bin").c_str(), 1);

  struct Case {
    const char* url;
    std::string error;
  };
  const Case cases[] = {
      {"http://example.invalid/", "will not run " + (dir / "open/korvanel-test-handler").string() +
                                      ": others can write to " + (dir / "open").string() +
                                      " (mode 0777) to open the address"},
      {"mailto:someone@example.invalid",
       "will not run korvanel-test-handler: korvanel-test-handler is not in the system's program "
       "folders to open the address"},
      {"https://example.invalid/",
       "will not open https://example.invalid/: the program set to "
       "open it is named by " +
           (shared / "planted.desktop").string() +
           ", which someone other than you or the administrator "
           "could have written"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::error_of([&] { open_url(c.url); }), c.error) << c.url;
  }
  EXPECT_FALSE(fs::exists(mark)) << "a handler ran";
}

}  // namespace
}  // namespace korvanel::shell
