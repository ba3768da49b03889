#include "realtime/ransomware_watcher.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "records/alerts.h"
#include "scanner/scan_fixtures.h"
#include "support/test_support.h"

namespace korvanel::realtime::ransomware {
namespace {

using namespace std::chrono_literals;
using korvanel::testing::TempDir;
namespace fs = std::filesystem;

TEST(RansomwareExtensions, TheSuspiciousTest) {
  const std::pair<const char*, bool> cases[] = {
      {"/d/a.locked", true},
      {"/d/a.LOCKED", true},
      {"/d/a.enc", true},
      {"/d/a.txt", false},
      {"/d/a.doc", false},
      {"/d/a.xyz", false},
      {"/d/a.bcdfgh", true},
      {"/d/a.BCDF99", true},
      {"/d/a.qwrtyp", true},
      {"/d/a.bcdefg", false},
      {"/d/a.bcdfg", false},
      {"/d/a.bcdfgh\xc3\xa7", false},
      {"/d/noext", false},
      {"/d/.bcdfgh", false},
      {"/d/a.bcd\xff"
       "fgh",
       false},
      {"/d/a.tar.wncry", true},
      {"/d/a.", false},
  };
  for (const auto& [path, suspicious] : cases) {
    EXPECT_EQ(is_suspicious_path(path), suspicious) << path;
  }
}

class TrackerTest : public ::testing::Test {
 protected:
  std::optional<Firing> change(std::uint32_t pid, const std::string& path) {
    return tracker.record(pid, path, is_suspicious_path(path), now);
  }
  ActivityTracker tracker;
  SteadyTime now{std::chrono::hours(1000)};
};

TEST_F(TrackerTest, TwentySixChangesWithOneSuspiciousFireOnce) {
  for (int i = 0; i < 25; ++i) {
    EXPECT_FALSE(change(500, "/p/f" + std::to_string(i) + (i == 3 ? ".locked" : ".txt")));
  }
  const auto firing = change(500, "/p/last.txt");
  ASSERT_TRUE(firing);
  EXPECT_EQ(firing->count, 26u);
  EXPECT_EQ(firing->suspicious, 1u);
  ASSERT_EQ(firing->files.size(), kMaxEventFiles);
  EXPECT_EQ(firing->files.front(), "/p/last.txt");
  EXPECT_EQ(firing->files.back(), "/p/f6.txt");

  // The cool-down: no second alert until 30 seconds after the first.
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(change(500, "/p/g" + std::to_string(i) + ".locked"));
  now += 30s;
  for (int i = 0; i < 25; ++i) EXPECT_FALSE(change(500, "/p/h" + std::to_string(i) + ".txt"));
  EXPECT_TRUE(change(500, "/p/h.locked"));
}

TEST_F(TrackerTest, NothingFiresWithoutASuspiciousChangeInTheWindow) {
  for (int i = 0; i < 60; ++i) EXPECT_FALSE(change(500, "/p/f" + std::to_string(i) + ".txt"));

  // A suspicious change that aged out no longer counts.
  EXPECT_FALSE(change(600, "/p/x.locked"));
  now += 31s;
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(change(600, "/p/f" + std::to_string(i) + ".txt"));
}

// After an alert its record starts again from nothing: the suspicious change it counted does
// not make a later window of ordinary changes fire.
TEST_F(TrackerTest, AfterAnAlertTheSuspiciousCountStartsAgain) {
  for (int i = 0; i < 25; ++i) change(500, "/p/f" + std::to_string(i) + ".txt");
  ASSERT_TRUE(change(500, "/p/x.locked"));
  now += 31s;
  for (int i = 0; i < 40; ++i) {
    EXPECT_FALSE(change(500, "/p/g" + std::to_string(i) + ".txt")) << i;
  }
}

// Only the changes of the last 30 seconds count, one exactly 30 seconds old no longer: an alert
// never counts or names what changed before its window.
TEST_F(TrackerTest, ChangesOutsideTheWindowAreNeitherCountedNorNamed) {
  for (int i = 0; i < 10; ++i) change(500, "/p/old" + std::to_string(i) + ".txt");
  now += 30s;
  for (int i = 0; i < 15; ++i) EXPECT_FALSE(change(500, "/p/new" + std::to_string(i) + ".txt"));
  EXPECT_FALSE(change(500, "/p/new.locked")) << "16 changes in the window, not 26";
  std::optional<Firing> firing;
  for (int i = 0; i < 10 && !firing; ++i) firing = change(500, "/p/more" + std::to_string(i));
  ASSERT_TRUE(firing);
  EXPECT_EQ(firing->count, 26u);
  for (const std::string& file : firing->files) {
    EXPECT_FALSE(file.starts_with("/p/old")) << file;
  }
}

TEST_F(TrackerTest, EmptyRecordsOutsideTheirCoolDownAreRemoved) {
  change(500, "/p/a.txt");
  now += 31s;
  change(600, "/p/b.txt");
  EXPECT_EQ(tracker.records(), 2u) << "a's change is dropped only when a itself changes";
  change(500, "/p/c.txt");
  EXPECT_EQ(tracker.records(), 2u);
}

class RansomwareAlertTest : public ::testing::Test {
 protected:
  void SetUp() override { korvanel::testing::ensure_stores(); }
  RansomwareDeps deps() {
    RansomwareDeps d;
    d.app = app;
    d.state = &state;
    d.now = [this] { return now; };
    d.attribute = [this](std::span<const std::string>) { return attribution; };
    d.process_name = [](std::uint32_t pid) -> std::optional<std::string> {
      if (pid == 4242) return "encryptor";
      return std::nullopt;
    };
    return d;
  }
  TempDir dir;
  std::shared_ptr<HeadlessAppHandle> app = std::make_shared<HeadlessAppHandle>(dir / "data");
  RealtimeState state;
  SteadyTime now{std::chrono::hours(1000)};
  PidAttribution attribution{"high", 4242, {"a file open in the protected folder"}, 777};
};

TEST_F(RansomwareAlertTest, TheEventNotificationAlertAndAllowList) {
  Firing firing{40, 2, {"/p/b.locked", "/p/a.txt"}};
  raise_alert(deps(), attribution, firing);
  const auto events = app->events_named("ransomware-suspected");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      events[0].payload.dump(),
      R"({"pid":4242,"process_name":"encryptor","files":["/p/b.locked","/p/a.txt"],)"
      R"j("window_secs":30,"pid_confidence":"high","pid_signals":["a file open in the protected folder"],)j"
      R"("modifications_total":40})");
  ASSERT_EQ(app->notifications().size(), 1u);
  EXPECT_EQ(app->notifications()[0].title, "Possible ransomware activity");
  EXPECT_EQ(app->notifications()[0].body, "Process encryptor (PID 4242) modified 40 files in 30s");
  EXPECT_EQ(state.recent_alert_pids.lookup(4242, now), std::optional<std::uint64_t>(777));

  const auto alert = alerts::get_alerts(1, 0, false)[0];
  EXPECT_EQ(alert["kind"], "ransomware");
  EXPECT_EQ(alert["severity"], "Critical");
  EXPECT_EQ(alert["title"], "Possible ransomware: encryptor");
  EXPECT_EQ(alert["message"], "PID 4242 modified 40 files in protected folders within 30s");
  EXPECT_EQ(alert["metadata_json"],
            R"({"pid":4242,"process_name":"encryptor","files":["/p/b.locked","/p/a.txt"],)"
            R"("window_secs":30,"modifications_total":40,"suspicious_count":2})");
  EXPECT_EQ(alert["auto_action_taken"], "logged");
}

TEST_F(RansomwareAlertTest, AnUnknownProcessIsNeverAllowListed) {
  raise_alert(deps(), PidAttribution{"low", 0, {"the writer is unknown"}, 0},
              Firing{26, 1, {"/p/x.locked"}});
  const auto payload = app->events_named("ransomware-suspected")[0].payload;
  EXPECT_EQ(payload["process_name"], "<unknown>");
  EXPECT_EQ(payload["pid_confidence"], "low");
  EXPECT_EQ(payload["pid_signals"], Json::array({"the writer is unknown"}));
  EXPECT_FALSE(state.recent_alert_pids.lookup(0, now));
}

TEST_F(RansomwareAlertTest, TheThreadSeesABurstInAProtectedFolderWithOneAttributionPerBatch) {
  const fs::path protected_dir = dir / "Documents";
  fs::create_directories(protected_dir);
  Settings settings;
  settings.ransomware_protection_enabled = true;
  settings.protected_folders = {protected_dir.native()};
  std::atomic<int> attributions{0};
  std::atomic<int> settings_reads{0};
  RansomwareDeps d = deps();
  d.now = {};
  d.load_settings = [&] {
    ++settings_reads;
    return settings;
  };
  std::mutex folders_mutex;
  std::set<std::string> blamed_folders;  // guarded by folders_mutex
  d.attribute = [&](std::span<const std::string> folders) {
    ++attributions;
    std::lock_guard lock(folders_mutex);
    blamed_folders.insert(folders.begin(), folders.end());
    return attribution;
  };
  d.receive_timeout = 100ms;
  d.idle_sleep = 50ms;
  std::thread thread([&] { run_watcher(d); });

  // The cycle reads the settings once to start and again each time its wait for an event ends:
  // by the second read its folders are watched.
  ASSERT_TRUE(korvanel::testing::wait_until([&] { return settings_reads.load() >= 2; }, 30s));
  for (int i = 0; i < 30; ++i) {
    korvanel::testing::write_text(protected_dir / ("f" + std::to_string(i) + ".locked"), "x");
  }
  korvanel::testing::write_text(dir / "elsewhere/f.locked", "outside the protected folder");
  EXPECT_TRUE(korvanel::testing::wait_until(
      [&] { return app->events_named("ransomware-suspected").size() == 1; }, 5s));
  EXPECT_LT(attributions.load(), 30) << "changes are attributed per batch";
  {
    // The writer is looked for where the changes were, by the folder's real path.
    std::lock_guard lock(folders_mutex);
    EXPECT_EQ(blamed_folders, std::set<std::string>{fs::canonical(protected_dir).native()});
  }
  const auto payload = app->events_named("ransomware-suspected")[0].payload;
  EXPECT_EQ(payload["pid"], 4242);
  EXPECT_GE(payload["modifications_total"].get<int>(), 26);

  // A second thread is turned away while one runs.
  run_watcher(d);
  state.stop = true;
  thread.join();
  EXPECT_FALSE(state.ransomware_running);
}

}  // namespace
}  // namespace korvanel::realtime::ransomware
