#include "api/scan_jobs.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/filesystems.h"
#include "records/alerts.h"
#include "records/db.h"
#include "records/exclusions.h"
#include "records/history.h"
#include "records/scan_cache.h"
#include "records/settings.h"
#include "scanner/scan_fixtures.h"
#include "scanner/yara_rules.h"
#include "signatures/signature_db.h"
#include "support/test_support.h"
#include "util/error.h"
#include "util/text.h"

namespace korvanel::api {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::eicar_bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_text;

// A monotonic clock that moves only by `step` on each reading, and can run a hook on a reading.
class SteppingClock final : public MonotonicClock {
 public:
  explicit SteppingClock(nanoseconds step) : step_(step.count()) {}
  nanoseconds now() const override {
    const std::int64_t reading = readings_.fetch_add(1);
    if (hook_) hook_(reading);
    return nanoseconds(reading * step_);
  }
  std::function<void(std::int64_t reading)> hook_;

 private:
  std::int64_t step_;
  mutable std::atomic<std::int64_t> readings_{0};
};

class ScanJob : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensure_stores();
    app_ = std::make_shared<HeadlessAppHandle>(dir_ / "appdata");
    env_.clock = &frozen_;
  }

  // Runs a job on this thread with a fresh cancel flag.
  void run(const std::string& kind, bool cancelled = false) {
    auto state = std::make_shared<ScanState>();
    state->cancel = cancelled;
    run_scan_job(*app_, state, 7, kind, env_);
  }

  std::vector<Json> progress() const {
    std::vector<Json> out;
    for (const auto& e : app_->events_named("scan-progress")) out.push_back(e.payload);
    return out;
  }

  scanner::ScanResult result() const {
    const auto done = app_->events_named("scan-complete");
    EXPECT_EQ(done.size(), 1u);
    if (done.empty()) return {};
    return scanner::read_scan_result(json::parse(json::dump_compact(done.back().payload)));
  }

  // The latest row of that root.
  std::optional<history::ScanRecord> history_row(const std::string& root_path) const {
    std::optional<history::ScanRecord> latest;
    for (const auto& row : history::HistoryStore(db::HISTORY_DB.get()).scan_history(1000)) {
      if (row.root_path == root_path && (!latest || row.id > latest->id)) latest = row;
    }
    return latest;
  }

  std::vector<alerts::Alert> alerts_for(const std::string& root_path) const {
    std::vector<alerts::Alert> out;
    for (const auto& alert : alerts::AlertStore(db::ALERTS_DB.get()).list(500, 0, false)) {
      const Json meta = Json::parse(alert.metadata_json.value_or("{}"));
      if (meta.value("scan_path", "") == root_path) out.push_back(alert);
    }
    return out;
  }

  TempDir dir_;
  std::shared_ptr<HeadlessAppHandle> app_;
  SteppingClock frozen_{nanoseconds(0)};
  ScanJobEnv env_;
};

TEST_F(ScanJob, FolderWithEicarSendsProgressRecordsAlertsAndCompletes) {
  const fs::path root = dir_ / "tree";
  write_text(root / "a.txt", "alpha");
  write_text(root / "sub/eicar.com", eicar_bytes());
  write_text(root / "sub/b.txt", "beta");
  const std::string root_text = root.string();
  run(root_text);

  // With a clock that never moves, only the first and the last progress events go out.
  const std::vector<Json> events = progress();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::dump_compact(events[0]),
            R"({"scan_id":7,"files_scanned":0,"total_files":3,"current_path":"",)"
            R"("threats_so_far":0,"elapsed_ms":0,"bytes_scanned":0,"total_bytes":77})");
  EXPECT_EQ(json::dump_compact(events[1]),
            R"({"scan_id":7,"files_scanned":3,"total_files":3,"current_path":"",)"
            R"("threats_so_far":1,"elapsed_ms":0,"bytes_scanned":77,"total_bytes":77})");

  const scanner::ScanResult done = result();
  EXPECT_EQ(done.path, root_text);
  EXPECT_EQ(done.files_scanned, 3u);
  const std::string eicar_path = (root / "sub/eicar.com").string();
  EXPECT_THAT(done.threats,
              ElementsAre(scanner::ThreatHit{eicar_path, "EICAR-Test-File", "Test",
                                             std::string(signatures::kEicarSha256), "hash",
                                             "Known malware family 'EICAR' (SHA-256 match)"}));

  // Events in order: progress, progress, the alert, then the result.
  std::vector<std::string> names;
  for (const auto& e : app_->events()) names.push_back(e.name);
  EXPECT_THAT(names, ElementsAre("scan-progress", "scan-progress", "new-alert", "scan-complete"));
  const Json completed = app_->events_named("scan-complete").back().payload;
  std::vector<std::string> keys;
  for (const auto& [key, value] : completed.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("path", "threats", "files_scanned", "duration_ms", "cancelled",
                                "files_unreadable", "files_left_out", "scan_id"));
  EXPECT_EQ(completed["cancelled"], false);
  EXPECT_EQ(completed["scan_id"], 7);

  const auto row = history_row(root_text);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->files_scanned, 3);
  EXPECT_EQ(row->threats_found, 1);

  const auto stored = alerts_for(root_text);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].kind, "scan_complete");
  EXPECT_EQ(stored[0].severity, "Test");
  EXPECT_EQ(stored[0].title, "Scan complete \u2014 1 threat found");
  EXPECT_EQ(stored[0].message,
            "Scanned 3 files in 0ms. EICAR-Test-File (Test) \u2014 " + eicar_path);
  EXPECT_EQ(stored[0].auto_action_taken, std::nullopt);
}

// A scan job leaves out what the user excluded, as the per-file pipeline does: a file excluded by
// its path (also as named under the root the user gave, through its link), by its extension, a
// folder's whole tree (an entry written into the file by hand), and a file whose digest is
// excluded.
TEST_F(ScanJob, WhatTheUserExcludedIsNeitherListedNorReported) {
  const std::string other = "a threat of another list";
  const std::string vouched = "a file the user vouched for";
  env_.signature_db = [&] {
    return testing::signature_db_with({{testing::sha256_hex(other), 2, "Other"},
                                       {testing::sha256_hex(vouched), 2, "Vouched"}});
  };
  const fs::path real = dir_ / "real";
  for (const char* name : {"kept.com", "by-path.com", "by-link-name.com", "tool.SKIPME",
                           "skipped/deep/eicar.com"}) {
    write_text(real / name, eicar_bytes());
  }
  write_text(real / "other.bin", other);
  write_text(real / "vouched.bin", vouched);
  const fs::path root = dir_ / "link";
  fs::create_symlink(real, root);
  struct Restore {
    ~Restore() { EXCLUSIONS_CACHE.replace({}); }
  } restore;
  EXCLUSIONS_CACHE.replace({{(real / "by-path.com").string(), (root / "by-link-name.com").string(),
                             (real / "skipped").string()},
                            {testing::sha256_hex(vouched)},
                            {".skipme"}});
  run(root.string());
  const scanner::ScanResult done = result();
  std::set<std::string> found;
  for (const auto& hit : done.threats) found.insert(hit.path);
  EXPECT_EQ(found, (std::set<std::string>{(real / "kept.com").string(),
                                          (real / "other.bin").string()}));
  // The file excluded by its digest had to be read to know it.
  EXPECT_EQ(done.files_scanned, 3u);
}

TEST_F(ScanJob, CleanScanRecordsHistoryButNoAlert) {
  write_text(dir_ / "clean/a.txt", "alpha");
  const std::string root = (dir_ / "clean").string();
  run(root);
  EXPECT_EQ(result().files_scanned, 1u);
  EXPECT_TRUE(history_row(root));
  EXPECT_THAT(alerts_for(root), IsEmpty());
  EXPECT_THAT(app_->events_named("new-alert"), IsEmpty());
}

TEST_F(ScanJob, MissingFolderStillCompletes) {
  run((dir_ / "nowhere").string());
  EXPECT_EQ(progress().size(), 2u);
  EXPECT_EQ(result().files_scanned, 0u);
  EXPECT_TRUE(history_row((dir_ / "nowhere").string()));
}

TEST_F(ScanJob, LinksAndSpecialFilesInsideTheTreeAreNotScanned) {
  TempDir outside;
  write_text(outside / "eicar.com", eicar_bytes());
  write_text(outside / "folder/eicar.com", eicar_bytes());
  const fs::path root = dir_ / "tree";
  write_text(root / "a.txt", "alpha");
  fs::create_symlink(outside / "eicar.com", root / "file-link");
  fs::create_symlink(outside / "folder", root / "folder-link");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root / "zero");
  run(root.string());
  const scanner::ScanResult done = result();
  EXPECT_EQ(done.files_scanned, 1u);
  EXPECT_THAT(done.threats, IsEmpty());
}

TEST_F(ScanJob, UnreadableAndSpecialFilesCountWithoutHitsAndNeverHang) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  write_text(dir_ / "eicar.com", eicar_bytes());
  scanner::FileList files;
  for (const auto& p : {(dir_ / "fifo").string(), std::string("/dev/zero"),
                        (dir_ / "missing").string(), (dir_ / "eicar.com").string()}) {
    files.add(p, 1 << 20);
  }
  const signatures::SignatureDb db;
  const std::atomic<bool> cancel{false};
  JobProgress shared(*app_, 1, files.size(), frozen_, nanoseconds(0));
  const auto hits = scan_files_with_progress(files, db, nullptr, cancel, shared).threats;
  EXPECT_EQ(shared.files_scanned.load(), 4u);
  // The FIFO and the device are unreadable; a file gone since it was listed held nothing.
  EXPECT_EQ(shared.files_unreadable.load(), 2u);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, (dir_ / "eicar.com").string());
}

// Sets this process's soft limit on open files to what is open now plus `room`, for the test.
class FileHandleLimit {
 public:
  explicit FileHandleLimit(int room) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(testing::open_handles() + room);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  FileHandleLimit(const FileHandleLimit&) = delete;
  FileHandleLimit& operator=(const FileHandleLimit&) = delete;
  ~FileHandleLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(ScanJob, AScanShortOfFileHandlesNeverPassesOffWhatItMissedAsClean) {
  const fs::path root = dir_ / "many";
  for (int folder = 0; folder < 40; ++folder) {
    for (int file = 0; file < 8; ++file) {
      write_text(root / std::to_string(folder) / std::to_string(file),
                 std::string(200'000 + file, 'a'));  // beyond a lane's one read
    }
  }
  write_text(root / "39/deep/eicar.com", eicar_bytes());
  const std::uint64_t all = 40 * 8 + 1;
  // With a little room the budgets fit in it and nothing is missed; with almost none, what could
  // not be listed or read is counted, and never taken for clean.
  for (const int room : {32, 2}) {
    app_ = std::make_shared<HeadlessAppHandle>(dir_ / "appdata");
    {
      const FileHandleLimit limit(room);
      run(root.string());
    }
    const scanner::ScanResult done = result();
    // With almost no room, a machine with few workers may still get by; whatever it could not
    // read must then be counted, so a result without unreadable files or folders must be the
    // whole scan.
    if (room == 32 || (done.files_unreadable == 0 && done.folders_unreadable == 0)) {
      EXPECT_EQ(done.files_scanned, all) << room;
      EXPECT_EQ(done.files_unreadable, 0u) << room;
      EXPECT_EQ(done.folders_unreadable, 0u) << room;
      EXPECT_EQ(done.threats.size(), 1u) << room;
    }
    const auto row = history_row(root.string());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->files_unreadable, static_cast<std::int64_t>(done.files_unreadable)) << room;
    EXPECT_EQ(row->folders_unreadable, static_cast<std::int64_t>(done.folders_unreadable)) << room;
  }
}

TEST_F(ScanJob, AScanThatCouldNotBeRecordedSaysSoWithItsResult) {
  write_text(dir_ / "unrecorded/eicar.com", eicar_bytes());
  const std::string root = (dir_ / "unrecorded").string();
  run(root);
  EXPECT_FALSE(result().record_error);
  EXPECT_FALSE(app_->events_named("scan-complete").back().payload.contains("record_error"));

  // Both stores refuse this scan's rows.
  const auto refuse = [&](db::DatabaseSlot& slot, const std::string& table) {
    slot.get().lock()->execute_batch("CREATE TEMP TRIGGER refuse_" + table + " BEFORE INSERT ON " +
                                     table + " BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  };
  refuse(db::HISTORY_DB, "scans");
  refuse(db::ALERTS_DB, "alerts");
  app_ = std::make_shared<HeadlessAppHandle>(dir_ / "appdata");
  run(root);
  db::HISTORY_DB.get().lock()->execute_batch("DROP TRIGGER temp.refuse_scans");
  db::ALERTS_DB.get().lock()->execute_batch("DROP TRIGGER temp.refuse_alerts");
  const scanner::ScanResult done = result();
  EXPECT_EQ(done.threats.size(), 1u);
  EXPECT_EQ(done.record_error,
            "the history row could not be written: disk is full; the alert could not be written: "
            "alerts: insert failed: disk is full");
}

// A program whose alert store could not be opened at start still finds threats; the result then
// says that their alert is missing, rather than leaving Alerts empty without a word.
TEST(ScanJobWithoutStores, ThreatsWhoseAlertCouldNotBeStoredSaySo) {
  if (db::ALERTS_DB.find() != nullptr) {
    GTEST_SKIP() << "an earlier test of this process opened the alert store";
  }
  TempDir dir;
  write_text(dir / "tree/eicar.com", eicar_bytes());
  HeadlessAppHandle app(dir / "appdata");
  const SteppingClock frozen{nanoseconds(0)};
  ScanJobEnv env;
  env.clock = &frozen;
  run_scan_job(app, std::make_shared<ScanState>(), 1, (dir / "tree").string(), env);
  const auto done = app.events_named("scan-complete");
  ASSERT_EQ(done.size(), 1u);
  const scanner::ScanResult result =
      scanner::read_scan_result(json::parse(json::dump_compact(done.back().payload)));
  EXPECT_EQ(result.threats.size(), 1u);
  ASSERT_TRUE(result.record_error);
  EXPECT_THAT(*result.record_error,
              ::testing::HasSubstr("the alert could not be written: alerts: DB not initialised"));
}

TEST_F(ScanJob, SizeLimitIs250Mebibytes) {
  testing::write_sparse(dir_ / "t/limit.bin", kMaxJobFileSize);
  testing::write_sparse(dir_ / "t/over.bin", kMaxJobFileSize + 1);
  const std::atomic<bool> cancel{false};
  const std::vector<fs::path> roots = {dir_ / "t"};
  const scanner::FileList files = collect_job_files(roots, {}, cancel);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], (dir_ / "t/limit.bin").string());
}

TEST_F(ScanJob, NamesThatAreNotUtf8AreHashedByTheirBytes) {
  const fs::path root = dir_ / "odd";
  write_text(root / std::string("\xff\xfe.com"), eicar_bytes());
  run(root.string());
  const scanner::ScanResult done = result();
  ASSERT_EQ(done.threats.size(), 1u);
  EXPECT_EQ(done.threats[0].path, (root / "\xef\xbf\xbd\xef\xbf\xbd.com").string());
}

TEST_F(ScanJob, ThrottleSendsAtMostOneEventPerInterval) {
  ProgressThrottle throttle(milliseconds(0), kProgressInterval);
  const struct {
    std::int64_t at_ms;
    bool sends;
  } steps[] = {{0, false},   {50, false},  {99, false}, {100, true},
               {150, false}, {199, false}, {200, true}, {1000, true}};
  for (const auto& step : steps) {
    EXPECT_EQ(throttle.claim(milliseconds(step.at_ms)), step.sends) << step.at_ms;
  }

  // Many workers asking at once: exactly one wins.
  ProgressThrottle shared(milliseconds(0), kProgressInterval);
  std::atomic<int> winners{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      for (int n = 0; n < 1000; ++n) {
        if (shared.claim(milliseconds(100))) ++winners;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST_F(ScanJob, EveryFileMayReportOnceTheIntervalHasPassed) {
  for (int i = 0; i < 20; ++i) write_text(dir_ / "many" / ("f" + std::to_string(i)), "x");
  // One worker, so the clock's readings come in file order and none is stale.
  const tbb::global_control one_worker(tbb::global_control::max_allowed_parallelism, 1);
  SteppingClock stepping(kProgressInterval);
  env_.clock = &stepping;
  run((dir_ / "many").string());
  std::vector<Json> events = progress();
  // The listing of the one folder told its count first.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["total_bytes"], 0);
  EXPECT_EQ(events[0]["total_files"], 20);
  events.erase(events.begin());
  ASSERT_EQ(events.size(), 22u);
  std::set<std::uint64_t> counts;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    counts.insert(events[i]["files_scanned"].get<std::uint64_t>());
    EXPECT_THAT(events[i]["current_path"].get<std::string>(),
                StartsWith((dir_ / "many/f").string()));
    EXPECT_EQ(events[i]["total_files"], 20);
  }
  EXPECT_EQ(counts.size(), 20u);
  EXPECT_EQ(*counts.rbegin(), 20u);
}

TEST_F(ScanJob, CancelDuringHashingEndsTheJobWithPartialCounts) {
  for (int i = 0; i < 300; ++i) write_text(dir_ / "big" / ("f" + std::to_string(i)), "x");
  const tbb::global_control one_worker(tbb::global_control::max_allowed_parallelism, 1);
  auto state = std::make_shared<ScanState>();
  // The listing of the one folder asks the clock once, then the throttle once per hashed file,
  // from the fourth reading on: the sixth reading (the third file) cancels the job.
  SteppingClock clock(nanoseconds(1));
  clock.hook_ = [&](std::int64_t reading) {
    if (reading == 6) state->cancel = true;
  };
  env_.clock = &clock;
  run_scan_job(*app_, state, 9, (dir_ / "big").string(), env_);
  const scanner::ScanResult done = result();
  EXPECT_EQ(done.files_scanned, 3u);
  EXPECT_TRUE(done.cancelled);
  const Json last = progress().back();
  EXPECT_EQ(last["files_scanned"], done.files_scanned);
  EXPECT_EQ(last["total_files"], 300);
  const auto row = history_row((dir_ / "big").string());
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->cancelled);
}

// Listing a whole system takes many seconds: the files found so far are told meanwhile, and a
// cancel then ends the job without listing the rest.
TEST_F(ScanJob, TheListingToldWhatItFoundAndStopsAtACancel) {
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 2; ++f) {
      write_text(dir_ / "tree" / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), "xyz");
    }
  }
  const tbb::global_control one_worker(tbb::global_control::max_allowed_parallelism, 1);
  SteppingClock stepping(kProgressInterval);
  env_.clock = &stepping;
  const auto listing = [](const Json& e) {
    return e["files_scanned"] == 0 && e["total_bytes"] == 0 && e["current_path"] == "";
  };

  run((dir_ / "tree").string());
  std::vector<Json> events = progress();
  std::size_t listed = 0;
  std::uint64_t before = 0;
  for (; listed < events.size() && listing(events[listed]); ++listed) {
    const auto found = events[listed]["total_files"].get<std::uint64_t>();
    EXPECT_GE(found, before);
    EXPECT_LE(found, 12u);
    before = found;
  }
  EXPECT_GE(listed, 3u);
  ASSERT_LT(listed, events.size());
  EXPECT_EQ(events[listed]["total_files"], 12);
  EXPECT_EQ(events[listed]["total_bytes"], 36);
  EXPECT_EQ(events.back()["bytes_scanned"], 36);

  app_ = std::make_shared<HeadlessAppHandle>(dir_ / "appdata2");
  auto state = std::make_shared<ScanState>();
  app_->listen("scan-progress", [&](const Json& e) {
    if (listing(e)) state->cancel = true;
  });
  run_scan_job(*app_, state, 8, (dir_ / "tree").string(), env_);
  const scanner::ScanResult done = result();
  EXPECT_TRUE(done.cancelled);
  EXPECT_LT(done.files_scanned, 12u);
}

TEST_F(ScanJob, CancelledBeforeCollectingEndsEmptyAndSaysItWasCancelled) {
  write_text(dir_ / "c/a.txt", "a");
  run((dir_ / "c").string(), /*cancelled=*/true);
  const std::vector<Json> events = progress();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["total_files"], 0);
  EXPECT_EQ(result().files_scanned, 0u);
  EXPECT_TRUE(result().cancelled);
  const auto row = history_row((dir_ / "c").string());
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->cancelled);
}

TEST_F(ScanJob, FailingJobSendsScanErrorInsteadOfHanging) {
  env_.signature_db = []() -> std::shared_ptr<const signatures::SignatureDb> {
    throw Error("injected failure");
  };
  const std::uint64_t id = start_scan_job((dir_ / "x").string(), app_, env_);
  EXPECT_GT(id, 0u);
  ASSERT_TRUE(testing::wait_until([&] { return !app_->events_named("scan-error").empty(); }));
  const auto errors = app_->events_named("scan-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, Json("injected failure"));
  EXPECT_THAT(app_->events_named("scan-complete"), IsEmpty());
}

TEST_F(ScanJob, StartedJobsGetConsecutiveIdsAndClearTheCancelFlag) {
  write_text(dir_ / "s/a.txt", "a");
  scan_state()->cancel = true;
  const std::uint64_t first = start_scan_job((dir_ / "s").string(), app_, env_);
  EXPECT_FALSE(scan_state()->cancel.load());
  const std::uint64_t second = start_scan_job((dir_ / "s").string(), app_, env_);
  EXPECT_EQ(second, first + 1);
  ASSERT_TRUE(testing::wait_until([&] { return app_->events_named("scan-complete").size() == 2; }));
  std::set<std::uint64_t> ids;
  for (const Json& p : progress()) ids.insert(p["scan_id"].get<std::uint64_t>());
  EXPECT_EQ(ids, (std::set<std::uint64_t>{first, second}));
  std::set<std::uint64_t> done;
  for (const auto& e : app_->events_named("scan-complete")) {
    EXPECT_EQ(e.payload["files_scanned"], 1);
    done.insert(e.payload["scan_id"].get<std::uint64_t>());
  }
  EXPECT_EQ(done, ids);
}

TEST(ScanJobTexts, DurationText) {
  const struct {
    std::uint64_t ms;
    const char* text;
  } cases[] = {{0, "0ms"},        {999, "999ms"},    {1'000, "1.0s"},   {1'500, "1.5s"},
               {59'999, "60.0s"}, {60'000, "1m 0s"}, {61'000, "1m 1s"}, {3'723'999, "62m 3s"}};
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.ms), c.text) << c.ms;
}

TEST(ScanJobTexts, AlertTitleMessageAndMetadata) {
  EXPECT_EQ(alert_title(0), "Scan complete \u2014 0 threats found");
  EXPECT_EQ(alert_title(1), "Scan complete \u2014 1 threat found");
  EXPECT_EQ(alert_title(7), "Scan complete \u2014 7 threats found");

  scanner::ScanResult seven{"/root", {}, 42, 61'000, false, 0, std::nullopt, 0};
  for (int i = 1; i <= 7; ++i) {
    seven.threats.push_back({"/f" + std::to_string(i), "Sig" + std::to_string(i),
                             i == 3 ? "Critical" : "High", "h", "hash", "d"});
  }
  EXPECT_EQ(alert_message(seven),
            "Scanned 42 files in 1m 1s. Sig1 (High) \u2014 /f1; Sig2 (High) \u2014 /f2; "
            "Sig3 (Critical) \u2014 /f3; Sig4 (High) \u2014 /f4; Sig5 (High) \u2014 /f5");
  const Json meta = alert_metadata(seven);
  std::vector<std::string> keys;
  for (const auto& [key, value] : meta.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("scan_path", "files_scanned", "duration_ms", "threats", "outcome",
                                "total_files", "files_left_out", "threats_found"));
  EXPECT_EQ(meta["outcome"], "complete");
  EXPECT_EQ(meta["scan_path"], "/root");
  EXPECT_EQ(meta["files_scanned"], 42);
  EXPECT_EQ(meta["duration_ms"], 61'000);
  EXPECT_EQ(meta["threats"].size(), 7u);
  EXPECT_EQ(meta["threats"][6]["path"], "/f7");
}

// Quick, smart and full roots live in the test's own home.
class JobRoots : public ScanJob {
 protected:
  void SetUp() override {
    ScanJob::SetUp();
    home_ = testing::test_home();
    for (const char* name : {"Downloads", "Desktop", "Documents"}) fs::remove_all(home_ / name);
  }
  void TearDown() override {
    for (const char* name : {"Downloads", "Desktop", "Documents"}) fs::remove_all(home_ / name);
    ::setenv("HOME", home_.c_str(), 1);
  }
  fs::path home_;
};

TEST_F(JobRoots, QuickAndSmartUseTheFoldersThatExist) {
  fs::create_directories(home_ / "Desktop");
  EXPECT_EQ(job_roots("quick").root_path, (home_ / "Desktop").string());
  EXPECT_EQ(job_roots("smart").root_path, "Smart scan: " + (home_ / "Desktop").string());
  fs::create_directories(home_ / "Documents");
  fs::create_directories(home_ / "Downloads");
  EXPECT_EQ(job_roots("quick").root_path, (home_ / "Downloads").string() + ", " +
                                              (home_ / "Desktop").string() + ", " +
                                              (home_ / "Documents").string());
  EXPECT_EQ(job_roots("quick").roots.size(), 3u);

  ::unsetenv("HOME");
  EXPECT_EQ(job_roots("quick").root_path, "");
  EXPECT_THAT(job_roots("quick").roots, IsEmpty());
  EXPECT_EQ(job_roots("smart").root_path, "Smart scan: ");
}

TEST_F(JobRoots, OtherKindsAreOnePathTakenAsGiven) {
  const struct { const char* kind; } cases[] = {{"Quick"}, {"FULL"}, {""}, {"/no/such/folder"}};
  for (const auto& c : cases) {
    const auto roots = job_roots(c.kind);
    EXPECT_EQ(roots.root_path, c.kind);
    EXPECT_THAT(roots.roots, ElementsAre(fs::path(c.kind)));
  }
}

// "echo ... > eicar.com" adds a line end: the test file's definition allows white space after
// its string, up to 128 bytes in all, and a quick scan finds that as it finds the bare string.
TEST_F(JobRoots, AQuickJobFindsTheTestFileWithWhiteSpaceAfterItsString) {
  const std::string eicar = eicar_bytes();
  const struct {
    const char* name;
    std::string content;
    bool found;
  } cases[] = {
      {"bare.com", eicar, true},
      {"echoed.com", eicar + "\n", true},
      {"crlf.com", eicar + "\r\n", true},
      {"every_kind.com", eicar + " \t\r\n\x1a", true},
      {"at_most.com", eicar + std::string(60, ' '), true},
      {"one_over.com", eicar + std::string(61, ' '), false},
      {"text_after.com", eicar + "\nx", false},
      {"nul_after.com", eicar + std::string(1, '\0'), false},
      {"space_before.com", " " + eicar, false},
      {"cut_short.com", eicar.substr(0, 67) + " ", false},
  };
  std::vector<scanner::ThreatHit> expected;
  for (const auto& c : cases) {
    const fs::path path = home_ / "Downloads" / c.name;
    write_text(path, c.content);
    if (!c.found) continue;
    const bool bare = c.content == eicar;
    expected.push_back({path.string(), "EICAR-Test-File", "Test", testing::sha256_hex(c.content),
                        "hash",
                        bare ? "Known malware family 'EICAR' (SHA-256 match)"
                             : "Test string of signature EICAR-Test-File followed by white space"});
  }
  run("quick");
  const scanner::ScanResult done = result();
  EXPECT_EQ(done.files_scanned, std::size(cases));
  std::vector<scanner::ThreatHit> got = done.threats;
  const auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };
  std::sort(got.begin(), got.end(), by_path);
  std::sort(expected.begin(), expected.end(), by_path);
  EXPECT_EQ(got, expected);
}

TEST_F(JobRoots, QuickJobWithoutFoldersStillCompletes) {
  run("quick");
  EXPECT_EQ(progress().size(), 2u);
  EXPECT_EQ(result().path, "");
  EXPECT_EQ(result().files_scanned, 0u);
}

TEST_F(JobRoots, FullScanKeepsExistingRootsAndStampsTheSettings) {
  write_text(dir_ / "disk1/a.txt", "a");
  env_.full_scan_roots = [&] {
    return std::vector<fs::path>{dir_ / "disk1", dir_ / "no-disk", dir_ / "disk1/a.txt"};
  };
  const ManualClock wall(1'700'000'123'456);
  env_.wall_clock = &wall;
  run("full");
  const scanner::ScanResult done = result();
  EXPECT_EQ(done.path, (dir_ / "disk1").string() + ", " + (dir_ / "disk1/a.txt").string());
  EXPECT_EQ(done.files_scanned, 2u);
  EXPECT_EQ(settings::load_settings(*app_).last_full_scan, 1'700'000'123);
}

// A folder the scan may not list could hold anything: the result, its event and its history row
// count it as an unreadable folder (no file of it was reached), so the scan does not read as
// complete. Run where file permissions bind, since CI runs as root.
TEST_F(JobRoots, AFullScanCountsAFolderItCannotListAsAnUnreadableFolder) {
  write_text(dir_ / "disk/a.txt", "a");
  write_text(dir_ / "disk/locked/eicar.com", eicar_bytes());
  fs::permissions(dir_ / "disk/locked", fs::perms::none);
  env_.full_scan_roots = [&] { return std::vector<fs::path>{dir_ / "disk"}; };
  const auto answer = testing::without_root_rights([&] {
    run("full");
    // Read from the "scan-complete" event.
    const scanner::ScanResult done = result();
    const auto row = history_row(done.path);
    return fmt::format(
        "scanned {}, files unreadable {}, folders unreadable {}, threats {}, cancelled {}; "
        "row {}/{}",
        done.files_scanned, done.files_unreadable, done.folders_unreadable, done.threats.size(),
        done.cancelled, row ? row->files_unreadable : -1, row ? row->folders_unreadable : -1);
  });
  fs::permissions(dir_ / "disk/locked", fs::perms::owner_all);
  if (!answer) GTEST_SKIP() << "no user namespace here, and root reads every folder";
  EXPECT_EQ(*answer,
            "scanned 1, files unreadable 0, folders unreadable 1, threats 0, cancelled false; "
            "row 0/1");
}

// A folder that goes while the scan lists its tree (a build's temporary folder, say) held nothing
// the scan could miss: it is not counted unreadable, and the scan stays complete.
TEST_F(JobRoots, AFolderRemovedWhileTheScanListsTheTreeIsNotUnreadable) {
  write_text(dir_ / "disk/first/a.txt", "a");
  write_text(dir_ / "disk/second/b.txt", "b");
  // One worker: both folders are named by the listing of disk before either is listed itself.
  const tbb::global_control one_worker(tbb::global_control::max_allowed_parallelism, 1);
  const fs::path folders[] = {dir_ / "disk/first", dir_ / "disk/second"};
  using At = testing::HeldWhenReached::At;
  // Whichever is listed first takes the other away.
  testing::HeldWhenReached held({{folders[0], At::Open}, {folders[1], At::Open}},
                                [&](std::size_t i) {
                                  std::error_code ec;
                                  fs::rename(folders[1 - i], dir_ / "gone", ec);
                                  return !ec;
                                });
  if (!held.ready()) GTEST_SKIP() << "needs fanotify's permission events (root)";
  env_.full_scan_roots = [&] { return std::vector<fs::path>{dir_ / "disk"}; };
  run("full");
  EXPECT_EQ(held.reached(), 1);
  const scanner::ScanResult done = result();
  EXPECT_EQ(done.files_scanned, 1u);
  EXPECT_EQ(done.files_unreadable, 0u);
  EXPECT_FALSE(done.cancelled);
}

// Roots that overlap (a folder inside another root) have their shared files listed, scanned and
// counted once.
TEST_F(JobRoots, AFolderTwoRootsReachIsScannedOnce) {
  write_text(dir_ / "disk/a.txt", "a");
  write_text(dir_ / "disk/inner/eicar.com", eicar_bytes());
  write_text(dir_ / "disk/inner/b.txt", "b");
  env_.full_scan_roots = [&] { return std::vector<fs::path>{dir_ / "disk", dir_ / "disk/inner"}; };
  run("full");
  const scanner::ScanResult done = result();
  EXPECT_EQ(done.files_scanned, 3u);
  EXPECT_EQ(done.threats.size(), 1u);
  EXPECT_EQ(done.files_unreadable, 0u);
}

TEST_F(JobRoots, ACancelledFullScanIsNotTheLastFullScan) {
  write_text(dir_ / "disk1/a.txt", "a");
  env_.full_scan_roots = [&] { return std::vector<fs::path>{dir_ / "disk1"}; };
  settings::update_settings(*app_, [](Settings& s) { s.last_full_scan = 1'600'000'000; });
  const ManualClock wall(1'700'000'123'456);
  env_.wall_clock = &wall;
  run("full", /*cancelled=*/true);
  EXPECT_TRUE(result().cancelled);
  EXPECT_EQ(settings::load_settings(*app_).last_full_scan, 1'600'000'000);
}

TEST_F(JobRoots, EveryJobPrunesPseudoFileSystems) {
  EXPECT_TRUE(platform::is_pseudo_filesystem("/proc"));
  EXPECT_TRUE(platform::is_pseudo_filesystem("/proc/self"));
  EXPECT_TRUE(platform::is_pseudo_filesystem("/sys"));
  EXPECT_TRUE(platform::is_pseudo_filesystem("/dev"));
  EXPECT_FALSE(platform::is_pseudo_filesystem(dir_.path()));
  EXPECT_FALSE(platform::is_pseudo_filesystem("/"));
  EXPECT_FALSE(platform::is_pseudo_filesystem(dir_ / "missing"));
  EXPECT_THAT(platform::full_scan_roots(), ElementsAre(fs::path("/")));

  const std::atomic<bool> cancel{false};
  // A folder job given these roots (or a tree holding them) must not collect the kernel's tables.
  const std::vector<fs::path> roots = {"/proc", "/proc/self/status", "/sys"};
  EXPECT_EQ(collect_job_files(roots, CollectOptions{}, cancel).size(), 0u);
  // Below /dev only real file systems mounted there (/dev/shm, where files may well be dropped)
  // are walked, and whatever other programs keep there is fair game.
  const std::vector<fs::path> dev_root = {"/dev"};
  const scanner::FileList dev = collect_job_files(dev_root, CollectOptions{}, cancel);
  for (std::size_t i = 0; i < dev.size(); ++i) {
    EXPECT_FALSE(platform::is_pseudo_filesystem(dev.path(i))) << dev.path(i);
  }
}

TEST_F(JobRoots, SmartScanLeavesOutFilesTheLastFullScanCoveredUnchanged) {
  const fs::path downloads = home_ / "Downloads";
  const std::int64_t old_time = 1'600'000'000;
  // Rows the engine the job scans with made.
  const scanner::EngineIdentity engine =
      scanner::engine_identity(*signatures::current_db(), &yara::compiled_rules());
  const auto cached = [&](const char* name, std::string_view content, bool threat) {
    write_text(downloads / name, content);
    testing::set_mtime_secs(downloads / name, old_time);
    scan_cache::scan_cache_upsert(
        downloads / name, old_time * 1'000'000'000LL, static_cast<std::int64_t>(content.size()),
        testing::sha256_hex(content), threat, engine.signatures, engine.rules);
  };
  cached("covered.txt", "old and clean", false);
  cached("threat.com", eicar_bytes(), true);
  write_text(downloads / "uncached.txt", "never scanned");
  testing::set_mtime_secs(downloads / "uncached.txt", old_time);
  write_text(downloads / "changed.txt", "new");  // mtime now, after the last full scan
  scan_cache::scan_cache_upsert(downloads / "changed.txt", old_time * 1'000'000'000LL, 3,
                                testing::sha256_hex("new"), false, engine.signatures, engine.rules);
  settings::update_settings(*app_, [&](Settings& s) { s.last_full_scan = old_time + 10; });

  run("smart");
  const scanner::ScanResult done = result();
  EXPECT_EQ(done.path, "Smart scan: " + downloads.string());
  // covered.txt is left out; a cached threat is scanned again and found again.
  EXPECT_EQ(done.files_scanned, 3u);
  ASSERT_EQ(done.threats.size(), 1u);
  EXPECT_EQ(done.threats[0].path, (downloads / "threat.com").string());
}

// A smart scan leaves out a file only while the engine that judged it clean is the one scanning:
// once a signature update names the file's digest, the smart scan reports it.
TEST_F(JobRoots, ASmartScanReportsACoveredFileASignatureUpdateNames) {
  const fs::path downloads = home_ / "Downloads";
  const std::int64_t old_time = 1'600'000'000;
  const std::string content = "judged clean before the update";
  write_text(downloads / "covered.bin", content);
  testing::set_mtime_secs(downloads / "covered.bin", old_time);
  const auto before = std::make_shared<const signatures::SignatureDb>();
  const auto after =
      testing::signature_db_with({{testing::sha256_hex(content), 2, "Trojan.Named"}});
  const yara::RuleSet& rules = testing::builtin_rule_set();
  env_.rules = [&] { return &rules; };
  const scanner::EngineIdentity judged = scanner::engine_identity(*before, &rules);
  scan_cache::scan_cache_upsert(downloads / "covered.bin", old_time * 1'000'000'000LL,
                                static_cast<std::int64_t>(content.size()),
                                testing::sha256_hex(content), false, judged.signatures,
                                judged.rules);
  settings::update_settings(*app_, [&](Settings& s) { s.last_full_scan = old_time + 10; });

  env_.signature_db = [&] { return before; };
  run("smart");
  EXPECT_EQ(result().files_scanned, 0u);  // covered by the same engine: left out

  app_ = std::make_shared<HeadlessAppHandle>(dir_ / "appdata");
  env_.signature_db = [&] { return after; };
  run("smart");
  const scanner::ScanResult done = result();
  EXPECT_EQ(done.files_scanned, 1u);
  ASSERT_EQ(done.threats.size(), 1u);
  EXPECT_EQ(done.threats[0].signature_name, "Trojan.Named");
}

TEST_F(ScanJob, FilesAreReadTheWayTheWalkReachedThemAsTheyAreWhenTheirTurnComes) {
  std::vector<testing::DeepTree::File> deep_files;
  for (const std::size_t level : {3u, 500u, 600u})
    deep_files.push_back({level, "e.com", eicar_bytes()});
  const testing::DeepTree tree(dir_ / "deep", 600, "folder-xy", deep_files);
  ASSERT_GT(tree.folder_path(600).size(), 4096u);
  write_text(dir_ / "deep/grows.com", eicar_bytes());

  const std::atomic<bool> cancel{false};
  const std::vector<fs::path> roots = {dir_ / "deep"};
  const scanner::FileList files = collect_job_files(roots, CollectOptions{}, cancel);
  ASSERT_EQ(files.size(), 4u);
  // A file is judged by what it holds when its worker looks at it (and read only as far as it
  // then reached): text added after the walk makes this one no test file any more.
  {
    std::ofstream more(dir_ / "deep/grows.com", std::ios::app);
    more << "appended after collection";
  }
  const signatures::SignatureDb db;
  JobProgress shared(*app_, 1, files.size(), frozen_, nanoseconds(0));
  const auto found = scan_files_with_progress(files, db, nullptr, cancel, shared).threats;
  ASSERT_EQ(found.size(), 3u);
  for (const auto& hit : found) EXPECT_THAT(hit.path, ::testing::EndsWith("/e.com"));
  EXPECT_EQ(shared.files_unreadable.load(), 0u);
}

}  // namespace
}  // namespace korvanel::api
