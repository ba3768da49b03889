#include "realtime/ransomware_watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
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

// A moment after which every file written is seen as changed, and before which every file
// written already was: the file clock's coarse tick has passed it.
WallTime file_clock_past(const fs::path& probe) {
  const WallTime t = std::chrono::system_clock::now();
  const auto t_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  for (;;) {
    korvanel::testing::write_text(probe, "tick");
    struct stat st {};
    if (::stat(probe.c_str(), &st) != 0) ADD_FAILURE() << "probe not there";
    if (std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec) >
        t_ns) {
      return t;
    }
  }
}

platform::WatchEvent changed(const fs::path& path) {
  return platform::WatchEvent{platform::WatchEventKind::Modified, {path}};
}

class ProtectedChangesTest : public ::testing::Test {
 protected:
  // Everything `changes` hands over until nothing waits, batch by batch.
  std::vector<ProtectedChanges::Batch> drain(ProtectedChanges& changes, std::size_t most = 100) {
    std::vector<ProtectedChanges::Batch> batches;
    while (changes.busy()) {
      ProtectedChanges::Batch batch = changes.next(most, std::chrono::system_clock::now());
      if (!batch.paths.empty()) batches.push_back(std::move(batch));
    }
    return batches;
  }
  static std::multiset<std::string> names(const std::vector<ProtectedChanges::Batch>& batches) {
    std::multiset<std::string> all;
    for (const auto& batch : batches) {
      for (const std::string& path : batch.paths) all.insert(fs::path(path).filename().native());
    }
    return all;
  }
  TempDir dir;
  const fs::path own = dir / "Documents";
  const fs::path shared = dir / "shared";
  const std::vector<platform::ResolvedRoot> roots{{own.native(), own.native()},
                                                  {shared.native(), shared.native()}};
};

// Changes a full line could not keep are found by looking through their folder for the files
// changed since everything before was handed over: each once, none that changed before, and the
// folder is shown as caught up on until they are handed over.
TEST_F(ProtectedChangesTest, ChangesAFullLineLostAreFoundByTheirChangeTimeEachOnce) {
  for (int i = 0; i < 8; ++i) {
    korvanel::testing::write_text(own / ("old" + std::to_string(i) + ".locked"), "before");
  }
  const WallTime since = file_clock_past(dir / "probe");
  std::multiset<std::string> written;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "new" + std::to_string(i) + ".locked";
    korvanel::testing::write_text(own / "sub" / name, "encrypted");
    written.insert(name);
  }
  ProtectedChanges changes(roots, {own.native()}, 3, std::nullopt, 0ms);
  for (int i = 0; i < 10; ++i) {
    changes.add(changed(own / "sub" / ("new" + std::to_string(i) + ".locked")));
  }
  EXPECT_EQ(changes.take_lost(since), 7u);
  EXPECT_EQ(changes.catching_up(), std::vector<std::string>{own.native()});
  const auto batches = drain(changes, 2);
  EXPECT_EQ(names(batches), written);
  EXPECT_TRUE(changes.catching_up().empty());
  EXPECT_EQ(changes.take_lost(since), 0u) << "the look fed its line only as it had room";
}

// Events the watch lost make every folder looked through; what was handed over after its last
// change is not counted again, and what changed again since is.
TEST_F(ProtectedChangesTest, LostEventsMakeEveryFolderLookedThroughOnce) {
  korvanel::testing::write_text(own / "old.txt", "before");
  const WallTime since = file_clock_past(dir / "probe");
  for (const char* name : {"a.enc", "b.enc", "c.enc"}) {
    korvanel::testing::write_text(own / name, "encrypted");
  }
  korvanel::testing::write_text(shared / "d.txt", "theirs");
  ProtectedChanges changes(roots, {own.native()}, 100, std::nullopt, 0ms);
  changes.add(changed(own / "a.enc"));
  changes.add(changed(own / "b.enc"));
  const WallTime handed = file_clock_past(dir / "probe");
  ASSERT_EQ(changes.next(100, handed).paths.size(), 2u);
  korvanel::testing::write_text(own / "b.enc", "encrypted again");

  changes.catch_up_all(since);
  EXPECT_EQ(changes.catching_up(), (std::vector<std::string>{own.native(), shared.native()}));
  EXPECT_EQ(names(drain(changes)), (std::multiset<std::string>{"b.enc", "c.enc", "d.txt"}));
  EXPECT_TRUE(changes.catching_up().empty());
}

// The user's own folders' changes are handed over first, alone, so they are attributed apart
// from a shared folder's flood, which follows turn by turn.
TEST_F(ProtectedChangesTest, TheUsersOwnChangesGoFirstAndAlone) {
  ProtectedChanges changes(roots, {own.native()}, 100);
  for (int i = 0; i < 10; ++i) changes.add(changed(shared / ("f" + std::to_string(i))));
  changes.add(changed(own / "mine.locked"));
  changes.add(changed(dir / "elsewhere.locked"));
  const auto batches = drain(changes, 4);
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(batches[0].paths, std::vector<std::string>{(own / "mine.locked").native()});
  EXPECT_EQ(batches[0].roots, std::vector<std::string>{own.native()});
  for (std::size_t i = 1; i < batches.size(); ++i) {
    EXPECT_EQ(batches[i].roots, std::vector<std::string>{shared.native()}) << i;
  }
}

// A folder the watch does not fully cover is looked through at each poll for what changed since
// the last one began: not what was there before, nor a change handed over already.
TEST_F(ProtectedChangesTest, APolledFolderGivesWhatChangedSinceItsLastLook) {
  korvanel::testing::write_text(shared / "before.locked", "there before the watch");
  ProtectedChanges changes(roots, {own.native()}, 100, std::nullopt, 0ms);
  changes.poll({shared.native()}, file_clock_past(dir / "probe"));
  EXPECT_FALSE(changes.busy()) << "the first poll only marks where the next one looks from";
  korvanel::testing::write_text(shared / "deep/er/new.locked", "new");
  korvanel::testing::write_text(shared / "seen.locked", "its event came");
  changes.add(changed(shared / "seen.locked"));
  ASSERT_EQ(changes.next(100, file_clock_past(dir / "probe")).paths.size(), 1u);

  changes.poll({shared.native()}, file_clock_past(dir / "probe"));
  EXPECT_TRUE(changes.catching_up().empty()) << "a poll is not a catch-up";
  EXPECT_EQ(names(drain(changes)), std::multiset<std::string>{"new.locked"});
  // The event of what a look found first tells of no change of its own, unless it changed since.
  changes.add(changed(shared / "deep/er/new.locked"));
  EXPECT_TRUE(drain(changes).empty());
  file_clock_past(dir / "probe");
  korvanel::testing::write_text(shared / "deep/er/new.locked", "changed again");
  changes.add(changed(shared / "deep/er/new.locked"));
  EXPECT_EQ(names(drain(changes)), std::multiset<std::string>{"new.locked"});
  changes.poll({shared.native()}, file_clock_past(dir / "probe"));
  // What changes once a look has begun is left to its event or to the next look, which a file
  // found half written would otherwise be counted by twice.
  file_clock_past(dir / "probe");
  korvanel::testing::write_text(shared / "late.locked", "after the look began");
  EXPECT_TRUE(drain(changes).empty()) << "nothing changed before the look began";
  changes.poll({shared.native()}, file_clock_past(dir / "probe"));
  EXPECT_EQ(names(drain(changes)), std::multiset<std::string>{"late.locked"});

  // Watched whole again, it is looked through once more for what changed before the watch
  // covered it, and then no longer.
  file_clock_past(dir / "probe");
  korvanel::testing::write_text(shared / "gap.locked", "before the watch covered it");
  changes.poll({}, file_clock_past(dir / "probe"));
  EXPECT_EQ(names(drain(changes)), std::multiset<std::string>{"gap.locked"});
  korvanel::testing::write_text(shared / "watched.locked", "its event tells of it");
  changes.poll({}, file_clock_past(dir / "probe"));
  EXPECT_FALSE(changes.busy());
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
  // The whole thread on the real clock over a shared folder of ten sub-folders and the user's own
  // `own`, both protected by `settings`, with watches for sixteen: the shared one may take 4.
  RansomwareDeps shared_folder_deps(Settings& settings, const fs::path& shared, const fs::path& own) {
    for (int i = 0; i < 10; ++i) fs::create_directories(shared / ("d" + std::to_string(i)));
    fs::create_directories(own);
    settings.ransomware_protection_enabled = true;
    settings.protected_folders = {shared.native(), own.native()};
    RansomwareDeps d = deps();
    d.now = {};
    d.load_settings = [&settings] { return settings; };
    d.watch_budget.limit = 16;
    d.watch_budget.is_own = [own](const std::string& real) { return real == own.native(); };
    d.receive_timeout = 50ms;
    d.poll_interval = 100ms;
    d.idle_sleep = 50ms;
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

// The thread with `settings` until the test ends.
struct Running {
  RealtimeState& state;
  std::thread thread;
  ~Running() {
    state.stop = true;
    thread.join();
  }
};

// Another user's flood in a shared protected folder fills the watcher's queue while the user's
// own files are encrypted: the lost events make both folders looked through again, shown as
// caught up on meanwhile, and the user's burst is found and blamed on the writer of the user's
// own folder.
TEST_F(RansomwareAlertTest, LostEventsInAFloodStillRevealTheUsersBurst) {
  const fs::path own = dir / "Documents";
  const fs::path shared = dir / "shared";
  for (int i = 0; i < 40; ++i) {
    korvanel::testing::write_text(own / ("old" + std::to_string(i) + ".locked"), "before");
  }
  fs::create_directories(shared);
  Settings settings;
  settings.ransomware_protection_enabled = true;
  settings.protected_folders = {shared.native(), own.native()};
  std::atomic<int> settings_reads{0};
  RansomwareDeps d = deps();
  d.now = {};
  d.load_settings = [&] {
    ++settings_reads;
    return settings;
  };
  d.watch_budget.is_own = [&](const std::string& real) { return real == own.native(); };
  d.receive_timeout = 100ms;
  d.idle_sleep = 50ms;
  d.queue_limit = 16;
  // The flood takes longer than the file clock's tick: the user's files are written after the
  // last moment everything was handed over, by their change times too.
  d.loss_margin = 0ms;
  std::mutex mutex;
  std::condition_variable released;
  bool hold = true;               // guarded by mutex
  int attributions = 0;           // guarded by mutex
  bool seen_catching_up = false;  // guarded by mutex
  d.attribute = [&](std::span<const std::string> folders) {
    std::unique_lock lock(mutex);
    ++attributions;
    const auto catching_up = state.protected_catching_up.copy();
    if (std::find(catching_up.begin(), catching_up.end(), own.native()) != catching_up.end()) {
      seen_catching_up = true;
    }
    released.wait(lock, [&] { return !hold; });
    const bool mine = folders.size() == 1 && folders[0] == own.native();
    return mine ? attribution : PidAttribution{"low", 0, {"the writer is unknown"}, 0};
  };
  Running running{state, std::thread([&] { run_watcher(d); })};
  using korvanel::testing::wait_until;
  ASSERT_TRUE(wait_until([&] { return settings_reads.load() >= 2; }, 30s));

  korvanel::testing::write_text(shared / "first.txt", "theirs");
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return attributions == 1;
      },
      30s));
  for (int i = 0; i < 1000; ++i) {
    korvanel::testing::write_text(shared / ("a" + std::to_string(i) + ".txt"), "theirs");
  }
  for (int i = 0; i < 30; ++i) {
    korvanel::testing::write_text(own / ("new" + std::to_string(i) + ".locked"), "encrypted");
  }
  for (int i = 0; i < 300; ++i) {
    korvanel::testing::write_text(shared / ("b" + std::to_string(i) + ".txt"), "theirs");
  }
  // Every event is read by the watch (and all but the queue's first ones lost) before it goes on.
  ASSERT_TRUE(wait_until([] { return korvanel::testing::inotify_bytes_waiting() == 0; }, 30s));
  {
    std::lock_guard lock(mutex);
    hold = false;
  }
  released.notify_all();

  ASSERT_TRUE(
      wait_until([&] { return app->events_named("ransomware-suspected").size() == 1; }, 30s));
  const auto payload = app->events_named("ransomware-suspected")[0].payload;
  EXPECT_EQ(payload["pid"], 4242) << "blamed on the writer of the user's own folder";
  std::set<std::string> files;
  for (const auto& file : payload["files"]) {
    const std::string name = fs::path(file.get<std::string>()).filename().native();
    EXPECT_TRUE(name.starts_with("new")) << name << ": changed before the loss, or not the user's";
    EXPECT_TRUE(files.insert(name).second) << name << " counted twice";
  }
  EXPECT_TRUE(wait_until([&] { return state.protected_catching_up.copy().empty(); }, 30s));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(seen_catching_up) << "shown as caught up on while it was";
}

// A shared folder takes only its share of the watches; its unwatched part is looked through
// every poll_interval, shown as such, and a burst there is found, each change once.
TEST_F(RansomwareAlertTest, AFolderTheWatchLeavesIncompleteIsLookedThrough) {
  const fs::path own = dir / "Documents";
  const fs::path shared = dir / "shared";
  Settings settings;
  RansomwareDeps d = shared_folder_deps(settings, shared, own);
  Running running{state, std::thread([&] { run_watcher(d); })};
  using korvanel::testing::wait_until;
  ASSERT_TRUE(wait_until([&] { return !state.protected_polled.copy().empty(); }, 30s));
  EXPECT_EQ(state.protected_polled.copy(), std::vector<std::string>{shared.native()});

  // Three in each sub-folder: those the share covers alone are too few to fire.
  for (int i = 0; i < 10; ++i) {
    for (int j = 0; j < 3; ++j) {
      korvanel::testing::write_text(
          shared / ("d" + std::to_string(i)) / ("f" + std::to_string(j) + ".locked"), "x");
    }
  }
  ASSERT_TRUE(
      wait_until([&] { return app->events_named("ransomware-suspected").size() == 1; }, 30s));
  const auto payload = app->events_named("ransomware-suspected")[0].payload;
  std::set<std::string> files;
  for (const auto& file : payload["files"]) {
    EXPECT_TRUE(files.insert(file.get<std::string>()).second) << file << " counted twice";
  }
}

// A folder that the share of watches left out is watched once watches free up; the files it held
// all along are no changes (they would look like a mass change of files that did not change).
TEST_F(RansomwareAlertTest, AFolderWatchedOnceWatchesFreeUpIsNoMassChange) {
  const fs::path own = dir / "Documents";
  const fs::path shared = dir / "shared";
  const fs::path away = dir / "away";
  korvanel::testing::write_text(away / "z/old.locked", "there all along");
  for (int i = 0; i < 30; ++i) {
    korvanel::testing::write_text(away / "z" / ("old" + std::to_string(i) + ".txt"), "old");
  }
  Settings settings;
  RansomwareDeps d = shared_folder_deps(settings, shared, own);
  // Its files were written before the watch began, not just before.
  d.loss_margin = 0ms;
  std::atomic<int> attributions{0};
  d.attribute = [&](std::span<const std::string>) {
    ++attributions;
    return attribution;
  };
  Running running{state, std::thread([&] { run_watcher(d); })};
  using korvanel::testing::wait_until;
  ASSERT_TRUE(wait_until([&] { return !state.protected_polled.copy().empty(); }, 30s));
  // Moved in whole, its files keep their change times; the share has no watch left for it.
  fs::rename(away / "z", shared / "z");
  for (int i = 0; i < 10; ++i)
    fs::rename(shared / ("d" + std::to_string(i)), away / std::to_string(i));
  ASSERT_TRUE(wait_until([&] { return state.protected_polled.copy().empty(); }, 30s));
  // Two changes later, one each handed over after the other, all that came before was counted.
  for (const char* marker : {"m1.txt", "m2.txt"}) {
    const int before = attributions.load();
    korvanel::testing::write_text(shared / marker, "marker");
    ASSERT_TRUE(wait_until([&] { return attributions.load() > before; }, 30s));
  }
  EXPECT_TRUE(app->events_named("ransomware-suspected").empty())
      << app->events_named("ransomware-suspected")[0].payload.dump();
}

}  // namespace
}  // namespace korvanel::realtime::ransomware
