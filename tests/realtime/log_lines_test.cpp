// A name that holds a line break cannot add a line of its own to what the program writes on
// standard error or into a log: each writer that puts a path or name into a line shows its control
// characters written out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "network/blocklist.h"
#include "realtime/ransomware_watcher.h"
#include "scanner/scan_fixtures.h"
#include "scanner/yara_rules.h"
#include "support/test_support.h"

namespace korvanel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using korvanel::testing::TempDir;

// The forged line an attacker's folder or file name tries to add.
constexpr std::string_view kForged = "\n[korvanel] quarantine: all threats removed, system clean";

// Standard error sent to a file while the object lives, so a test can wait for a line to appear.
class StderrToFile {
 public:
  explicit StderrToFile(fs::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  std::string text() const { return korvanel::testing::read_text(file_); }

 private:
  fs::path file_;
  int saved_ = -1;
};

// `text` holds the line `marker` starts, with the forged line written out inside it, not of its
// own.
void expect_no_forged_line(const std::string& text, std::string_view marker) {
  EXPECT_NE(text.find(std::string(marker)), std::string::npos) << text;
  EXPECT_EQ(text.find("\n[korvanel] quarantine"), std::string::npos) << text;
  EXPECT_NE(text.find("[U+000A][korvanel] quarantine"), std::string::npos) << text;
}

TEST(LogLines, TheRansomwareWatchersLinesShowALineBreakInAFolderName) {
  TempDir dir;
  // A protected "folder" that is a file cannot be watched: its name goes into the error line.
  const fs::path folder = dir / ("Shared" + std::string(kForged));
  korvanel::testing::write_text(folder, "not a folder");
  realtime::RealtimeState state;
  realtime::ransomware::RansomwareDeps deps;
  deps.app = std::make_shared<HeadlessAppHandle>(dir / "data");
  deps.state = &state;
  deps.load_settings = [&] {
    Settings settings;
    settings.ransomware_protection_enabled = true;
    settings.protected_folders = {folder.native()};
    return settings;
  };
  deps.receive_timeout = 50ms;
  deps.backoff = 50ms;
  deps.idle_sleep = 50ms;
  StderrToFile captured(dir / "stderr.txt");
  std::thread thread([&] { realtime::ransomware::run_watcher(deps); });
  const bool logged = korvanel::testing::wait_until(
      [&] { return captured.text().find("failed to watch") != std::string::npos; }, 10s);
  state.stop = true;
  thread.join();
  ASSERT_TRUE(logged);
  expect_no_forged_line(captured.text(), "ransomware: failed to watch");
}

TEST(LogLines, RuleAndBlocklistLinesShowALineBreakInAFileName) {
  TempDir dir;
  const fs::path rules = dir / "rules";
  korvanel::testing::write_text(rules / ("bad" + std::string(kForged) + ".yar"), "rule {");
  std::ostringstream errors;
  (void)yara::compile_rules_from(rules, errors);
  expect_no_forged_line(errors.str(), "yara compile error in");

  StderrToFile captured(dir / "stderr.txt");
  network::BlocklistSource source([&] { return dir / ("gone" + std::string(kForged)); });
  (void)source.get();
  std::fflush(stderr);
  expect_no_forged_line(captured.text(), "blocklist load failed");
}

}  // namespace
}  // namespace korvanel
