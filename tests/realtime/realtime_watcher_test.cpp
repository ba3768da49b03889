// The real-time watcher's handling, against real files, an injected clock and a fake scan whose
// verdict is written in the file ("threat:<severity>").
#include "realtime/realtime_watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "paths.h"
#include "platform/file_watcher.h"
#include "platform/watch_limit.h"
#include "quarantine/quarantine_store.h"
#include "records/alerts.h"
#include "records/exclusions.h"
#include "records/history.h"
#include "scan_in_flight.h"
#include "scanner/scan_fixtures.h"
#include "support/test_support.h"
#include "util/text.h"
#include "written_verdict.h"

namespace korvanel::realtime {
namespace {

using namespace std::chrono_literals;
using korvanel::testing::TempDir;
using korvanel::testing::write_text;
namespace fs = std::filesystem;
using platform::WatchEvent;
using platform::WatchEventKind;

WatchEvent changed(const fs::path& path, WatchEventKind kind = WatchEventKind::Modified) {
  return WatchEvent{kind, {path}};
}

class RealtimeWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    korvanel::testing::ensure_stores();
    SCAN_IN_FLIGHT = false;
    settings.auto_quarantine_policy = AutoQuarantinePolicy::BySeverity;
    fs::create_directories(root);
  }

  WatcherDeps deps() {
    WatcherDeps d;
    d.app = app;
    d.state = &state;
    d.now = [this] { return now; };
    d.load_settings = [this] { return settings; };
    d.scan = [this](const fs::path& path) {
      {
        std::lock_guard lock(mutex);
        scanned.push_back(path.native());
      }
      scanner::ScanResult result;
      result.path = text::path_text(path);
      result.files_scanned = 1;
      result.duration_ms = 7;
      const std::string content = korvanel::testing::read_text(path);
      if (content.starts_with("hits:")) {
        // One hit per severity listed, as the layers of one file give them: "hits:High,Critical".
        std::string list = content.substr(5, content.find('\n') - 5);
        for (int layer = 1; !list.empty(); ++layer) {
          const std::size_t comma = list.find(',');
          scanner::ThreatHit hit;
          hit.path = result.path;
          hit.signature_name = "Layer" + std::to_string(layer);
          hit.severity = list.substr(0, comma);
          hit.hash = korvanel::testing::sha256_hex(content);
          hit.match_type = "heuristic";
          hit.description = "layer " + std::to_string(layer);
          result.threats.push_back(hit);
          list = comma == std::string::npos ? "" : list.substr(comma + 1);
        }
      }
      if (auto hit = korvanel::testing::written_threat(result.path, content)) {
        result.threats.push_back(*hit);
      }
      // A file the layers could not finish, as a YARA scan past its time bound leaves it.
      if (content == "unfinished") result.files_unreadable = 1;
      return result;
    };
    d.quarantine = [this](const fs::path& path, const scanner::ThreatHit&) {
      if (quarantine_error) throw Error(*quarantine_error);
      quarantined.push_back(path.native());
    };
    d.was_restored = [this](std::string_view path, std::string_view hash) {
      return restored.count({std::string(path), std::string(hash)}) != 0;
    };
    d.log = [this](std::string_view line) { logs.emplace_back(line); };
    return d;
  }

  std::vector<std::string> alert_actions(const fs::path& path) {
    std::vector<std::string> actions;
    for (const auto& alert : alerts::get_alerts(200, 0, false)) {
      if (alert["message"].get<std::string>().starts_with(path.native() + " (")) {
        actions.push_back(alert["auto_action_taken"].get<std::string>());
      }
    }
    return actions;
  }

  std::size_t events_named(std::string_view name) { return app->events_named(name).size(); }

  TempDir dir;
  fs::path root = dir / "watched";
  std::shared_ptr<HeadlessAppHandle> app = std::make_shared<HeadlessAppHandle>(dir / "data");
  RealtimeState state;
  SteadyTime now{std::chrono::hours(1000)};
  Settings settings;
  std::mutex mutex;
  std::vector<std::string> scanned;  // guarded by mutex
  std::vector<std::string> quarantined;
  std::optional<std::string> quarantine_error;
  std::set<std::pair<std::string, std::string>> restored;
  std::vector<std::string> logs;
};

TEST(RealtimePolicy, TheActionTable) {
  using P = AutoQuarantinePolicy;
  const struct {
    P policy;
    const char* severity;
    HitAction action;
  } cases[] = {
      {P::Off, "Critical", HitAction::LogOnly},
      {P::HighCritical, "Critical", HitAction::Quarantine},
      {P::HighCritical, "HIGH", HitAction::Quarantine},
      {P::HighCritical, "Medium", HitAction::LogOnly},
      {P::BySeverity, "Critical", HitAction::Quarantine},
      {P::BySeverity, "High", HitAction::Prompt},
      {P::BySeverity, "Medium", HitAction::LogOnly},
      {P::Aggressive, "Suspicious", HitAction::Quarantine},
      {P::Aggressive, "Medium", HitAction::Quarantine},
      {P::Aggressive, "Test", HitAction::LogOnly},
      {P::Aggressive, "Low", HitAction::LogOnly},
      {P::Aggressive, "high ", HitAction::LogOnly},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(action_for(c.policy, c.severity), c.action)
        << policy_text(c.policy) << " " << c.severity;
  }
}

TEST_F(RealtimeWatcherTest, APromptedHitIsAnnouncedTwiceRecordedAndNotMoved) {
  const fs::path file = root / "high.bin";
  write_text(file, "threat:High");
  RealtimeWatcher watcher(deps(), {root.native()});
  watcher.handle_event(changed(file));

  EXPECT_TRUE(quarantined.empty());
  ASSERT_EQ(events_named("realtime-threat"), 1u);
  ASSERT_EQ(events_named("quarantine-prompt"), 1u);
  const Json payload = app->events_named("realtime-threat")[0].payload;
  EXPECT_EQ(payload.dump(),
            Json({{"hit", scanner::to_json(scanner::ThreatHit{
                              file.native(), "Test.Sig", "High",
                              korvanel::testing::sha256_hex("threat:High"), "hash", "test"})},
                  {"auto_quarantined", false},
                  {"watched_folder", root.native()}})
                .dump());
  EXPECT_EQ(alert_actions(file), std::vector<std::string>{"prompted"});
  EXPECT_EQ(state.threats_blocked, 1u);
  ASSERT_EQ(app->notifications().size(), 1u);
  EXPECT_EQ(app->notifications()[0].title, "Threat detected: Test.Sig");
  EXPECT_EQ(app->notifications()[0].body, file.native() + " (High)");
}

TEST_F(RealtimeWatcherTest, QuarantineOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::string> error;
    bool restored;
    bool moved;
    const char* action;
    std::size_t prompts;
  };
  const Case cases[] = {
      {"moved", std::nullopt, false, true, "quarantined", 0},
      {"failed", std::string("disk full"), false, false, "prompted", 1},
      {"restored", std::nullopt, true, false, "prompted", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root / (std::string(c.name) + ".bin");
    const std::string content = std::string("threat:Critical\n") + c.name;
    write_text(file, content);
    quarantine_error = c.error;
    if (c.restored) restored.insert({file.native(), korvanel::testing::sha256_hex(content)});
    quarantined.clear();
    const std::size_t prompts_before = events_named("quarantine-prompt");
    app->notifications();
    RealtimeWatcher watcher(deps(), {root.native()});
    watcher.handle_event(changed(file));

    EXPECT_EQ(!quarantined.empty(), c.moved);
    EXPECT_EQ(alert_actions(file), std::vector<std::string>{c.action});
    EXPECT_EQ(events_named("quarantine-prompt") - prompts_before, c.prompts);
    const auto last = app->events_named("realtime-threat").back().payload;
    EXPECT_EQ(last["auto_quarantined"], c.moved);
    EXPECT_EQ(app->notifications().back().body,
              file.native() + " (Critical)" + (c.moved ? " \u2014 quarantined" : ""));
  }
  EXPECT_EQ(logs, std::vector<std::string>{"realtime: auto-quarantine of " +
                                           (root / "failed.bin").native() + " failed: disk full"});
}

// A file with several hits is one detection, handled by its strongest hit: the policy acts on it,
// and the event, the alert and the history row name it, whatever layer found it first.
// A file whose scan did not finish found nothing in what was read: said in the log, no threat
// and no silence, and a finished clean file says nothing.
TEST_F(RealtimeWatcherTest, AFileNotScannedWholeIsLoggedAndNotTakenForClean) {
  write_text(root / "long.txt", "unfinished");
  write_text(root / "clean.txt", "nothing");
  RealtimeWatcher watcher(deps(), {root.native()});
  watcher.handle_event(changed(root / "clean.txt"));
  EXPECT_TRUE(logs.empty()) << logs.front();
  watcher.handle_event(changed(root / "long.txt"));
  EXPECT_EQ(logs, std::vector<std::string>{"realtime: " + (root / "long.txt").string() +
                                           " could not be scanned whole; it is not taken for "
                                           "clean"});
  EXPECT_EQ(events_named("realtime-threat"), 0u);
}

TEST_F(RealtimeWatcherTest, AFileWithSeveralHitsIsHandledByItsStrongest) {
  const struct {
    const char* hits;
    const char* named;  // the hit the detection is handled by
    const char* action;
    std::size_t prompts;
  } cases[] = {
      {"hits:High,Critical", "Layer2", "quarantined", 0},
      {"hits:Suspicious,High,Test", "Layer2", "prompted", 1},
      {"hits:Critical,Critical", "Layer1", "quarantined", 0},
      {"hits:Test,suspicious,HIGH", "Layer3", "prompted", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hits);
    const fs::path file = root / ("several" + std::to_string(++n) + ".exe");
    write_text(file, c.hits);
    quarantined.clear();
    const std::size_t events_before = events_named("realtime-threat");
    const std::size_t prompts_before = events_named("quarantine-prompt");
    const std::uint64_t blocked_before = state.threats_blocked;
    RealtimeWatcher watcher(deps(), {root.native()});
    watcher.handle_event(changed(file));

    EXPECT_EQ(quarantined.size(), std::string(c.action) == "quarantined" ? 1u : 0u);
    ASSERT_EQ(events_named("realtime-threat"), events_before + 1);
    EXPECT_EQ(events_named("quarantine-prompt"), prompts_before + c.prompts);
    EXPECT_EQ(state.threats_blocked, blocked_before + 1);
    EXPECT_EQ(app->events_named("realtime-threat").back().payload["hit"]["signature_name"],
              c.named);
    EXPECT_EQ(alert_actions(file), std::vector<std::string>{c.action});
    for (const auto& alert : alerts::get_alerts(200, 0, false)) {
      if (alert["message"].get<std::string>().starts_with(file.native() + " (")) {
        EXPECT_EQ(alert["title"], std::string("Real-time threat: ") + c.named);
      }
    }
    std::vector<std::string> rows;
    for (const auto& row : history::get_scan_history(200)) {
      const std::string threats = row["threats_json"].get<std::string>();
      if (threats.find(file.native()) != std::string::npos) rows.push_back(threats);
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].find(std::string("\"") + c.named + "\""), std::string::npos) << rows[0];
  }
}

// Settings that cannot be read at a detection: the user's last ones read decide, not defaults
// that would move a file the user chose only to be told about.
TEST_F(RealtimeWatcherTest, ADetectionWhileSettingsCannotBeReadFollowsTheLastOnesRead) {
  settings.auto_quarantine_policy = AutoQuarantinePolicy::Off;
  bool readable = true;
  WatcherDeps d = deps();
  d.load_settings = [&] {
    if (!readable) throw Error("Too many open files (os error 24)");
    return settings;
  };
  RealtimeWatcher watcher(d, {root.native()});
  watcher.remember_settings(settings);
  readable = false;
  const fs::path file = root / "critical.bin";
  write_text(file, "threat:Critical");
  watcher.handle_event(changed(file));

  EXPECT_TRUE(quarantined.empty());
  EXPECT_EQ(events_named("realtime-threat"), 1u);
  EXPECT_EQ(logs, std::vector<std::string>{"realtime: settings could not be read, the last ones "
                                           "read apply: Too many open files (os error 24)"});
}

TEST_F(RealtimeWatcherTest, DuplicatesAreSuppressedByPathAndHashForFiveSeconds) {
  write_text(root / "a.bin", "threat:Medium");
  write_text(root / "copy.bin", "threat:Medium");
  RealtimeWatcher watcher(deps(), {root.native()});
  watcher.handle_event(changed(root / "a.bin"));
  watcher.handle_event(changed(root / "a.bin"));
  EXPECT_EQ(state.threats_blocked, 1u);
  watcher.handle_event(changed(root / "copy.bin"));
  EXPECT_EQ(state.threats_blocked, 2u) << "a second copy elsewhere is its own detection";
  now += 4999ms;
  watcher.handle_event(changed(root / "a.bin"));
  EXPECT_EQ(state.threats_blocked, 2u);
  now += 1ms;
  watcher.handle_event(changed(root / "a.bin"));
  EXPECT_EQ(state.threats_blocked, 3u);
  EXPECT_EQ(alert_actions(root / "a.bin").size(), 2u);
}

TEST_F(RealtimeWatcherTest, TheBurstThrottleScansTheDroppedPathsTogetherWithoutWaiting) {
  RealtimeWatcher watcher(deps(), {root.native()});
  for (int i = 0; i < 60; ++i) {
    const fs::path file = root / ("f" + std::to_string(i));
    write_text(file, i == 55 ? "threat:High" : "clean");
    watcher.handle_event(changed(file));
  }
  watcher.handle_event(changed(root / "f55"));  // the same path again is kept once
  watcher.handle_event(changed(root / "f1", WatchEventKind::Removed));
  EXPECT_EQ(state.events_processed, 62u);
  EXPECT_EQ(scanned.size(), 50u);
  EXPECT_EQ(logs, std::vector<std::string>{"realtime: burst throttle engaged (51 events in 0ms)"});
  EXPECT_EQ(watcher.deferred_count(), 10u);

  // Scanned while the window is still open: a burst is not left waiting for its end.
  EXPECT_TRUE(watcher.flush_deferred());
  std::set<std::string> all(scanned.begin(), scanned.end());
  EXPECT_EQ(scanned.size(), 60u);
  EXPECT_EQ(all.size(), 60u);
  EXPECT_EQ(events_named("realtime-threat"), 1u);
  EXPECT_FALSE(watcher.flush_deferred()) << "nothing is left";

  // Still in the window: deferred again. The first event after it opens a new one, count 1.
  watcher.handle_event(changed(root / "f2"));
  EXPECT_EQ(scanned.size(), 60u);
  EXPECT_TRUE(watcher.has_deferred());
  now += 2001ms;
  watcher.handle_event(changed(root / "f0"));
  EXPECT_EQ(scanned.size(), 62u) << "the path left from the window, then the new one";
  EXPECT_FALSE(watcher.has_deferred());
  watcher.handle_event(changed(root / "f3"));
  EXPECT_EQ(scanned.size(), 63u) << "scanned at once in the new window";
}

TEST_F(RealtimeWatcherTest, ABurstIsScannedByTheRealPipelineAsOneScan) {
  WatcherDeps d = deps();
  d.scan = nullptr;
  d.is_own_file = [](std::string_view path) { return path.ends_with("own.tmp"); };
  RealtimeWatcher watcher(d, {root.native()});
  for (int i = 0; i < 50; ++i) {
    const fs::path file = root / ("clean" + std::to_string(i));
    write_text(file, "clean " + std::to_string(i));
    watcher.handle_event(changed(file));
  }
  // Past the limit: deferred, then scanned together. Only the EICAR copy may be reported: the
  // program's own file and the file over the size bound (which a rule would flag) are left alone.
  write_text(root / "eicar.com", korvanel::testing::eicar_bytes());
  write_text(root / "own.tmp", korvanel::testing::eicar_bytes());
  korvanel::testing::write_sparse(root / "over-limit.ps1", kMaxRealtimeFileSize + 1,
                                  "powershell -enc SQBFAFgA");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  for (const char* name : {"eicar.com", "own.tmp", "over-limit.ps1", "pipe", "missing"}) {
    watcher.handle_event(changed(root / name));
  }
  ASSERT_EQ(watcher.deferred_count(), 5u);
  EXPECT_EQ(events_named("realtime-threat"), 0u);
  EXPECT_TRUE(watcher.flush_deferred());
  const auto threats = app->events_named("realtime-threat");
  ASSERT_EQ(threats.size(), 1u);
  EXPECT_EQ(threats[0].payload["hit"]["path"], text::path_text(root / "eicar.com"));
}

// A folder on the file's path swapped for a link after the event, before its scan: the watcher
// reads nothing through the link, says so, and scans the folder holding the link again, where
// the file that was moved away is found.
TEST_F(RealtimeWatcherTest, AFolderSwappedForALinkIsNotReadThroughAndItsFolderIsScannedAgain) {
  WatcherDeps d = deps();
  d.scan = nullptr;  // the real pipeline, which finds the EICAR file
  const fs::path team = fs::canonical(root);
  const fs::path documents = dir / "Documents";
  write_text(team / "s1/sample.com", korvanel::testing::eicar_bytes());
  write_text(documents / "sample.com", "the user's own clean file");
  RealtimeWatcher watcher(d, {team.native()});
  const WatchEvent queued = changed(team / "s1/sample.com");
  fs::rename(team / "s1", team / "s1.old");
  fs::create_directory_symlink(documents, team / "s1");
  watcher.handle_event(queued);

  const std::string line =
      "realtime: " + (team / "s1/sample.com").native() +
      " no longer leads to a file of the watched folder: " + (team / "s1").native() +
      " on its way is a symbolic link, which is not followed; scanning " + team.native() + " again";
  EXPECT_NE(std::find(logs.begin(), logs.end(), line), logs.end())
      << (logs.empty() ? "(no log line)" : logs.back());
  const auto threats = app->events_named("realtime-threat");
  ASSERT_EQ(threats.size(), 1u);
  EXPECT_EQ(threats[0].payload["hit"]["path"], (team / "s1.old/sample.com").native());

  // A file itself swapped for a link is not followed either, and needs no second look: its own
  // move was reported under its new name.
  logs.clear();
  fs::rename(team / "s1.old/sample.com", team / "s1.old/moved.com");
  fs::create_symlink(documents / "sample.com", team / "s1.old/sample.com");
  watcher.handle_event(changed(team / "s1.old/sample.com"));
  EXPECT_TRUE(logs.empty()) << logs.front();
  EXPECT_EQ(app->events_named("realtime-threat").size(), 1u);

  // The watched folder itself swapped for a link: nothing outside it is scanned again.
  const fs::path moved_team = dir / "team-moved";
  fs::rename(team, moved_team);
  fs::create_directory_symlink(moved_team, team);
  watcher.handle_event(changed(team / "s1.old/moved.com"));
  EXPECT_EQ(logs, std::vector<std::string>{
                      "realtime: " + (team / "s1.old/moved.com").native() +
                      " no longer leads to a file of the watched folder: " + team.native() +
                      " on its way is a symbolic link, which is not "
                      "followed; the file was not scanned"});
  EXPECT_EQ(app->events_named("realtime-threat").size(), 1u);
}

// One watched folder's flood does not hold another's file back: the next scan takes a path from
// each folder in turn.
TEST_F(RealtimeWatcherTest, AFloodInOneFolderDoesNotHoldAnothersFileBack) {
  const fs::path shared = root / "shared";
  const fs::path own = dir / "Downloads";
  for (int i = 0; i < 3000; ++i) write_text(shared / ("f" + std::to_string(i)), "clean");
  write_text(own / "threat.bin", "threat:High");
  RealtimeWatcher watcher(deps(), {shared.native(), own.native()});
  for (int i = 0; i < 3000; ++i) watcher.queue_event(changed(shared / ("f" + std::to_string(i))));
  watcher.queue_event(changed(own / "threat.bin"));
  EXPECT_TRUE(scanned.empty()) << "queued, not scanned yet";

  ASSERT_TRUE(watcher.scan_next());
  EXPECT_EQ(events_named("realtime-threat"), 1u);
  EXPECT_LT(scanned.size(), 3000u) << "one batch, not the whole flood";
  EXPECT_TRUE(watcher.flush_deferred());
  EXPECT_EQ(scanned.size(), 3001u);
}

// What a restore brought back is known by path and hash together: a later, different threat at
// the same path is a new one. Both lists keep their newest entries within their bound.
TEST(RestoredFiles, MatchPathAndHashTogetherAndKeepTheNewestWithinTheBound) {
  RestoredFiles files;
  files.add("/w/a.sh", "h1");
  files.add_own_file("/w/.a.sh.restore");
  EXPECT_TRUE(files.contains("/w/a.sh", "h1"));
  EXPECT_FALSE(files.contains("/w/a.sh", "h2")) << "another threat at the restored path";
  EXPECT_FALSE(files.contains("/w/b.sh", "h1"));
  EXPECT_TRUE(files.is_own_file("/w/.a.sh.restore"));
  EXPECT_FALSE(files.is_own_file("/w/a.sh"));

  for (std::size_t i = 0; i < RestoredFiles::kLimit; ++i) {
    files.add("/w/f" + std::to_string(i), "h");
    files.add_own_file("/w/t" + std::to_string(i));
  }
  EXPECT_FALSE(files.contains("/w/a.sh", "h1")) << "the oldest pair made room";
  EXPECT_FALSE(files.is_own_file("/w/.a.sh.restore")) << "the oldest file made room";
  const std::string last = std::to_string(RestoredFiles::kLimit - 1);
  for (const std::string& i : {std::string("0"), last}) {
    EXPECT_TRUE(files.contains("/w/f" + i, "h")) << i;
    EXPECT_TRUE(files.is_own_file("/w/t" + i)) << i;
  }
}

// The file a restore writes before moving it into place holds the threat too; acting on it would
// take the restore back before it lands.
TEST_F(RealtimeWatcherTest, ARestoresOwnTemporaryFileIsLeftAlone) {
  settings.auto_quarantine_policy = AutoQuarantinePolicy::Aggressive;
  RestoredFiles registry;
  WatcherDeps d = deps();
  d.is_own_file = [&registry](std::string_view path) { return registry.is_own_file(path); };
  RealtimeWatcher watcher(d, {root.native()});
  const fs::path own = root / ".a.sh.korvanel-restore";
  const fs::path other = root / "b.sh";
  write_text(own, "threat:Critical\nown");
  write_text(other, "threat:Critical\nother");
  registry.add_own_file(own.native());
  for (const auto kind : {WatchEventKind::Created, WatchEventKind::Modified}) {
    watcher.handle_event(changed(own, kind));
  }
  watcher.handle_event(changed(other));
  EXPECT_EQ(scanned, std::vector<std::string>{other.native()});
  EXPECT_EQ(quarantined, std::vector<std::string>{other.native()});
}

TEST_F(RealtimeWatcherTest, WhatIsNotAPlainFileWithinTheSizeBoundIsSkipped) {
  korvanel::testing::write_sparse(root / "at-limit", kMaxRealtimeFileSize, "clean");
  korvanel::testing::write_sparse(root / "over-limit", kMaxRealtimeFileSize + 1, "threat:High");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  fs::create_directories(root / "folder");
  fs::create_symlink(root / "at-limit", root / "link");
  RealtimeWatcher watcher(deps(), {root.native()});
  for (const char* name : {"at-limit", "over-limit", "pipe", "folder", "missing", "link"}) {
    watcher.handle_event(changed(root / name));
  }
  // A link is not followed: what it names is watched where it lies, or is not ours to read.
  EXPECT_EQ(scanned, std::vector<std::string>{(root / "at-limit").native()});
}

TEST_F(RealtimeWatcherTest, OnlyCreatedAndModifiedItemsAreScanned) {
  write_text(root / "a", "clean");
  RealtimeWatcher watcher(deps(), {root.native()});
  watcher.handle_event(changed(root / "a", WatchEventKind::Removed));
  watcher.handle_event(changed(root / "a", WatchEventKind::Other));
  watcher.handle_event(changed(root / "a", WatchEventKind::Created));
  EXPECT_EQ(state.events_processed, 3u);
  EXPECT_EQ(scanned.size(), 1u);
}

TEST_F(RealtimeWatcherTest, TheWatchedFolderIsTheLongestPrefix) {
  write_text(dir / "Data/inner/x.bin", "threat:Test");
  write_text(dir / "Database/y.bin", "threat:Test");
  write_text(dir / "other/z.bin", "threat:Test");
  RealtimeWatcher watcher(deps(), {(dir / "data").native() + "-no", (dir / "Data").native(),
                                   (dir / "DATA/inner").native(), ""});
  const std::pair<fs::path, fs::path> cases[] = {
      {dir / "Data/inner/x.bin", dir / "DATA/inner"},
      {dir / "Database/y.bin", dir / "Data"},  // a prefix of the name, as compared byte for byte
      {dir / "other/z.bin", dir / "other"},    // no watched folder: the parent
  };
  for (const auto& [file, folder] : cases) {
    watcher.handle_event(changed(file));
    EXPECT_EQ(app->events_named("realtime-threat").back().payload["watched_folder"],
              folder.native());
  }
}

// A folder watched through a link has its events named by its real path: a detection still names
// the folder as configured, and exclusions written through the link still hold, for a file
// scanned at once and for one a burst left over.
TEST_F(RealtimeWatcherTest, AFolderWatchedThroughALinkKeepsItsConfiguredNameAndExclusions) {
  struct NoExclusionsAfter {
    ~NoExclusionsAfter() { EXCLUSIONS_CACHE.replace({}); }
  } reset;
  const fs::path link = dir / "linked";
  fs::create_directory_symlink(root, link);
  const fs::path real = fs::canonical(root);
  std::vector<std::string> together;
  WatcherDeps d = deps();
  d.scan_together = [&](std::span<const fs::path> paths) {
    std::vector<scanner::ScanResult> results;
    for (const fs::path& path : paths) {
      together.push_back(path.native());
      results.push_back(d.scan(path));
    }
    return results;
  };
  RealtimeWatcher watcher(d, std::vector<platform::ResolvedRoot>{platform::resolve_root(link)});
  EXCLUSIONS_CACHE.replace({{(link / "excluded.bin").native()}, {}, {}});
  for (const char* name : {"excluded.bin", "kept.bin", "later.bin"}) {
    write_text(real / name, "threat:Test");
  }

  watcher.handle_event(changed(real / "excluded.bin"));
  EXPECT_TRUE(scanned.empty());
  watcher.handle_event(changed(real / "kept.bin"));
  EXPECT_EQ(scanned, std::vector<std::string>{(real / "kept.bin").native()});
  const auto threats = app->events_named("realtime-threat");
  ASSERT_EQ(threats.size(), 1u);
  EXPECT_EQ(threats[0].payload["watched_folder"], link.native());
  EXPECT_EQ(threats[0].payload["hit"]["path"], (real / "kept.bin").native());

  for (std::uint32_t i = 0; i < kBurstLimit; ++i) {
    watcher.handle_event(changed(real / "kept.bin", WatchEventKind::Removed));
  }
  watcher.handle_event(changed(real / "excluded.bin"));
  watcher.handle_event(changed(real / "later.bin"));
  EXPECT_EQ(watcher.deferred_count(), 2u);
  watcher.flush_deferred();
  EXPECT_EQ(together, std::vector<std::string>{(real / "later.bin").native()});
}

// Exclusions that start-up could not read are read before a changed file is tested against
// them: the user's excluded file is not scanned (nor reported, nor quarantined).
TEST_F(RealtimeWatcherTest, ExclusionsStartUpCouldNotReadAreReadBeforeAFileIsScanned) {
  struct NoExclusionsAfter {
    ~NoExclusionsAfter() { EXCLUSIONS_CACHE.replace({}); }
  } reset;
  const fs::path real = fs::canonical(root);
  WatcherDeps d = deps();
  exclusions::save_exclusions(*d.app, {{(real / "excluded.bin").native()}, {}, {}});
  EXCLUSIONS_CACHE.forget();
  RealtimeWatcher watcher(d, {real.native()});
  write_text(real / "excluded.bin", "threat:Test");
  write_text(real / "kept.bin", "threat:Test");
  watcher.handle_event(changed(real / "excluded.bin"));
  watcher.handle_event(changed(real / "kept.bin"));
  EXPECT_EQ(scanned, std::vector<std::string>{(real / "kept.bin").native()});
  EXPECT_TRUE(EXCLUSIONS_CACHE.loaded());
}

// Also when the data folder is named through a link: events name it by its real path.
TEST_F(RealtimeWatcherTest, TheProgramsOwnFolderIsIgnored) {
  write_text(dir / "data/scan_cache.db-wal", "threat:High");
  fs::create_directory_symlink(dir.path(), dir / "linked");
  for (const fs::path& data : {dir / "data", dir / "linked/data"}) {
    SCOPED_TRACE(data.native());
    WatcherDeps d = deps();
    d.app = std::make_shared<HeadlessAppHandle>(data);
    RealtimeWatcher watcher(d, {dir.path().native()});
    watcher.handle_event(changed(fs::canonical(dir / "data/scan_cache.db-wal")));
    EXPECT_TRUE(scanned.empty());
  }
}

TEST_F(RealtimeWatcherTest, ANameThatIsNotUtf8ReachesItsFile) {
  const fs::path file = root / std::string("bad\xff name.bin");
  write_text(file, "threat:High");
  RealtimeWatcher watcher(deps(), {root.native()});
  watcher.handle_event(changed(file));
  ASSERT_EQ(scanned, std::vector<std::string>{file.native()});
  EXPECT_EQ(app->events_named("realtime-threat")[0].payload["hit"]["path"], text::path_text(file));
}

TEST_F(RealtimeWatcherTest, ANotificationIsInTheWindowsLanguage) {
  write_text(root / "a", "threat:High");
  RealtimeWatcher watcher(deps(), {root.native()});
  settings.language = "es";
  watcher.handle_event(changed(root / "a"));
  ASSERT_EQ(app->notifications().size(), 1u);
  EXPECT_EQ(app->notifications()[0].title, "Amenaza detectada: Test.Sig");
  EXPECT_EQ(app->notifications()[0].body, (root / "a").native() + " (Alta)");
}

TEST_F(RealtimeWatcherTest, NotificationsFollowTheSettings) {
  write_text(root / "a", "threat:Low");
  write_text(root / "b", "threat:Low\nb");
  write_text(root / "c", "threat:Low\nc");
  RealtimeWatcher watcher(deps(), {root.native()});
  settings.notify_on_threat = false;
  watcher.handle_event(changed(root / "a"));
  settings.notify_on_threat = true;
  settings.suppress_notifications_during_scan = true;
  SCAN_IN_FLIGHT = true;
  watcher.handle_event(changed(root / "b"));
  SCAN_IN_FLIGHT = false;
  watcher.handle_event(changed(root / "c"));
  ASSERT_EQ(app->notifications().size(), 1u);
  EXPECT_EQ(app->notifications()[0].body, (root / "c").native() + " (Low)");
  EXPECT_EQ(events_named("realtime-threat"), 3u);
}

// The whole thread: a real inotify watch, short time-outs.
class RealtimeThreadTest : public RealtimeWatcherTest {
 protected:
  WatcherDeps thread_deps() {
    WatcherDeps d = deps();
    d.now = {};
    d.receive_timeout = 100ms;
    d.idle_sleep = 50ms;
    d.backoff = 50ms;
    d.load_settings = [this] {
      std::lock_guard lock(settings_mutex);
      return settings;
    };
    return d;
  }
  void set_settings(const std::function<void(Settings&)>& change) {
    std::lock_guard lock(settings_mutex);
    change(settings);
  }
  // Protection on, for these folders.
  void turn_on_for(std::vector<std::string> folders) {
    set_settings([&](Settings& s) {
      s.realtime_enabled = true;
      s.realtime_folders = std::move(folders);
    });
  }
  bool was_scanned(const fs::path& path) {
    std::lock_guard lock(mutex);
    return std::find(scanned.begin(), scanned.end(), path.native()) != scanned.end();
  }
  std::mutex settings_mutex;

  // The watcher thread, stopped and joined when this goes, also when an assertion ends the test
  // early; `before_stop` runs first.
  class Running {
   public:
    Running(RealtimeState& state, WatcherDeps d, std::function<void()> before_stop = {})
        : state_(state),
          before_stop_(std::move(before_stop)),
          thread_([d = std::move(d)] { run_watcher(d); }) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
      if (before_stop_) before_stop_();
      state_.stop = true;
      thread_.join();
    }

   private:
    RealtimeState& state_;
    std::function<void()> before_stop_;
    std::thread thread_;
  };

  // Holds the scan of every file named "first" until open() is called, so that events pile up
  // behind a scan in progress.
  class ScanGate {
   public:
    // Makes `d`'s scan wait here for a file named "first".
    void hold_first(WatcherDeps& d) {
      d.scan = [this, scan = d.scan](const fs::path& path) {
        if (path.filename() == "first") {
          std::unique_lock lock(mutex_);
          opened_.wait(lock, [&] { return open_; });
        }
        return scan(path);
      };
    }
    void open() {
      {
        std::lock_guard lock(mutex_);
        open_ = true;
      }
      opened_.notify_all();
    }

   private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;  // guarded by mutex_
  };
};

TEST_F(RealtimeThreadTest, WatchesScansFollowsTheSettingsAndStops) {
  const fs::path later = dir / "later";
  turn_on_for({root.native(), later.native()});
  const WatcherDeps d = thread_deps();
  std::thread thread([&] { run_watcher(d); });
  using korvanel::testing::wait_until;

  ASSERT_TRUE(wait_until([&] { return state.watched_folders.copy().size() == 1; }, 5s));
  EXPECT_TRUE(state.running);
  EXPECT_EQ(state.folders_missing.copy(), std::vector<std::string>{later.native()});
  write_text(root / "sub/new.bin", "threat:High");
  EXPECT_TRUE(wait_until([&] { return events_named("realtime-threat") == 1; }, 5s));

  // A folder that appears later is added beside the others, and what it held when it appeared
  // (here all at once, by a rename) is scanned, as a download into a new folder would be.
  const fs::path staging = dir / "staging";
  write_text(staging / "early.bin", "threat:High");
  fs::rename(staging, later);
  ASSERT_TRUE(wait_until([&] { return state.watched_folders.copy().size() == 2; }, 5s));
  EXPECT_TRUE(state.folders_missing.copy().empty());
  EXPECT_TRUE(wait_until([&] { return events_named("realtime-threat") == 2; }, 5s));
  write_text(later / "x.bin", "clean");
  EXPECT_TRUE(wait_until([&] { return was_scanned(later / "x.bin"); }, 5s));

  // Switched off: the thread idles, watching nothing.
  set_settings([](Settings& s) { s.realtime_enabled = false; });
  EXPECT_TRUE(wait_until([&] { return state.watched_folders.copy().empty(); }, 5s));
  EXPECT_TRUE(state.running);

  const auto asked = std::chrono::steady_clock::now();
  state.stop = true;
  thread.join();
  // It ends once it looks at the flag, not after its longest wait; how soon is the machine's.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 60s);
  EXPECT_FALSE(state.running);
}

// A watched folder that is a link to another disk, with the real quarantine: the status names it
// as configured, what is written there is quarantined by its real path (the quarantine refuses a
// path through a link), and a restore through the link is not taken back.
TEST_F(RealtimeThreadTest, AThreatInAFolderWatchedThroughALinkIsQuarantined) {
  using korvanel::testing::wait_until;
  TempDir disk;
  const fs::path real = fs::canonical(disk.path()) / "Downloads";
  fs::create_directories(real);
  const fs::path link = dir / "Downloads";
  fs::create_directory_symlink(real, link);
  set_settings([&](Settings& s) {
    s.realtime_enabled = true;
    s.realtime_folders = {link.native()};
    s.auto_quarantine_policy = AutoQuarantinePolicy::Aggressive;
  });
  WatcherDeps d = thread_deps();
  std::atomic<int> hours_on{0};  // moves past the window in which a repeated hit is ignored
  d.now = [&] { return std::chrono::steady_clock::now() + std::chrono::hours(hours_on.load()); };
  const WatcherDeps program = default_deps(app);
  d.quarantine = program.quarantine;
  d.was_restored = program.was_restored;
  d.is_own_file = program.is_own_file;
  const Running running(state, d);
  const auto scans_of = [&](const fs::path& path) {
    std::lock_guard lock(mutex);
    return std::count(scanned.begin(), scanned.end(), path.native());
  };

  ASSERT_TRUE(wait_until([&] { return !state.watched_folders.copy().empty(); }, 5s));
  EXPECT_EQ(state.watched_folders.copy(), std::vector<std::string>{link.native()});
  write_text(real / "payload.bin", "threat:High");
  EXPECT_TRUE(wait_until([&] { return events_named("realtime-threat") == 1; }, 5s));
  EXPECT_FALSE(fs::exists(real / "payload.bin"));
  std::vector<quarantine::QuarantineEntry> entries =
      quarantine::QuarantineStore::open(app_data_dir(*app)).list();
  ASSERT_EQ(entries.size(), 1u) << (logs.empty() ? "" : logs.back());
  EXPECT_EQ(entries[0].original_path, (real / "payload.bin").native());
  if (!app->events_named("realtime-threat").empty()) {
    const Json payload = app->events_named("realtime-threat")[0].payload;
    EXPECT_EQ(payload["auto_quarantined"], true);
    EXPECT_EQ(payload["watched_folder"], link.native());
  }

  // Brought back where it was found (a restore never writes through a link): it stays, though
  // the watcher knows the folder by the link's name.
  hours_on = 1;
  quarantine::QuarantineStore::open(app_data_dir(*app)).restore(entries[0].id, std::nullopt, true);
  EXPECT_TRUE(wait_until([&] { return events_named("realtime-threat") == 2; }, 5s));
  EXPECT_GE(scans_of(real / "payload.bin"), 2);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fs::exists(real / "payload.bin"));
  entries = quarantine::QuarantineStore::open(app_data_dir(*app)).list();
  EXPECT_TRUE(std::none_of(entries.begin(), entries.end(),
                           [](const auto& e) { return e.status == "quarantined"; }));
}

// Once protection is off nothing is watched, so no folder is shown as waiting to appear either;
// the same once the thread has stopped.
TEST_F(RealtimeThreadTest, TurnedOffOrStoppedItListsNoFolderAsMissing) {
  using korvanel::testing::wait_until;
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "turned off");
    state.stop = false;
    turn_on_for({root.native(), (dir / "not-yet").native()});
    const WatcherDeps d = thread_deps();
    std::thread thread([&] { run_watcher(d); });
    EXPECT_TRUE(wait_until([&] { return state.folders_missing.copy().size() == 1; }, 5s));
    if (stopped) {
      state.stop = true;
    } else {
      set_settings([](Settings& s) { s.realtime_enabled = false; });
    }
    EXPECT_TRUE(wait_until([&] { return state.watched_folders.copy().empty(); }, 5s));
    EXPECT_TRUE(wait_until([&] { return state.folders_missing.copy().empty(); }, 2s));
    state.stop = true;
    thread.join();
  }
}

// At the watch limit the status lists as watched only the folders that fully are, and the other
// as not watched, logged once; once watches free up it is watched and listed as such.
TEST_F(RealtimeThreadTest, AFolderLeftIncompleteByTheWatchLimitIsShownAsNotWatched) {
  const fs::path a = dir / "a";
  const fs::path b = dir / "b";
  for (const fs::path& folder : {a / "1", a / "2", a / "3", b / "1", b / "2", b / "3"}) {
    fs::create_directories(folder);
  }
  turn_on_for({a.native(), b.native()});
  const auto answer = korvanel::testing::with_watch_limit(5, [&]() -> std::string {
    using korvanel::testing::wait_until;
    std::string failures;
    const auto check = [&](bool ok, std::string_view what) {
      if (!ok) failures += std::string(what) + "\n";
    };
    const WatcherDeps d = thread_deps();
    std::thread thread([&] { run_watcher(d); });
    check(wait_until([&] { return state.folders_not_watched.copy().size() == 1; }, 5s),
          "b is shown as not watched");
    check(state.watched_folders.copy() == std::vector<std::string>{a.native()},
          "only a is shown as watched");
    check(state.folders_not_watched.copy() == std::vector<std::string>{b.native()},
          "b is the folder not watched");

    for (const char* sub : {"1", "2", "3"}) fs::remove_all(a / sub);
    check(wait_until([&] { return state.watched_folders.copy().size() == 2; }, 5s),
          "b is shown as watched once watches free up");
    check(state.folders_not_watched.copy().empty(), "nothing is shown as not watched");
    write_text(b / "3/new.bin", "threat:High");
    check(wait_until([&] { return events_named("realtime-threat") == 1; }, 5s),
          "a threat in b is found");
    state.stop = true;
    thread.join();
    const auto limit_lines = std::count_if(logs.begin(), logs.end(), [](const std::string& line) {
      return line.starts_with("realtime: watcher error: inotify watch limit reached");
    });
    check(limit_lines == 1, "the limit is logged once");
    return failures;
  });
  if (!answer) GTEST_SKIP() << "no user namespace of our own to set a watch limit in";
  EXPECT_EQ(*answer, "");
}

TEST(RealtimeGate, AStartDuringAPendingStopLeavesItRunning) {
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
  int bodies = 0;
  // The body sees the stop, and a start clears the flag while the thread is on its way out.
  run_gated(running, stop, [&] {
    ++bodies;
    if (bodies == 1) {
      stop = true;
      stop = false;  // the start command
      return;
    }
    stop = true;
  });
  EXPECT_EQ(bodies, 2);
  EXPECT_FALSE(running);

  running = true;  // another thread holds the gate
  run_gated(running, stop, [&] { ++bodies; });
  EXPECT_EQ(bodies, 2);
}

// The real store and the real watcher together: what a restore brings back stays, whatever hash
// its entry was stored with and however fast the watcher sees the file.
TEST_F(RealtimeWatcherTest, RestoredFilesAreNotTakenBackByTheRealStore) {
  settings.auto_quarantine_policy = AutoQuarantinePolicy::Aggressive;
  WatcherDeps d = default_deps(app);
  const WatcherDeps fake = deps();
  d.scan = fake.scan;
  d.load_settings = fake.load_settings;
  d.log = fake.log;
  d.now = fake.now;
  RealtimeWatcher watcher(d, {root.native()});
  const auto store_quarantines = [&] {
    return quarantine::QuarantineStore::open(app_data_dir(*app)).list().size();
  };

  // A hit the watcher itself quarantined, and an entry stored with no hash (as the system-scan
  // page sends it): neither is taken back once restored.
  const fs::path auto_taken = root / "auto.sh";
  write_text(auto_taken, "threat:High\nauto");
  watcher.handle_event(changed(auto_taken));
  ASSERT_FALSE(fs::exists(auto_taken));
  const fs::path bare = root / "bare.sh";
  write_text(bare, "threat:High\nbare");
  {
    auto store = quarantine::QuarantineStore::open(app_data_dir(*app));
    store.quarantine_file(bare.native(), "Test.Sig", "High", "");
    for (const auto& entry : store.list()) store.restore(entry.id, std::nullopt, false);
  }
  now += 1h;  // past the window in which a repeated hit is ignored anyway
  watcher.handle_event(changed(auto_taken));
  watcher.handle_event(changed(bare));
  EXPECT_TRUE(fs::exists(auto_taken));
  EXPECT_TRUE(fs::exists(bare));
  EXPECT_EQ(store_quarantines(), 0u);

  // Restores while the watcher runs on the folder's real events.
  constexpr int kFiles = 20;
  {
    auto store = quarantine::QuarantineStore::open(app_data_dir(*app));
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = root / ("r" + std::to_string(i) + ".sh");
      write_text(file, "threat:Critical\n" + std::to_string(i));
      store.quarantine_file(file.native(), "Test.Sig", "Critical", "");
    }
  }
  platform::FileWatcher events;
  events.watch(root);
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    for (;;) {
      const auto item = events.pop(100ms);
      if (item.what == platform::FileWatcher::Received::Event) watcher.handle_event(item.event);
      if (item.what == platform::FileWatcher::Received::Timeout && done) return;
      if (item.what == platform::FileWatcher::Received::Closed) return;
    }
  });
  {
    auto store = quarantine::QuarantineStore::open(app_data_dir(*app));
    for (const auto& entry : store.list()) store.restore(entry.id, std::nullopt, true);
  }
  std::this_thread::sleep_for(300ms);
  done = true;
  consumer.join();
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_TRUE(fs::exists(root / ("r" + std::to_string(i) + ".sh"))) << i;
  }
  EXPECT_EQ(store_quarantines(), 0u);
  for (const auto& line : logs) EXPECT_EQ(line.find("auto-quarantine"), std::string::npos) << line;
}

// Changes a full line could not keep are not dropped: the folder is walked again, fed into its
// line as room opens, and shown as catching up until what the walk found is scanned.
TEST_F(RealtimeWatcherTest, PathsLostToAFullLineAreFoundByWalkingTheFolderAgain) {
  WatcherDeps d = deps();
  d.max_waiting = 3;
  for (int i = 0; i < 12; ++i) write_text(root / ("f" + std::to_string(i)), "clean");
  write_text(root / "sub/threat.bin", "threat:High");
  RealtimeWatcher watcher(d, {root.native()});
  for (int i = 0; i < 12; ++i) watcher.queue_event(changed(root / ("f" + std::to_string(i))));
  watcher.queue_event(changed(root / "sub/threat.bin"));
  EXPECT_EQ(watcher.deferred_count(), 3u);

  ASSERT_TRUE(watcher.scan_next());
  EXPECT_EQ(watcher.catching_up(), std::vector<std::string>{root.native()});
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0],
            "realtime: 10 changed files were not queued: their watched folder already had 3 "
            "waiting; it is walked again so that none goes unscanned");
  EXPECT_TRUE(watcher.flush_deferred());
  EXPECT_EQ(events_named("realtime-threat"), 1u) << "the lost threat is found";
  EXPECT_TRUE(watcher.catching_up().empty());
  EXPECT_FALSE(watcher.has_deferred());
}

// The same when the watch itself lost events (its queue or the system's overflowed): every
// watched folder is walked again.
TEST_F(RealtimeWatcherTest, LostEventsMakeEveryFolderWalkedAgain) {
  const fs::path other = dir / "other";
  write_text(root / "a/threat.bin", "threat:High");
  write_text(other / "threat.bin", "threat:High\nother");
  RealtimeWatcher watcher(deps(), {root.native(), other.native()});
  watcher.catch_up_all();
  EXPECT_EQ(watcher.catching_up(), (std::vector<std::string>{root.native(), other.native()}));
  EXPECT_TRUE(watcher.flush_deferred());
  EXPECT_EQ(events_named("realtime-threat"), 2u);
  EXPECT_TRUE(watcher.catching_up().empty());
}

// The user's own folder's file is scanned in the next batch, alone, however many shared files
// wait; the shared folder's large files are scanned a few at a time, so none holds the user's
// files back for more than a short batch.
TEST_F(RealtimeWatcherTest, TheUsersOwnFilesGoFirstAndLargeSharedFilesGoFewAtATime) {
  const fs::path shared = dir / "shared";
  const fs::path own = dir / "Downloads";
  for (int i = 0; i < 6; ++i) {
    const fs::path big = shared / ("big" + std::to_string(i));
    write_text(big, "clean");
    fs::resize_file(big, 20u << 20);  // sparse: 20 MiB of nothing
  }
  write_text(own / "threat.bin", "threat:High");
  std::vector<std::vector<std::string>> batches;
  WatcherDeps d = deps();
  const auto one = d.scan;
  d.scan_together = [&](std::span<const fs::path> paths) {
    std::vector<std::string> batch;
    std::vector<scanner::ScanResult> results;
    for (const fs::path& path : paths) {
      batch.push_back(path.filename().native());
      results.push_back(one(path));
    }
    batches.push_back(batch);
    return results;
  };
  RealtimeWatcher watcher(d, {{shared.native(), shared.native()}, {own.native(), own.native()}},
                          {own.native()});
  for (int i = 0; i < 6; ++i) watcher.queue_event(changed(shared / ("big" + std::to_string(i))));
  watcher.queue_event(changed(own / "threat.bin"));
  ASSERT_TRUE(watcher.scan_next());
  EXPECT_EQ(events_named("realtime-threat"), 1u);
  EXPECT_TRUE(watcher.flush_deferred());
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{
                         {"big0", "big1"}, {"big2", "big3"}, {"big4", "big5"}}));
  EXPECT_EQ(scanned.front(), (own / "threat.bin").native()) << "scanned first, by itself";
}

// A shared folder takes only its share of the watches: the user's own folder stays fully watched
// (a new sub-folder of it too), and the shared one is listed as not fully watched and walked
// every few seconds instead, which finds a threat in its unwatched part.
TEST_F(RealtimeThreadTest, ASharedFolderTakesItsShareOfWatchesAndIsWalkedForTheRest) {
  const fs::path shared = dir / "shared";
  const fs::path own = dir / "Downloads";
  for (int i = 0; i < 10; ++i) fs::create_directories(shared / ("d" + std::to_string(i)));
  fs::create_directories(own);
  turn_on_for({shared.native(), own.native()});
  WatcherDeps d = thread_deps();
  d.watch_budget.limit = 16;  // two folders: the shared one may take 4
  d.watch_budget.is_own = [&](const std::string& real) { return real == own.native(); };
  d.poll_interval = 100ms;
  const Running running(state, d);
  using korvanel::testing::wait_until;
  ASSERT_TRUE(wait_until([&] { return !state.folders_polled.copy().empty(); }, 5s));
  EXPECT_EQ(state.watched_folders.copy(), std::vector<std::string>{own.native()});
  EXPECT_EQ(state.folders_not_watched.copy(), std::vector<std::string>{shared.native()});
  EXPECT_EQ(state.folders_polled.copy(), std::vector<std::string>{shared.native()});

  write_text(own / "new/sub/threat.bin", "threat:High");
  EXPECT_TRUE(wait_until([&] { return events_named("realtime-threat") == 1; }, 5s));
  // Which sub-folders the share covered depends on the listing order; all of them are walked.
  for (int i = 0; i < 10; ++i) {
    write_text(shared / ("d" + std::to_string(i)) / "t.bin", "threat:High\n" + std::to_string(i));
  }
  EXPECT_TRUE(wait_until([&] { return events_named("realtime-threat") == 11; }, 10s));
}

// A folder added while another keeps the watcher busy is watched, and listed, promptly; what is
// saved there is found.
TEST_F(RealtimeThreadTest, AFolderAddedDuringAFloodIsWatchedAndShownOnlyOnceItIs) {
  const fs::path busy = dir / "busy";
  const fs::path added = dir / "added";
  fs::create_directories(busy);
  fs::create_directories(added);
  turn_on_for({busy.native()});
  WatcherDeps d = thread_deps();
  std::atomic<bool> flooding{true};
  std::atomic<int> written{0};
  const auto scan = d.scan;
  // Each scan of the busy folder writes its next file there: the watcher is never idle.
  d.scan = [&, scan](const fs::path& path) {
    if (flooding && path.parent_path() == busy) {
      write_text(busy / ("f" + std::to_string(++written)), "clean");
    }
    return scan(path);
  };
  const Running running(state, d, [&] { flooding = false; });
  using korvanel::testing::wait_until;
  ASSERT_TRUE(wait_until([&] { return !state.watched_folders.copy().empty(); }, 5s));
  write_text(busy / "f0", "clean");
  ASSERT_TRUE(wait_until([&] { return written.load() > 5; }, 5s));

  set_settings([&](Settings& s) { s.realtime_folders = {busy.native(), added.native()}; });
  ASSERT_TRUE(wait_until([&] { return state.watched_folders.copy().size() == 2; }, 10s));
  write_text(added / "threat.bin", "threat:High");
  EXPECT_TRUE(wait_until([&] { return events_named("realtime-threat") == 1; }, 10s));
  EXPECT_TRUE(flooding.load());
}

// One lost path is as much a loss as many: it is logged, and its folder walked again.
TEST_F(RealtimeWatcherTest, EvenOneLostPathIsLoggedAndCaughtUpOn) {
  WatcherDeps d = deps();
  d.max_waiting = 1;
  write_text(root / "a.bin", "clean");
  write_text(root / "b.bin", "threat:High");
  RealtimeWatcher watcher(d, {root.native()});
  watcher.queue_event(changed(root / "a.bin"));
  watcher.queue_event(changed(root / "b.bin"));
  EXPECT_TRUE(watcher.flush_deferred());
  EXPECT_EQ(logs, std::vector<std::string>{
                      "realtime: 1 changed files were not queued: their watched folder already "
                      "had 1 waiting; it is walked again so that none goes unscanned"});
  EXPECT_EQ(events_named("realtime-threat"), 1u);
}

// A file that a second look at its folder found, and that again meets a link on its way, is
// left (and said so): looking at the folder again and again would never end.
TEST_F(RealtimeWatcherTest, AFileFoundBySecondLookThatMeetsALinkAgainStartsNoOtherLook) {
  const fs::path team = fs::canonical(root);
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  write_text(team / "s1/sample.bin", "clean");
  RealtimeWatcher watcher(deps(), {team.native()});
  fs::rename(team / "s1", team / "s1.old");
  fs::create_directory_symlink(elsewhere, team / "s1");
  watcher.queue_event(changed(team / "s1/sample.bin"));
  ASSERT_TRUE(watcher.scan_next());  // meets s1, lists the team folder again
  ASSERT_EQ(watcher.deferred_count(), 1u) << "s1.old/sample.bin waits for its scan";

  // Swapped again before that scan.
  fs::rename(team / "s1.old", team / "s1.older");
  fs::create_directory_symlink(elsewhere, team / "s1.old");
  logs.clear();
  ASSERT_TRUE(watcher.scan_next());
  EXPECT_EQ(logs,
            std::vector<std::string>{
                "realtime: " + (team / "s1.old/sample.bin").native() +
                " no longer leads to a file of the watched folder: " + (team / "s1.old").native() +
                " on its way is a symbolic link, which is not followed; the file was not "
                "scanned"});
  EXPECT_FALSE(watcher.has_deferred()) << "no other look at the folder";
}

// A real-time detection's history row is marked as real-time protection's, not as a scan
// someone started (which the scan counts and the last scan would take it for).
TEST_F(RealtimeWatcherTest, ADetectionIsStoredWithTheRealtimeOrigin) {
  const fs::path file = root / "origin.bin";
  write_text(file, "threat:High\norigin");
  RealtimeWatcher watcher(deps(), {root.native()});
  watcher.handle_event(changed(file));
  std::vector<std::string> origins;
  for (const auto& row : history::get_scan_history(200)) {
    if (row["threats_json"].get<std::string>().find(file.native()) != std::string::npos) {
      origins.push_back(row["origin"].get<std::string>());
    }
  }
  EXPECT_EQ(origins, std::vector<std::string>{"realtime"});
}

// While what is excluded is not known, nothing is moved unasked: the user is asked instead.
TEST_F(RealtimeWatcherTest, NoAutomaticQuarantineWhileTheExclusionsCannotBeRead) {
  const fs::path file = root / "unknown.bin";
  write_text(file, "threat:Critical\nunknown");
  WatcherDeps d = deps();
  d.quarantine = default_deps(app).quarantine;
  EXCLUSIONS_CACHE.forget();
  write_text(app_data_dir(*app) / "exclusions.json", "{} {}");
  RealtimeWatcher watcher(d, {root.native()});
  watcher.handle_event(changed(file));
  fs::remove(app_data_dir(*app) / "exclusions.json");
  EXCLUSIONS_CACHE.forget();

  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(alert_actions(file), std::vector<std::string>{"prompted"});
  EXPECT_EQ(events_named("quarantine-prompt"), 1u);
  // The watcher also says, once, that the exclusions are not known.
  const std::string refused = "realtime: auto-quarantine of " + file.native() +
                              " failed: the exclusions could not be read: ";
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [&](const std::string& line) { return line.starts_with(refused); }),
            1)
      << fmt::format("{}", fmt::join(logs, "\n"));
}

// Paths a batch left are scanned at once, without waiting for another event or the receive
// timeout, which here is longer than the test waits.
TEST_F(RealtimeThreadTest, PathsLeftAfterABatchAreScannedWithoutWaitingForMore) {
  turn_on_for({root.native()});
  WatcherDeps d = thread_deps();
  d.receive_timeout = 60s;
  ScanGate gate;
  gate.hold_first(d);
  std::thread thread([&] { run_watcher(d); });
  using korvanel::testing::wait_until;
  ASSERT_TRUE(wait_until([&] { return !state.watched_folders.copy().empty(); }, 5s));
  // While the first file's scan waits, three batches' worth of files come.
  write_text(root / "first", "clean");
  const std::size_t files = 1 + 3 * std::max(kScanBatch, 4 * scanner::worker_count());
  for (std::size_t i = 1; i < files; ++i) write_text(root / ("f" + std::to_string(i)), "clean");
  gate.open();
  const bool all = wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return scanned.size() >= files;
      },
      20s);
  state.stop = true;
  write_text(root / "wake", "clean");  // the idle watcher waits for an event
  thread.join();
  EXPECT_TRUE(all);
}

// Events already waiting are read before the next scan: a flood that came first in one folder
// does not hold back a file that came after it in another.
TEST_F(RealtimeThreadTest, EventsWaitingAreReadBeforeTheNextScan) {
  const fs::path shared = dir / "shared";
  const fs::path own = dir / "Downloads";
  fs::create_directories(shared);
  fs::create_directories(own);
  turn_on_for({shared.native(), own.native()});
  WatcherDeps d = thread_deps();
  std::atomic<std::size_t> shared_scans{0};
  std::atomic<std::size_t> shared_scans_at_threat{0};
  const auto scan = d.scan;
  d.scan = [&, scan](const fs::path& path) {
    if (path.parent_path() == shared) ++shared_scans;
    if (path.filename() == "threat.bin") shared_scans_at_threat = shared_scans.load();
    return scan(path);
  };
  ScanGate gate;
  gate.hold_first(d);  // outermost: the held scan is counted once it goes on
  const Running running(state, d);
  using korvanel::testing::wait_until;
  ASSERT_TRUE(wait_until([&] { return state.watched_folders.copy().size() == 2; }, 5s));
  write_text(shared / "first", "clean");  // its scan waits until the flood is in
  constexpr std::size_t kFlood = 2000;
  for (std::size_t i = 0; i < kFlood; ++i) {
    write_text(shared / ("f" + std::to_string(i)), "clean");
  }
  write_text(own / "threat.bin", "threat:High");
  gate.open();
  ASSERT_TRUE(wait_until([&] { return events_named("realtime-threat") == 1; }, 20s));
  EXPECT_LT(shared_scans_at_threat.load(), kFlood / 2);
}

// At the real watch limit, the user's own folder is watched first and whole, though a shared
// folder comes before it in the list; the shared one is the folder left incomplete.
TEST_F(RealtimeThreadTest, AtTheWatchLimitTheUsersOwnFolderIsWatchedFirst) {
  const fs::path shared = dir / "shared";
  const fs::path own = dir / "Downloads";
  for (const char* sub : {"1", "2", "3"}) {
    fs::create_directories(shared / sub);
    fs::create_directories(own / sub);
  }
  turn_on_for({shared.native(), own.native()});
  const auto answer = korvanel::testing::with_watch_limit(6, [&]() -> std::string {
    using korvanel::testing::wait_until;
    WatcherDeps d = thread_deps();
    d.watch_budget.is_own = [&](const std::string& real) { return real == own.native(); };
    std::thread thread([&] { run_watcher(d); });
    std::string failures;
    if (!wait_until([&] { return !state.folders_not_watched.copy().empty(); }, 5s)) {
      failures += "a folder is shown as not fully watched\n";
    }
    if (state.watched_folders.copy() != std::vector<std::string>{own.native()}) {
      failures += "the own folder is the one fully watched\n";
    }
    if (state.folders_not_watched.copy() != std::vector<std::string>{shared.native()}) {
      failures += "the shared folder is the one not fully watched\n";
    }
    state.stop = true;
    thread.join();
    return failures;
  });
  if (!answer) GTEST_SKIP() << "no user namespace of our own to set a watch limit in";
  EXPECT_EQ(*answer, "");
}

// A cycle rebuilt for a new folder list while paths wait walks their folder again: the paths
// that waited in the old cycle are not dropped with it.
TEST_F(RealtimeThreadTest, PathsWaitingWhenTheWatchIsRebuiltAreStillScanned) {
  const fs::path added = dir / "added";
  fs::create_directories(added);
  turn_on_for({root.native()});
  WatcherDeps d = thread_deps();
  d.receive_timeout = 1ms;  // the settings are looked at right after the held scan
  ScanGate gate;
  gate.hold_first(d);
  const Running running(state, d);
  using korvanel::testing::wait_until;
  ASSERT_TRUE(wait_until([&] { return !state.watched_folders.copy().empty(); }, 5s));
  write_text(root / "first", "clean");
  const std::size_t files = 3 * std::max(kScanBatch, 4 * scanner::worker_count());
  for (std::size_t i = 0; i < files; ++i) write_text(root / ("f" + std::to_string(i)), "clean");
  write_text(root / "threat.bin", "threat:High");
  set_settings([&](Settings& s) { s.realtime_folders = {root.native(), added.native()}; });
  gate.open();
  EXPECT_TRUE(wait_until([&] { return events_named("realtime-threat") == 1; }, 10s));
  EXPECT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return std::set<std::string>(scanned.begin(), scanned.end()).size() >= files + 2;
      },
      10s));
}

}  // namespace
}  // namespace korvanel::realtime
