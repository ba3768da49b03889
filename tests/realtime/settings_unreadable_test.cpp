// Settings that cannot be read while the watchers run: the last ones read go on deciding, and the
// watches go on rather than stop on a record nobody wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "realtime/ransomware_watcher.h"
#include "realtime/realtime_watcher.h"
#include "scan_in_flight.h"
#include "scanner/scan_fixtures.h"
#include "support/test_support.h"
#include "util/text.h"
#include "written_verdict.h"

namespace korvanel::realtime {
namespace {

using namespace std::chrono_literals;
using korvanel::testing::TempDir;
using korvanel::testing::wait_until;
using korvanel::testing::write_text;
namespace fs = std::filesystem;

// Settings that read until `fail` is set, and then throw; the reads are counted.
class FlakySettings {
 public:
  // The attempt is counted before the throw, so a test can wait for further reads even while each
  // of them fails.
  Settings read() {
    ++reads;
    if (fail) throw Error("Too many open files (os error 24)");
    std::lock_guard lock(mutex_);
    return settings_;
  }
  void set(const Settings& settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
  }
  // Atomic because the test thread sets and polls these while a watcher thread is inside read.
  std::atomic<bool> fail{false};
  std::atomic<int> reads{0};

 private:
  std::mutex mutex_;
  Settings settings_;
};

// Log lines kept for the assertions. The lock is needed because a running watcher adds lines from
// its own thread while the test searches them.
class Lines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  bool any_starting(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class UnreadableSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    korvanel::testing::ensure_stores();
    SCAN_IN_FLIGHT = false;
    fs::create_directories(root);
  }

  // A scan whose verdict is the file's text: "threat:<severity>" is a threat.
  WatcherDeps deps() {
    // The callbacks hold pointers into the fixture, so a watcher built from this must have
    // finished before the test ends.
    WatcherDeps d;
    d.app = app;
    d.state = &state;
    d.load_settings = [this] { return settings.read(); };
    d.scan = [](const fs::path& path) {
      scanner::ScanResult result;
      result.path = text::path_text(path);
      result.files_scanned = 1;
      const std::string content = korvanel::testing::read_text(path);
      if (auto hit = korvanel::testing::written_threat(result.path, content)) {
        result.threats.push_back(*hit);
      }
      return result;
    };
    d.quarantine = [this](const fs::path& path, const scanner::ThreatHit&) {
      std::lock_guard lock(mutex);
      quarantined.push_back(path.native());
    };
    d.was_restored = [](std::string_view, std::string_view) { return false; };
    d.log = [this](std::string_view line) { logs.add(line); };
    return d;
  }

  std::size_t quarantined_count() {
    std::lock_guard lock(mutex);
    return quarantined.size();
  }

  // root and app are initialised from dir, so dir has to be declared before them.
  TempDir dir;
  fs::path root = dir / "watched";
  std::shared_ptr<HeadlessAppHandle> app = std::make_shared<HeadlessAppHandle>(dir / "data");
  RealtimeState state;
  FlakySettings settings;
  Lines logs;
  std::mutex mutex;
  std::vector<std::string> quarantined;  // guarded by mutex
};

// The settings a detection read last outrank the ones the cycle started with.
TEST_F(UnreadableSettings, ADetectionFollowsTheSettingsReadLastNotThoseTheCycleStartedWith) {
  Settings at_start;
  at_start.auto_quarantine_policy = AutoQuarantinePolicy::Off;
  Settings changed_since;
  changed_since.auto_quarantine_policy = AutoQuarantinePolicy::HighCritical;
  settings.set(changed_since);
  WatcherDeps d = deps();
  SteadyTime now{std::chrono::hours(1000)};
  d.now = [&] { return now; };
  RealtimeWatcher watcher(d, {root.native()});
  // The watcher begins with Off while load_settings already answers HighCritical, so a quarantine
  // can only come from a fresh read.
  watcher.remember_settings(at_start);

  write_text(root / "first.bin", "threat:Critical");
  // handle_event is called here without a thread, so the count can be asserted right after it
  // returns.
  watcher.handle_event(
      platform::WatchEvent{platform::WatchEventKind::Modified, {root / "first.bin"}});
  ASSERT_EQ(quarantined_count(), 1u);

  // From here the choice is between two earlier policies: Off from the start would leave the count
  // at 1, HighCritical from the first detection brings it to 2.
  settings.fail = true;
  write_text(root / "second.bin", "threat:Critical");
  watcher.handle_event(
      platform::WatchEvent{platform::WatchEventKind::Modified, {root / "second.bin"}});
  EXPECT_EQ(quarantined_count(), 2u);
  EXPECT_TRUE(logs.any_starting("realtime: settings could not be read, the last ones read apply"));
}

TEST_F(UnreadableSettings, TheRealTimeWatchGoesOnWhileSettingsCannotBeRead) {
  Settings on;
  on.realtime_enabled = true;
  on.realtime_folders = {root.native()};
  on.auto_quarantine_policy = AutoQuarantinePolicy::Off;
  settings.set(on);
  WatcherDeps d = deps();
  // Short waits let the watch come round to its settings check many times within the 10 s limits
  // below.
  d.receive_timeout = 50ms;
  d.idle_sleep = 50ms;
  d.backoff = 50ms;
  std::thread thread([&] { run_watcher(d); });

  // The folder must be under watch before reads start to fail; otherwise there might be no
  // settings for the watch to go on with.
  ASSERT_TRUE(wait_until([&] { return state.watched_folders.copy().size() == 1; }, 10s));
  settings.fail = true;
  // Two checks of the running watch met the unreadable settings.
  const int reads = settings.reads.load();
  ASSERT_TRUE(wait_until([&] { return settings.reads.load() >= reads + 2; }, 10s));
  write_text(root / "new.bin", "threat:High");
  // The policy is Off, so the detection is looked for as an event and not in quarantined.
  EXPECT_TRUE(wait_until([&] { return app->events_named("realtime-threat").size() == 1; }, 10s));
  EXPECT_EQ(state.watched_folders.copy(), std::vector<std::string>{root.native()});
  // No failed cycle, together with the unchanged folder list, shows that the watch kept running
  // rather than ending and being started again.
  EXPECT_FALSE(logs.any_starting("realtime: watch cycle failed"));
  EXPECT_TRUE(logs.any_starting("realtime: settings could not be read"));

  // join waits for run_watcher to return, so stop has to be set first.
  state.stop = true;
  thread.join();
}

TEST_F(UnreadableSettings, TheRansomwareWatchGoesOnWhileSettingsCannotBeRead) {
  Settings on;
  on.ransomware_protection_enabled = true;
  on.protected_folders = {root.native()};
  settings.set(on);
  ransomware::RansomwareDeps d;
  d.app = app;
  d.state = &state;
  d.load_settings = [this] { return settings.read(); };
  // A fixed answer, so the test needs no real process holding files open in the folder.
  d.attribute = [](std::span<const std::string>) {
    return ransomware::PidAttribution{"high", 4242, {"a file open in the protected folder"}, 777};
  };
  d.process_name = [](std::uint32_t) { return std::optional<std::string>("encryptor"); };
  d.log = [this](std::string_view line) { logs.add(line); };
  d.receive_timeout = 50ms;
  d.idle_sleep = 50ms;
  d.backoff = 50ms;
  std::thread thread([&] { ransomware::run_watcher(d); });

  // The first read starts the cycle; the next is a check of the running watch.
  ASSERT_TRUE(wait_until([&] { return settings.reads.load() >= 2; }, 10s));
  settings.fail = true;
  const int reads = settings.reads.load();
  ASSERT_TRUE(wait_until([&] { return settings.reads.load() >= reads + 2; }, 10s));
  // Thirty new files in a row are the burst the watch has to report while it has only its earlier
  // settings to go by.
  for (int i = 0; i < 30; ++i) write_text(root / ("f" + std::to_string(i) + ".locked"), "x");
  EXPECT_TRUE(
      wait_until([&] { return app->events_named("ransomware-suspected").size() == 1; }, 10s));
  EXPECT_FALSE(logs.any_starting("ransomware: watch cycle failed"));
  EXPECT_TRUE(logs.any_starting("ransomware: settings could not be read"));

  state.stop = true;
  thread.join();
}

}  // namespace
}  // namespace korvanel::realtime
