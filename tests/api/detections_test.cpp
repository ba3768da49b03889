/*
 * Checks how recorded scan hits, quarantine entries and the files now on disk combine into one
 * state for each detection. The fixture's tests write files, record their digests as a scan, alter
 * the files or the quarantine list, then build a report and compare states, counts and digest
 * reads. History, clock and digest cache belong to the fixture, so a later report in the same test
 * also sees what earlier ones left there. The command tests at the end go through the dispatcher
 * to check which closed stores and signature failures the answer names.
 */
#include "api/detections.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/dispatch_helpers.h"
#include "records/db.h"
#include "records/history.h"
#include "scanner/file_hash.h"
#include "scanner/threat_hit.h"
#include "signatures/signature_db.h"
#include "support/test_support.h"
#include "util/clock.h"

namespace korvanel::api {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Call this while the file still holds the threat: the digest is that of the bytes there at the
// moment of the call.
std::string sha_of(const fs::path& path) { return scanner::digest_hex(scanner::hash_file(path)); }

// The fixed time 5 is enough where a file has a single entry; the test about the newest record
// overwrites it.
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
      // Only path and digest differ between hits, so the threat's name can't be what tells two
      // detections apart in these tests.
      hits.push_back({path.string(), "EICAR-Test-File", "Test", hash, "hash", "matched"});
    }
    // The clock is set, not advanced, so `at` counts from the fixture's base whatever was recorded
    // before: 10 gives 1'700'000'000'010.
    clock_.set_unix_ms(1'700'000'000'000 + at);
    history_.record(root, scanner::threats_json_text(hits), hits.size(), hits.size() + 3, 10);
  }

  // Reports made here share cache_, so files_read() adds up over the whole test and a repeated
  // report can do without reading.
  DetectionReport report(std::uint64_t budget = kDetectionReadBudget) {
    return detection_report(history_, quarantine_, cache_, budget);
  }

  // The pointer leads into `r`, so the report has to be kept in a variable for as long as the
  // result is used. Null means the path is not in the report.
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
  // Built from the database and the clock, so it has to be declared after both: members are
  // initialised in the order of their declaration.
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
         // The link leads to the very bytes the scan found, so a check that followed it would
         // answer OnDisk. Expecting Changed pins that a link in the file's place does not count as
         // the file.
         const fs::path copy = f.string() + ".copy";
         fs::rename(f, copy);
         fs::create_symlink(copy, f);
       },
       DetectionState::Changed},
      {"quarantined",
       [](const fs::path& f, auto& q) {
         // The removal and the entry belong together: without the entry this would be the case of
         // a file removed by hand, which is Gone.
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
  // History and quarantine entries pile up over the cases, so each case takes a file name of its
  // own and looks its detection up by path.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / ("f" + std::to_string(n++));
    write_text(file, "threat bytes");
    // n has already moved on here: file f0 is recorded at 1 ms, f1 at 2 ms, and so on.
    record({{file, sha_of(file)}}, n);
    // In the last case the entry says quarantined while the threat's bytes are still in place.
    // Content that matches the recorded digest outweighs the entry, so OnDisk is expected.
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
  // The digests are taken before the removal below; afterwards there would be no file to hash.
  record({{kept, sha_of(kept)}, {moved, sha_of(moved)}}, 0, "quick");
  fs::remove(moved);
  record({}, 100, "full");  // a later scan (cancelled or not) that found nothing
  const DetectionReport r = report();
  // Both files stay listed, but the one that is gone no longer counts as outstanding.
  EXPECT_EQ(r.outstanding, 1u);
  EXPECT_EQ(r.detections.size(), 2u);
  ASSERT_NE(find(r, kept), nullptr);
  EXPECT_EQ(find(r, kept)->state, DetectionState::OnDisk);
}

TEST_F(Detections, OneFileFoundByScanAndRealTimeProtectionIsOneDetection) {
  const fs::path file = dir_ / "twice.bin";
  write_text(file, "found twice");
  const std::string hash = sha_of(file);
  // Path and digest are the same in both scans and only the root differs, so the two hits merge:
  // `times` becomes 2, and the two record times become first and last seen.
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
  // Puts back the bytes of the scans at 10 and 20 after the scan at 30 recorded others. Compared
  // with the newest digest alone, the file would come out as Changed.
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

  // The refusal above is not remembered: with the normal budget the same cache reads the file now.
  // The second report finds the digest in the cache, so the count stays at 1.
  EXPECT_EQ(report().detections[0].state, DetectionState::OnDisk);
  EXPECT_EQ(report().detections[0].state, DetectionState::OnDisk);
  EXPECT_EQ(cache_.files_read(), 1u);

  // The file grows from 10 to 11 bytes, a change that shows in its size even if both writes get
  // the same modification time.
  write_text(file, "01234567890");
  EXPECT_EQ(report().detections[0].state, DetectionState::Changed);
  EXPECT_EQ(cache_.files_read(), 2u);
}

TEST_F(Detections, TheAnswerSaysWhichStoresAreClosedAndNothingWhenTheHistoryIs) {
  // Without a report the count is JSON null, not 0, which would read as if no threat were left.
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

TEST_F(Detections, AnotherFileRenamedIntoThePlaceIsReadAgainThoughItsSizeAndTimeAreTheSame) {
  const fs::path file = dir_ / "threat.bin";
  write_text(file, "0123456789");
  record({{file, sha_of(file)}}, 0);
  EXPECT_EQ(report().detections[0].state, DetectionState::OnDisk);

  const fs::path other = dir_ / "other.bin";
  // Ten bytes, like the threat's own content, so the size gives nothing away.
  write_text(other, "harmless!!");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // With the times copied too, size and modification time match the file already in the cache. The
  // inode still differs, since both files exist at once before the rename.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  fs::rename(other, file);

  EXPECT_EQ(report().detections[0].state, DetectionState::Changed);
  // The second read is the point: a cache that went by path, size and modification time alone
  // would stay at 1 and answer OnDisk.
  EXPECT_EQ(cache_.files_read(), 2u);
}

TEST_F(Detections, OneReportReadsNoMoreThanItsBudget) {
  const fs::path first = dir_ / "first.bin";
  const fs::path second = dir_ / "second.bin";
  write_text(first, "0123456789");
  write_text(second, "abcdefghij");
  record({{first, sha_of(first)}, {second, sha_of(second)}}, 0);
  struct Case {
    std::uint64_t budget;
    std::size_t read;  // of the two files of 10 bytes
  };
  // A file is read whole or not at all. A budget of 19 pays for the first 10 bytes and leaves 9,
  // too few for the second file, so one is read; 20 pays for both exactly.
  const Case cases[] = {{9, 0}, {10, 1}, {19, 1}, {20, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    // Each budget gets an empty cache; digests kept from an earlier case would let a file be
    // judged without a read and spoil the count.
    DigestCache fresh;
    const DetectionReport r = detection_report(history_, quarantine_, fresh, c.budget);
    const auto on_disk = std::count_if(r.detections.begin(), r.detections.end(), [](const auto& d) {
      return d.state == DetectionState::OnDisk;
    });
    // Neither file was altered, so a file that is read comes out as OnDisk and the number of such
    // states equals the number of reads.
    EXPECT_EQ(static_cast<std::size_t>(on_disk), c.read);
    EXPECT_EQ(fresh.files_read(), c.read);
    EXPECT_EQ(r.outstanding, 2u);  // what was not read is not known to be harmless
  }
}

TEST_F(Detections, TheNewestScansUpToTheLimitAreReadAndMoreAreSaidToBeThere) {
  for (int i = 0; i < 3; ++i) {
    const fs::path file = dir_ / ("scan" + std::to_string(i));
    write_text(file, "threat " + std::to_string(i));
    // Two threats a scan: the limit counts scans, not threats.
    const fs::path twin = dir_ / ("twin" + std::to_string(i));
    write_text(twin, "twin " + std::to_string(i));
    // The scans lie 10 ms apart, which makes scan2 the newest and the one left under a limit of 1.
    record({{file, sha_of(file)}, {twin, sha_of(twin)}}, i * 10);
  }
  record({}, 100);  // found nothing: takes no row
  struct Case {
    std::uint32_t max_rows;
    std::size_t detections;
    bool truncated;
  };
  // Three scans of two threats each: limit 1 gives 2 detections and limit 2 gives 4. Limit 3 fits
  // exactly and must not be called truncated, so reaching the limit is not enough to set the flag.
  const Case cases[] = {{1, 2, true}, {2, 4, true}, {3, 6, false}, {4, 6, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_rows);
    const DetectionReport r =
        detection_report(history_, quarantine_, cache_, kDetectionReadBudget, c.max_rows);
    EXPECT_EQ(r.detections.size(), c.detections);
    EXPECT_EQ(r.truncated, c.truncated);
    // The newest scans are the ones kept.
    EXPECT_NE(find(r, dir_ / "scan2"), nullptr);
  }
}

TEST_F(Detections, TheNewestQuarantineRecordOfAFileDecides) {
  struct Case {
    const char* name;
    // Entries of the file, in the order the quarantine lists them: status and time.
    std::vector<std::pair<const char*, std::int64_t>> entries;
    bool file_there;  // with other content than the scan found
    DetectionState expected;
  };
  // The time decides, not the place in the list: the first two cases hold the same entries in
  // opposite order and expect the same state. Where `restored` at 4 is newer than `quarantined` at
  // 3, the quarantine no longer has the file, so its absence from disk makes it Gone.
  const Case cases[] = {
      {"deleted, then quarantined again", {{"deleted", 5}, {"quarantined", 9}}, false,
       DetectionState::Quarantined},
      {"the same, listed newest first", {{"quarantined", 9}, {"deleted", 5}}, false,
       DetectionState::Quarantined},
      {"quarantined, then deleted", {{"quarantined", 9}, {"deleted", 12}}, false,
       DetectionState::Deleted},
      {"restored, then quarantined again", {{"restored", 3}, {"quarantined", 4}}, false,
       DetectionState::Quarantined},
      {"quarantined, then restored", {{"restored", 4}, {"quarantined", 3}}, false,
       DetectionState::Gone},
      {"quarantined, and something else written there since", {{"quarantined", 9}}, true,
       DetectionState::Quarantined},
      {"deleted, and something else written there since", {{"deleted", 9}}, true,
       DetectionState::Deleted},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarantine_.clear();
    const fs::path file = dir_ / ("q" + std::to_string(n++));
    write_text(file, "threat bytes");
    record({{file, sha_of(file)}}, n);
    fs::remove(file);
    // These bytes don't match the recorded digest, so the newest quarantine record answers for the
    // threat and the state is not Changed.
    if (c.file_there) write_text(file, "a new download");
    for (const auto& [status, at] : c.entries) {
      quarantine::QuarantineEntry e = entry_of(file, status);
      e.quarantined_at = at;
      quarantine_.push_back(e);
    }
    const DetectionReport r = report();
    const Detection* d = find(r, file);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(state_text(d->state), state_text(c.expected));
  }
}

TEST_F(Detections, AFileWhoseNameIsNotUtf8IsCheckedByItsOwnBytes) {
  // The byte E9 on its own is not valid UTF-8, and the lossy form has the replacement character
  // U+FFFD in its place. To the file system these are two different names, so both files can exist
  // side by side.
  const std::string bytes = (dir_ / "caf\xe9.exe").native();
  const std::string lossy = (dir_ / "caf\xef\xbf\xbd.exe").native();
  write_text(bytes, "threat bytes");
  // The last field carries the raw path beside the lossy text. The fixture's record() doesn't fill
  // it, so this hit is built by hand.
  scanner::ThreatHit hit{lossy, "EICAR-Test-File", "Test", sha_of(bytes), "hash", "matched", bytes};
  history_.record("scan", scanner::threats_json_text(std::vector<scanner::ThreatHit>{hit}), 1, 1, 10);
  // What the lossy text names is something else.
  write_text(lossy, "another file");

  DetectionReport r = report();
  ASSERT_EQ(r.detections.size(), 1u);
  EXPECT_EQ(r.detections[0].state, DetectionState::OnDisk);
  // Only the raw name is removed. The file under the lossy name is still there, so a lookup by the
  // text would not come out as Gone.
  fs::remove(bytes);
  r = report();
  EXPECT_EQ(r.detections[0].state, DetectionState::Gone);
}

TEST(DetectionsCommand, AQuarantineThatCannotBeReadIsNamedAmongTheClosedStores) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& db);
    bool closed;
  };
  // A quarantine that does not exist yet is no failure and must not be named. In the last case
  // creating a folder below the path makes quarantine.db itself a folder with something in it.
  const Case cases[] = {
      {"no quarantine yet", [](const fs::path&) {}, false},
      {"not a database", [](const fs::path& db) { write_text(db, std::string(4096, 'x')); }, true},
      {"a folder in its place", [](const fs::path& db) { fs::create_directories(db / "x"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directories(data);
    // Prepared before the handle is made, so the file is already in its final condition for
    // whatever opens it first.
    c.make(data / "quarantine.db");
    const auto app = std::make_shared<HeadlessAppHandle>(data);
    const auto answer = testing::call(app, "get_detections");
    ASSERT_TRUE(answer.has_value());
    // A quarantine that can't be read does not fail the command: the answer is still ok and names
    // the store instead.
    ASSERT_TRUE(answer->ok) << answer->text;
    const Json closed = answer->json()["stores_closed"];
    const bool named = std::find(closed.begin(), closed.end(), Json("quarantine")) != closed.end();
    EXPECT_EQ(named, c.closed) << answer->text;
  }
}

// A database file that is there but could not be loaded leaves the engine with the test entry
// alone: the answer says why, so the dashboard does not show the signatures as in use. Run in a
// fresh process, where no earlier test has loaded the process's database.
TEST(DetectionsCommand, SaysWhyTheSignatureDatabaseIsNotLoaded) {
  // In this style the child runs the test binary anew rather than going on from a fork, which
  // gives the fresh process the test needs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code, 0 when the reason was found in the answer, and its
  // stderr must also contain the key's name. The database file is given with its length of 8,
  // because a plain literal would end at the first NUL.
  EXPECT_EXIT(
      {
        TempDir dir;
        write_text(dir / "data/signatures.bin", std::string_view("KVSIG\0\0\0", 8));
        signatures::set_data_path(dir / "data/signatures.bin");
        const auto app = std::make_shared<HeadlessAppHandle>(dir / "data");
        const auto answer = testing::call(app, "get_detections");
        const Json unloaded = answer && answer->ok ? answer->json()["signatures_unloaded"] : Json();
        const bool said =
            unloaded.is_string() &&
            unloaded.get<std::string>().find("file too small for header") != std::string::npos;
        std::fprintf(stderr, "%s\n", answer ? answer->text.c_str() : "no answer");
        std::_Exit(said ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "signatures_unloaded");
}

}  // namespace
}  // namespace korvanel::api
