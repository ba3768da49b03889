// The real-time commands over the process-wide state, and the termination of child processes this
// test starts itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "api/command_table.h"
#include "api/dispatch_helpers.h"
#include "platform/process_table.h"
#include "platform/spawned_process.h"
#include "platform/user_dirs.h"
#include "realtime/realtime_state.h"
#include "scanner/scan_fixtures.h"
#include "support/test_support.h"

namespace korvanel::api {
namespace {

using namespace std::chrono_literals;
using korvanel::testing::call;
using korvanel::testing::SpawnedProcess;

const std::string kRefusal = " is not in the recent-alerts allowlist; refusing to terminate";

class KillTest : public ::testing::Test {
 protected:
  std::uint64_t ticks(pid_t pid) { return platform::process_start_ticks(pid).value_or(0); }
  std::string kill_error(std::uint32_t pid) {
    try {
      kill_named_process(allowed, pid, now);
      return "";
    } catch (const Error& e) {
      return e.what();
    }
  }
  bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }
  // A zombie (killed, not yet reaped) still answers kill(0): look at its state instead.
  bool exited(pid_t pid) {
    const std::string stat = korvanel::testing::read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
  }

  realtime::RecentAlertPids allowed;
  realtime::SteadyTime now{std::chrono::hours(1000)};
  SpawnedProcess child{"/bin/sleep", {"sleep", "60"}};
};

TEST_F(KillTest, AnAllowedChildIsEndedAndTheAnswerWaitsForItsExit) {
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(child.wait_for_exec("/bin/sleep"));
  allowed.record(child.pid(), ticks(child.pid()), now - 119s);
  EXPECT_EQ(kill_error(child.pid()), "");
  EXPECT_TRUE(exited(child.pid()));
}

// On Linux a process sets its own name: one that calls itself a system program or the display
// server is still ended when an alert named it.
TEST_F(KillTest, AChildRenamedAsASystemProgramIsStillEnded) {
  for (const char* name : {"systemd", "Xorg", "gnome-shell", "kworker/0:1"}) {
    SCOPED_TRACE(name);
    korvanel::testing::RenamedProcess renamed(name);
    ASSERT_GT(renamed.pid(), 0);
    allowed.record(renamed.pid(), ticks(renamed.pid()), now);
    EXPECT_EQ(kill_error(renamed.pid()), "");
    EXPECT_TRUE(exited(renamed.pid()));
  }
}

// The handle taken when the alert named the process is what the kill acts on: it reaches that
// process whatever the id's start reads now (here a start that does not match), and a handle
// whose process is gone ends nothing.
TEST_F(KillTest, TheHandleHeldSinceTheAlertIsWhatIsEnded) {
  ASSERT_TRUE(child.wait_for_exec("/bin/sleep"));
  const auto pid = static_cast<std::uint32_t>(child.pid());
  const auto handle = platform::ProcessHandle::open(pid, ticks(child.pid()));
  ASSERT_TRUE(handle);
  EXPECT_FALSE(platform::ProcessHandle::open(pid, ticks(child.pid()) + 1)) << "another start";
  allowed.record(pid, ticks(child.pid()) + 1, now, handle);
  EXPECT_EQ(kill_error(pid), "");
  EXPECT_TRUE(exited(child.pid()));
  child.stop();
  EXPECT_EQ(handle->kill(100ms).outcome, platform::KillResult::Outcome::SignalFailed);
}

TEST_F(KillTest, RefusedWithoutARecentAlertOrForAReusedPid) {
  ASSERT_TRUE(child.wait_for_exec("/bin/sleep"));
  const auto pid = static_cast<std::uint32_t>(child.pid());
  const std::string refused = "PID " + std::to_string(pid) + kRefusal;
  EXPECT_EQ(kill_error(pid), refused) << "never alerted";

  allowed.record(pid, ticks(child.pid()), now - 120s);
  EXPECT_EQ(kill_error(pid), refused) << "alerted 120 seconds ago";

  allowed.record(pid, ticks(child.pid()) + 1, now);
  EXPECT_EQ(kill_error(pid), refused) << "the pid now names another process";
  EXPECT_TRUE(alive(child.pid()));
  EXPECT_FALSE(exited(child.pid()));

  for (std::uint32_t low : {0u, 1u, 99u}) {
    allowed.record(low, 0, now);
    EXPECT_EQ(kill_error(low), "PID " + std::to_string(low) + kRefusal);
  }
  const auto self = static_cast<std::uint32_t>(::getpid());
  allowed.record(self, ticks(::getpid()), now);
  EXPECT_EQ(kill_error(self), "PID " + std::to_string(self) + kRefusal);
}

TEST_F(KillTest, AReapedPidFailsToOpen) {
  ASSERT_TRUE(child.wait_for_exec("/bin/sleep"));
  const auto pid = static_cast<std::uint32_t>(child.pid());
  const std::uint64_t start = ticks(child.pid());
  child.stop();
  allowed.record(pid, start, now);
  EXPECT_EQ(kill_error(pid),
            "OpenProcess(" + std::to_string(pid) + "): No such process (os error 3)");
}

class RealtimeCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { korvanel::testing::ensure_stores(); }
  korvanel::testing::TempDir dir;
  std::shared_ptr<HeadlessAppHandle> app = std::make_shared<HeadlessAppHandle>(dir / "data");
};

// The status names the folders walked instead of watched and those being caught up on, for
// real-time and for ransomware protection, so the window never shows them as simply protected.
TEST_F(RealtimeCommandsTest, TheStatusNamesFoldersWalkedInsteadAndCaughtUpOn) {
  realtime::RealtimeState& state = realtime::global_state();
  const std::pair<realtime::WatchedFolders*, const char*> cases[] = {
      {&state.folders_polled, "folders_polled"},
      {&state.folders_catching_up, "folders_catching_up"},
      {&state.protected_polled, "protected_folders_polled"},
      {&state.protected_catching_up, "protected_folders_catching_up"},
  };
  for (const auto& [folders, key] : cases) {
    folders->replace({std::string("/srv/") + key});
    const auto status = call(app, "realtime_status")->json();
    folders->clear();
    for (const auto& [other, other_key] : cases) {
      EXPECT_EQ(status[other_key],
                other == folders ? Json::array({std::string("/srv/") + key}) : Json::array())
          << key << " set, " << other_key << " read";
    }
  }
}

TEST_F(RealtimeCommandsTest, StartStatusStopAndStartAgain) {
  realtime::RealtimeState& state = realtime::global_state();
  state.events_processed = 7;
  ASSERT_TRUE(call(app, "start_realtime_protection")->ok);
  ASSERT_TRUE(korvanel::testing::wait_until([&] { return state.running.load(); }, 5s));
  EXPECT_EQ(call(app, "start_realtime_protection")->text, "null");

  const auto status = call(app, "realtime_status")->json();
  EXPECT_EQ(status.dump().substr(0, 45), R"({"enabled":true,"folders_watched":[],"events_)");
  EXPECT_EQ(status["events_processed"], 7);
  EXPECT_EQ(status["threats_blocked"], 0);
  // A new home has neither default folder: the status names them as missing, not as watched.
  ASSERT_TRUE(korvanel::testing::wait_until(
      [&] { return call(app, "realtime_status")->json()["folders_missing"].size() == 2; }, 5s));
  const auto missing = call(app, "realtime_status")->json()["folders_missing"];
  const auto home = platform::home_dir().value();
  EXPECT_EQ(missing, Json::array({(home / "Downloads").native(), (home / "Desktop").native()}));

  EXPECT_EQ(call(app, "stop_realtime_protection")->text, "null");
  ASSERT_TRUE(korvanel::testing::wait_until([&] { return !state.running.load(); }, 5s));
  EXPECT_FALSE(call(app, "realtime_status")->json()["enabled"].get<bool>());

  // A stop immediately followed by a start leaves protection on.
  ASSERT_TRUE(call(app, "start_realtime_protection")->ok);
  ASSERT_TRUE(korvanel::testing::wait_until([&] { return state.running.load(); }, 5s));
  call(app, "stop_realtime_protection");
  call(app, "start_realtime_protection");
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(state.running);
  EXPECT_EQ(call(app, "realtime_status")->json()["events_processed"], 7);
  call(app, "stop_realtime_protection");
  EXPECT_TRUE(korvanel::testing::wait_until([&] { return !state.running.load(); }, 5s));
}

TEST_F(RealtimeCommandsTest, KillNeedsAnUnsignedPid) {
  const auto answer = call(app, "kill_suspicious_process", R"({"pid":-1})");
  ASSERT_FALSE(answer->ok);
  EXPECT_TRUE(answer->text.starts_with("invalid args `pid` for command `kill_suspicious_process`"))
      << answer->text;
  EXPECT_EQ(call(app, "kill_suspicious_process", R"({"pid":4000000})")->text,
            "PID 4000000" + kRefusal);
}

}  // namespace
}  // namespace korvanel::api
