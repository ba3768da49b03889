#include "api/detections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "records/db.h"
#include "records/history.h"
#include "scanner/file_hash.h"
#include "scanner/threat_hit.h"
#include "support/test_support.h"
#include "util/clock.h"

namespace korvanel::api {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

std::string sha_of(const fs::path& path) { return scanner::digest_hex(scanner::hash_file(path)); }

quarantine::QuarantineEntry entry_of(const fs::path& file, const char* status) {
  quarantine::QuarantineEntry e;
  e.original_path = file.string();
  e.status = status;
  e.quarantined_at = 5;
  return e;
}

class Detections : public ::testing::Test {
 protected:
  // A scan that found `paths`, each with the digest given, `at` ms after the start of the test.
  void record(const std::vector<std::pair<fs::path, std::string>>& found, std::int64_t at,
              const std::string& root = "scan") {
    std::vector<scanner::ThreatHit> hits;
    for (const auto& [path, hash] : found) {
      hits.push_back({path.string(), "EICAR-Test-File", "Test", hash, "hash", "matched"});
    }
    clock_.set_unix_ms(1'700'000'000'000 + at);
    history_.record(root, scanner::threats_json_text(hits), hits.size(), hits.size() + 3, 10);
  }

  DetectionReport report(std::uint64_t budget = kDetectionReadBudget) {
    return detection_report(history_, quarantine_, cache_, budget);
  }

  const Detection* find(const DetectionReport& r, const fs::path& path) {
    for (const Detection& d : r.detections) {
      if (d.threat.path == path.string()) return &d;
    }
    return nullptr;
  }

  TempDir dir_;
  std::unique_ptr<db::Database> db_ =
      db::open_store(dir_ / "history.db", history::HISTORY_MIGRATIONS);
  ManualClock clock_{1'700'000'000'000};
  history::HistoryStore history_{*db_, clock_};
  std::vector<quarantine::QuarantineEntry> quarantine_;
  DigestCache cache_;
};

TEST_F(Detections, EachFileIsJudgedByWhatIsOnDiskNowAndWhatTheQuarantineDid) {
  struct Case {
    const char* name;
    // Sets up the file after the scan found "threat" with the content "threat" has now.
    void (*after)(const fs::path& file, std::vector<quarantine::QuarantineEntry>& quarantine);
    DetectionState expected;
  };
  const Case cases[] = {
      {"left alone", [](const fs::path&, auto&) {}, DetectionState::OnDisk},
      {"rewritten", [](const fs::path& f, auto&) { write_text(f, "something else"); },
       DetectionState::Changed},
      {"removed by hand", [](const fs::path& f, auto&) { fs::remove(f); }, DetectionState::Gone},
      {"replaced by a link",
       [](const fs::path& f, auto&) {
         const fs::path copy = f.string() + ".copy";
         fs::rename(f, copy);
         fs::create_symlink(copy, f);
       },
       DetectionState::Changed},
      {"quarantined",
       [](const fs::path& f, auto& q) {
         fs::remove(f);
         q.push_back(entry_of(f, "quarantined"));
       },
       DetectionState::Quarantined},
      {"deleted from the quarantine",
       [](const fs::path& f, auto& q) {
         fs::remove(f);
         q.push_back(entry_of(f, "deleted"));
       },
       DetectionState::Deleted},
      {"restored from the quarantine",
       [](const fs::path& f, auto& q) { q.push_back(entry_of(f, "restored")); },
       DetectionState::OnDisk},
      {"quarantined, then downloaded again",
       [](const fs::path& f, auto& q) { q.push_back(entry_of(f, "quarantined")); },
       DetectionState::OnDisk},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / ("f" + std::to_string(n++));
    write_text(file, "threat bytes");
    record({{file, sha_of(file)}}, n);
    c.after(file, quarantine_);
    const DetectionReport r = report();
    const Detection* d = find(r, file);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(state_text(d->state), state_text(c.expected));
  }
}

TEST_F(Detections, AThreatStillOnDiskStaysOutstandingAfterLaterScansOfAnythingElse) {
  const fs::path kept = dir_ / "Downloads/eicar.com";
  const fs::path moved = dir_ / "Downloads/eicar.txt";
  write_text(kept, "kept threat");
  write_text(moved, "moved threat");
  record({{kept, sha_of(kept)}, {moved, sha_of(moved)}}, 0, "quick");
  fs::remove(moved);
  record({}, 100, "full");  // a later scan (cancelled or not) that found nothing
  const DetectionReport r = report();
  EXPECT_EQ(r.outstanding, 1u);
  EXPECT_EQ(r.detections.size(), 2u);
  ASSERT_NE(find(r, kept), nullptr);
  EXPECT_EQ(find(r, kept)->state, DetectionState::OnDisk);
}

TEST_F(Detections, OneFileFoundByScanAndRealTimeProtectionIsOneDetection) {
  const fs::path file = dir_ / "twice.bin";
  write_text(file, "found twice");
  const std::string hash = sha_of(file);
  record({{file, hash}}, 10, "/home/u/Downloads");
  record({{file, hash}}, 20, "quick");
  const DetectionReport r = report();
  ASSERT_EQ(r.detections.size(), 1u);
  EXPECT_EQ(r.detections[0].times, 2u);
  EXPECT_EQ(r.detections[0].first_seen, 1'700'000'000'010);
  EXPECT_EQ(r.detections[0].last_seen, 1'700'000'000'020);
  EXPECT_EQ(r.outstanding, 1u);

  // Content the older scan found counts as much as the newer one's.
  write_text(file, "the first content");
  record({{file, sha_of(file)}}, 30, "quick");
  write_text(file, "found twice");
  EXPECT_EQ(report().detections[0].state, DetectionState::OnDisk);
}

TEST_F(Detections, FilesAreReadOnlyWhenChangedAndNeverPastTheBudget) {
  const fs::path file = dir_ / "threat.bin";
  write_text(file, "0123456789");
  record({{file, sha_of(file)}}, 0);

  // Past the budget nothing is read, and what is there is not known to be harmless.
  DetectionReport r = report(/*budget=*/4);
  EXPECT_EQ(r.detections[0].state, DetectionState::Unverified);
  EXPECT_EQ(r.outstanding, 1u);
  EXPECT_EQ(cache_.files_read(), 0u);

  EXPECT_EQ(report().detections[0].state, DetectionState::OnDisk);
  EXPECT_EQ(report().detections[0].state, DetectionState::OnDisk);
  EXPECT_EQ(cache_.files_read(), 1u);

  write_text(file, "01234567890");
  EXPECT_EQ(report().detections[0].state, DetectionState::Changed);
  EXPECT_EQ(cache_.files_read(), 2u);
}

TEST_F(Detections, TheAnswerSaysWhichStoresAreClosedAndNothingWhenTheHistoryIs) {
  const Json closed = detections_json(nullptr, {"history", "alerts"});
  EXPECT_EQ(closed["outstanding"], nullptr);
  EXPECT_EQ(closed["stores_closed"], Json::array({"history", "alerts"}));

  const fs::path file = dir_ / "x";
  write_text(file, "x");
  record({{file, sha_of(file)}}, 0);
  const DetectionReport r = report();
  const Json open = detections_json(&r, {});
  EXPECT_EQ(open["outstanding"], 1);
  ASSERT_EQ(open["detections"].size(), 1u);
  EXPECT_EQ(open["detections"][0]["state"], "on_disk");
  EXPECT_EQ(open["detections"][0]["path"], file.string());
}

}  // namespace
}  // namespace korvanel::api
