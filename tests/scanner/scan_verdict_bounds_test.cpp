// What the pipeline may take from its cache, and what a limit makes of a file: a cached verdict
// holds only for the signature database and rules that made it, and a layer that could not
// finish leaves a file "not fully scanned" while every other layer still runs on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "records/exclusions.h"
#include "records/scan_cache.h"
#include "scanner/pe_builder.h"
#include "scanner/scan_fixtures.h"
#include "scanner/scan_pipeline.h"
#include "scanner/yara_rules.h"
#include "signatures/signature_db.h"
#include "support/injected_faults.h"
#include "support/test_support.h"
#include "util/text.h"

namespace korvanel::scanner {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;
using testing::write_text;

constexpr std::string_view kMarkerRule = R"(
rule Test_Marker
{
    meta:
        severity = "Suspicious"
        description = "test marker present"
    strings:
        $a = "KORVANEL-MARKER"
    condition:
        $a
}
)";

std::vector<std::string> names(const std::vector<ThreatHit>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.signature_name);
  return out;
}

std::optional<scan_cache::CacheRow> cache_row(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const std::int64_t mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  return scan_cache::scan_cache_lookup(file, mtime_ns, st.st_size);
}

// A PE image whose heuristic score is a hit (process-injection imports).
std::string heuristic_pe() {
  auto spec = testing::plain_pe();
  spec.imports.push_back(
      {"KERNEL32.dll", {"VirtualAlloc", "WriteProcessMemory", "CreateRemoteThread"}, {}});
  return testing::build_pe(spec);
}

// The headers of an image whose one section lies `at` bytes into the file.
std::string headers_with_section_at(std::uint32_t at, std::uint32_t raw_size = 0x1000) {
  std::string head(0x200, '\0');
  head[0] = 'M';
  head[1] = 'Z';
  testing::put_u32(head, 0x3C, 0x40);
  head.replace(0x40, 4, std::string("PE\0\0", 4));
  testing::put_u16(head, 0x40 + 6, 1);
  testing::put_u16(head, 0x40 + 20, 0);
  testing::put_u32(head, 0x40 + 24 + 16, raw_size);
  testing::put_u32(head, 0x40 + 24 + 20, at);
  return head;
}

class ScanVerdictBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensure_stores();
    EXCLUSIONS_CACHE.replace({});
  }
  void TearDown() override { EXCLUSIONS_CACHE.replace({}); }

  FileOutcome scan(const fs::path& path, const signatures::SignatureDb& db,
                   const yara::RuleSet* rules) {
    ChunkBuffer buffer;
    return scan_file_outcome(path, db, rules, never_, buffer);
  }

  const std::atomic<bool> never_{false};
  TempDir dir_;
};

// A file judged clean, then a database that names its digest: every road that asks the cache
// reports it, from the stored digest alone where the rules did not change.
TEST_F(ScanVerdictBounds, ACleanRowMeetsANewDatabaseThroughItsStoredDigest) {
  const fs::path file = dir_ / "sample.bin";
  const std::string content = "harmless until the update";
  write_text(file, content);
  testing::set_mtime_secs(file, 1'600'000'000);
  const signatures::SignatureDb before;
  const yara::RuleSet& rules = testing::builtin_rule_set();
  EXPECT_THAT(scan(file, before, &rules).hits, IsEmpty());
  ASSERT_TRUE(cache_row(file));
  EXPECT_FALSE(cache_row(file)->was_threat);

  const auto updated = testing::signature_db_with({{testing::sha256_hex(content), 3, "Worm.New"}});
  ASSERT_NE(updated->identity(), before.identity());
  {
    // Not read again: a read of it would fail here and find nothing.
    const testing::FaultScope faults;
    testing::fail_next(testing::FaultCall::Read, "sample.bin", EIO, 4);
    testing::fail_next(testing::FaultCall::Open, "sample.bin", EIO, 4);
    const FileOutcome outcome = scan(file, *updated, &rules);
    EXPECT_THAT(names(outcome.hits), ElementsAre("Worm.New"));
    EXPECT_EQ(outcome.standing, FileStanding::Judged);
    EXPECT_EQ(testing::faults_fired(), 0);
  }
  // The row now holds the threat, so it is never trusted again.
  ASSERT_TRUE(cache_row(file));
  EXPECT_TRUE(cache_row(file)->was_threat);
  EXPECT_EQ(cache_row(file)->signatures_id, updated->identity());

  // The real-time re-check and a path scan see it too.
  const std::vector<fs::path> watched = {file};
  const auto rechecked = scan_watched_files_with(watched, *updated, &rules);
  EXPECT_THAT(names(rechecked.at(0).result.threats), ElementsAre("Worm.New"));
  EXPECT_THAT(names(scan_path_with(file, *updated, &rules).threats), ElementsAre("Worm.New"));
}

// A row is trusted only for the rules it was made with: other rules read the file again.
TEST_F(ScanVerdictBounds, OtherRulesReadTheFileAgain) {
  const fs::path file = dir_ / "marked.txt";
  write_text(file, "text with KORVANEL-MARKER in it");
  const signatures::SignatureDb db;
  const yara::RuleSet& before = testing::builtin_rule_set();
  EXPECT_THAT(scan(file, db, &before).hits, IsEmpty());
  ASSERT_TRUE(cache_row(file));
  EXPECT_EQ(cache_row(file)->rules_id, engine_identity(db, &before).rules);

  const yara::RuleSet after = testing::rule_set_from(kMarkerRule);
  ASSERT_NE(after.identity(), before.identity());
  EXPECT_THAT(names(scan(file, db, &after).hits), ElementsAre("Test_Marker"));
  // The same rules again: the same identity, so an unchanged clean file is not read again.
  const yara::RuleSet again = testing::rule_set_from(kMarkerRule);
  EXPECT_EQ(again.identity(), after.identity());
  const fs::path clean = dir_ / "clean.txt";
  write_text(clean, "nothing");
  EXPECT_THAT(scan(clean, db, &after).hits, IsEmpty());
  const testing::FaultScope faults;
  testing::fail_next(testing::FaultCall::Open, "clean.txt", EIO, 2);
  EXPECT_EQ(scan(clean, db, &again).standing, FileStanding::Passed);
  EXPECT_EQ(testing::faults_fired(), 0);
}

// Rows written before they held the engine's identity are trusted by no engine.
TEST_F(ScanVerdictBounds, ARowWithoutAnIdentityIsNotTrusted) {
  const fs::path file = dir_ / "old-row.bin";
  const std::string content = "scanned by an older program";
  write_text(file, content);
  testing::set_mtime_secs(file, 1'600'000'000);
  scan_cache::scan_cache_upsert(file, 1'600'000'000LL * 1'000'000'000LL,
                                static_cast<std::int64_t>(content.size()),
                                testing::sha256_hex(content), false);
  const auto db = testing::signature_db_with({{testing::sha256_hex(content), 2, "Old.Threat"}});
  EXPECT_THAT(names(scan(file, *db, &testing::builtin_rule_set()).hits), ElementsAre("Old.Threat"));
}

// A threat found by this very engine in a file unchanged since is reported again, hit for hit
// (raised together once, the path's own bytes kept), by every road, without reading the file.
TEST_F(ScanVerdictBounds, AnUnchangedThreatIsReportedFromItsRowWithoutReading) {
  const yara::RuleSet rules = testing::rule_set_from(kMarkerRule);
  const std::string marked = "text with KORVANEL-MARKER in it";
  const auto db = testing::signature_db_with({{testing::sha256_hex(marked), 2, "Trojan.Marked"}});
  const struct {
    std::string name;
    std::string content;
    std::vector<std::string> hits;
  } cases[] = {
      {"marked.txt", marked, {"Trojan.Marked", "Test_Marker"}},
      {"caf\xff.com", testing::eicar_bytes(), {"EICAR-Test-File"}},
      {"inject.exe", heuristic_pe(), {"PE-Heuristic"}},
  };
  for (const auto& c : cases) {
    const fs::path file = dir_ / c.name;
    write_text(file, c.content);
    const FileOutcome first = scan(file, *db, &rules);
    ASSERT_THAT(names(first.hits), ::testing::ElementsAreArray(c.hits)) << c.name;
    ASSERT_TRUE(cache_row(file)) << c.name;
    EXPECT_TRUE(cache_row(file)->was_threat) << c.name;

    // Any read of it would fail here and find nothing.
    const testing::FaultScope faults;
    testing::fail_next(testing::FaultCall::Open, c.name, EIO, 8);
    testing::fail_next(testing::FaultCall::Read, c.name, EIO, 8);
    const FileOutcome again = scan(file, *db, &rules);
    EXPECT_EQ(again.standing, FileStanding::Judged) << c.name;
    EXPECT_EQ(again.hits, first.hits) << c.name;
    const ScanResult path_scan = scan_path_with(file, *db, &rules);
    EXPECT_EQ(path_scan.threats, first.hits) << c.name;
    EXPECT_EQ(path_scan.files_unreadable, 0u) << c.name;
    EXPECT_EQ(testing::faults_fired(), 0) << c.name;

    // A watch's road opens the file itself, and then reads none of it.
    testing::clear_faults();
    testing::fail_next(testing::FaultCall::Read, c.name, EIO, 8);
    const std::vector<fs::path> watched = {file};
    EXPECT_EQ(scan_watched_files_with(watched, *db, &rules).at(0).result.threats, first.hits)
        << c.name;
    EXPECT_EQ(testing::faults_fired(), 0) << c.name;
  }
}

// What a threat's row does not vouch for is read again: another database or other rules, a
// changed file, a row that holds no hits (written before they were kept); and a digest excluded
// since is not reported.
TEST_F(ScanVerdictBounds, AThreatRowVouchesOnlyForItsEngineAndItsFile) {
  const yara::RuleSet rules = testing::rule_set_from(kMarkerRule);
  const yara::RuleSet other_rules = testing::rule_set_from(std::string(kMarkerRule) + " ");
  const std::string content = "text with KORVANEL-MARKER in it";
  const std::string hash = testing::sha256_hex(content);
  const auto db = testing::signature_db_with({{hash, 2, "Trojan.Marked"}});
  const auto other_db = testing::signature_db_with({{hash, 3, "Trojan.Renamed"}});
  ASSERT_NE(db->identity(), other_db->identity());
  ASSERT_NE(engine_identity(*db, &rules), engine_identity(*db, &other_rules));
  const std::int64_t mtime_ns = 1'600'000'000LL * 1'000'000'000LL;

  enum class Change { Database, Rules, Time, RowWithoutHits, ExcludedDigest };
  const struct {
    Change change;
    bool read;
  } cases[] = {
      {Change::Database, true},       {Change::Rules, true},           {Change::Time, true},
      {Change::RowWithoutHits, true}, {Change::ExcludedDigest, false},
  };
  for (const auto& c : cases) {
    const auto label = static_cast<int>(c.change);
    const fs::path file = dir_ / "marked.txt";
    write_text(file, content);
    testing::set_mtime_secs(file, 1'600'000'000);
    ASSERT_FALSE(scan(file, *db, &rules).hits.empty()) << label;
    const signatures::SignatureDb* scan_db = db.get();
    const yara::RuleSet* scan_rules = &rules;
    switch (c.change) {
      case Change::Database:
        scan_db = other_db.get();
        break;
      case Change::Rules:
        scan_rules = &other_rules;
        break;
      case Change::Time:
        testing::set_mtime_secs(file, 1'600'000'001);
        break;
      case Change::RowWithoutHits: {
        const EngineIdentity engine = engine_identity(*db, &rules);
        scan_cache::scan_cache_upsert(file, mtime_ns, static_cast<std::int64_t>(content.size()),
                                      hash, true, engine.signatures, engine.rules);
        break;
      }
      case Change::ExcludedDigest:
        EXCLUSIONS_CACHE.replace({{}, {hash}, {}});
        break;
    }
    const testing::FaultScope faults;
    testing::fail_next(testing::FaultCall::Open, "marked.txt", EIO, 1);
    const FileOutcome outcome = scan(file, *scan_db, scan_rules);
    EXPECT_EQ(testing::faults_fired(), c.read ? 1 : 0) << label;
    EXPECT_EQ(outcome.standing, c.read ? FileStanding::Unreadable : FileStanding::Passed) << label;
    EXPECT_THAT(outcome.hits, IsEmpty()) << label;
    EXCLUSIONS_CACHE.replace({});
    scan_cache::clear_scan_cache();
  }
}

// The YARA layer passing its time bound stops that layer only: the signature before it and the
// PE layers after it still judge the file, which is not fully scanned and never cached.
TEST_F(ScanVerdictBounds, AYaraTimeBoundLeavesTheOtherLayersRunning) {
  const yara::RuleSet endless = testing::rule_set_from(testing::kEndlessRule);
  ASSERT_NE(endless.get(), nullptr);
  const std::string pe = heuristic_pe();
  const fs::path file = dir_ / "slow.exe";
  write_text(file, pe);
  const auto db = testing::signature_db_with({{testing::sha256_hex(pe), 2, "Trojan.Slow"}});
  const FileOutcome outcome = scan(file, *db, &endless);
  EXPECT_EQ(outcome.standing, FileStanding::NotFullyScanned);
  EXPECT_THAT(names(outcome.hits), ElementsAre("Trojan.Slow", "PE-Heuristic"));
  EXPECT_FALSE(cache_row(file));

  // Clean by every layer that finished is still no clean verdict.
  const fs::path plain = dir_ / "slow.txt";
  write_text(plain, "nothing a layer finds");
  const ScanResult result = scan_path_with(plain, *db, &endless);
  EXPECT_THAT(result.threats, IsEmpty());
  EXPECT_EQ(result.files_unreadable, 1u);
  EXPECT_EQ(result.files_not_fully_scanned, 1u);
  EXPECT_THAT(result.files_left_out,
              ElementsAre(LeftOutFile{plain.string(), 21, LeftOutReason::NotFullyScanned}));
  EXPECT_FALSE(cache_row(plain));
}

// An image larger than a whole read gets the PE layers on its headers and sections; one whose
// sections lie past what they read is not fully scanned, on every road.
TEST_F(ScanVerdictBounds, ALargeImageIsJudgedOnItsSectionsOrNotFullyScanned) {
  const signatures::SignatureDb db;
  const std::uint64_t large = kMaxAnalysedSize + (4 << 20);
  testing::write_sparse(dir_ / "padded.exe", large, heuristic_pe());
  const FileOutcome padded = scan(dir_ / "padded.exe", db, nullptr);
  EXPECT_EQ(padded.standing, FileStanding::Judged);
  EXPECT_THAT(names(padded.hits), ElementsAre("PE-Heuristic"));

  const struct {
    const char* name;
    std::string head;
    FileStanding standing;
  } cases[] = {
      {"far.exe", headers_with_section_at(kMaxAnalysedSize + (1 << 20)),
       FileStanding::NotFullyScanned},
      {"near.exe", headers_with_section_at(1 << 20), FileStanding::Judged},
      // Headers whose PE signature lies past the start read cannot be told.
      {"late-headers.exe",
       [] {
         std::string head(0x200, '\0');
         head[0] = 'M';
         head[1] = 'Z';
         testing::put_u32(head, 0x3C, 8u << 20);
         return head;
       }(),
       FileStanding::NotFullyScanned},
      {"text.txt", "MZ is only how this text begins", FileStanding::Judged},
  };
  for (const auto& c : cases) {
    testing::write_sparse(dir_ / c.name, large, c.head);
    EXPECT_EQ(scan(dir_ / c.name, db, nullptr).standing, c.standing) << c.name;
    EXPECT_EQ(cache_row(dir_ / c.name).has_value(), c.standing == FileStanding::Judged) << c.name;
  }
  // The watch's road counts it as the path scan does.
  const std::vector<fs::path> watched = {dir_ / "far.exe", dir_ / "near.exe"};
  const auto scans = scan_watched_files_with(watched, db, nullptr);
  EXPECT_EQ(scans[0].result.files_unreadable, 1u);
  EXPECT_EQ(scans[0].result.files_not_fully_scanned, 1u);
  EXPECT_THAT(
      scans[0].result.files_left_out,
      ElementsAre(LeftOutFile{(dir_ / "far.exe").string(), large, LeftOutReason::NotFullyScanned}));
  EXPECT_EQ(scans[1].result.files_unreadable, 0u);
}

// A scan of many files, whose large files' digests are made across its workers while YARA scans
// them, judges large images as a scan of each alone does: their PE layers run on their sections.
TEST_F(ScanVerdictBounds, AScanOfManyFilesJudgesLargeImagesAsAScanOfOneDoes) {
  const signatures::SignatureDb db;
  const std::uint64_t large = kMaxAnalysedSize + (4 << 20);
  const struct {
    const char* name;
    std::string head;
    FileStanding standing;
    std::vector<std::string> hits;
  } cases[] = {
      {"padded.exe", heuristic_pe(), FileStanding::Judged, {"PE-Heuristic"}},
      {"far.exe",
       headers_with_section_at(kMaxAnalysedSize + (1 << 20)),
       FileStanding::NotFullyScanned,
       {}},
      {"near.exe", headers_with_section_at(1 << 20), FileStanding::Judged, {}},
      {"text.txt", "MZ is only how this text begins", FileStanding::Judged, {}},
      {"plain.bin", "no image at all", FileStanding::Judged, {}},
  };
  for (const auto& c : cases) testing::write_sparse(dir_ / c.name, large, c.head);
  FileList files;
  collect_path_files(dir_.path(), files);
  ASSERT_EQ(files.size(), std::size(cases));
  const FilesScan scan = scan_files_followed(files, db, nullptr, never_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t index = files.size();
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (files.path(i) == dir_ / c.name) index = i;
    }
    ASSERT_LT(index, files.size());
    EXPECT_EQ(scan.standings[index], c.standing);
    std::vector<std::string> hits;
    for (const ThreatHit& hit : scan.threats) {
      if (hit.path == (dir_ / c.name).string()) hits.push_back(hit.signature_name);
    }
    EXPECT_EQ(hits, c.hits);
  }
}

// A file a watch reported that the user excluded by its path is left alone like any other.
TEST_F(ScanVerdictBounds, AWatchedFileExcludedByPathIsLeftOut) {
  write_text(dir_ / "kept.com", testing::eicar_bytes());
  write_text(dir_ / "excluded.com", testing::eicar_bytes());
  EXCLUSIONS_CACHE.replace({{text::path_text(dir_ / "excluded.com")}, {}, {}});
  const std::vector<fs::path> watched = {dir_ / "kept.com", dir_ / "excluded.com"};
  const signatures::SignatureDb db;
  const auto scans = scan_watched_files_with(watched, db, nullptr);
  EXPECT_THAT(names(scans[0].result.threats), ElementsAre("EICAR-Test-File"));
  EXPECT_THAT(scans[1].result.threats, IsEmpty());
  EXPECT_FALSE(cache_row(dir_ / "excluded.com"));
}

TEST(PeImageExtent, ReadsOnlyWhatTheHeadHolds) {
  const std::string sound = headers_with_section_at(0x400, 0x200);
  const auto bytes = [](const std::string& text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                         text.size());
  };
  EXPECT_EQ(pe_image_extent(bytes(sound), 1 << 20), 0x600u);
  EXPECT_EQ(pe_image_extent(bytes(sound), 0x500), 0x500u);  // capped at the file's size
  bool beyond = true;
  EXPECT_EQ(pe_image_extent(bytes(sound.substr(0, 0x60)), 1 << 20, &beyond), std::nullopt);
  EXPECT_TRUE(beyond);  // the section table lies past the head
  EXPECT_EQ(pe_image_extent(bytes(sound.substr(0, 0x3F)), 1 << 20, &beyond), std::nullopt);
  EXPECT_FALSE(beyond);
  std::string no_signature = sound;
  no_signature[0x40] = 'X';
  EXPECT_EQ(pe_image_extent(bytes(no_signature), 1 << 20, &beyond), std::nullopt);
  EXPECT_FALSE(beyond);
  std::string many_sections = sound;
  testing::put_u16(many_sections, 0x40 + 6, 0xFFFF);
  EXPECT_EQ(pe_image_extent(bytes(many_sections), 1 << 20, &beyond), std::nullopt);
  EXPECT_FALSE(beyond);  // 65,535 sections do not fit the file either
  std::string far_signature = sound;
  testing::put_u32(far_signature, 0x3C, 0xFFFFFFF0);
  EXPECT_EQ(pe_image_extent(bytes(far_signature), 1 << 20, &beyond), std::nullopt);
  EXPECT_FALSE(beyond);
}

}  // namespace
}  // namespace korvanel::scanner
