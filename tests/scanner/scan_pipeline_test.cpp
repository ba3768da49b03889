#include "scanner/scan_pipeline.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/without_file_access_rights.h"
#include "records/exclusions.h"
#include "records/scan_cache.h"
#include "scanner/ml_classifier.h"
#include "scanner/pe_analysis.h"
#include "scanner/pe_builder.h"
#include "scanner/scan_fixtures.h"
#include "scanner/sha256_lanes.h"
#include "signatures/signature_db.h"
#include "support/test_support.h"
#include "util/text.h"

namespace korvanel::scanner {
namespace {

namespace fs = std::filesystem;
using testing::eicar_bytes;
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
        $a = "KORVANEL-PIPELINE-MARKER"
    condition:
        $a
}
)";

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensure_stores();
    EXCLUSIONS_CACHE.replace({});
  }
  void TearDown() override { EXCLUSIONS_CACHE.replace({}); }

  std::vector<ThreatHit> scan(const fs::path& path, const yara::RuleSet* rules = nullptr) {
    return scan_file(path, overlay_, rules != nullptr ? rules : &testing::builtin_rule_set(),
                     never_);
  }

  static std::vector<std::string> match_types(const std::vector<ThreatHit>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit.match_type);
    return out;
  }

  const signatures::SignatureDb overlay_;
  const std::atomic<bool> never_{false};
  TempDir dir_;
};

TEST_F(Pipeline, EicarGivesOneUnescalatedSignatureHit) {
  write_text(dir_ / "eicar.com", eicar_bytes());
  const std::string shown = text::path_text(dir_ / "eicar.com");
  EXPECT_THAT(
      scan(dir_ / "eicar.com"),
      ElementsAre(ThreatHit{shown, "EICAR-Test-File", "Test", std::string(signatures::kEicarSha256),
                            "hash", "Known malware family 'EICAR' (SHA-256 match)"}));
}

// The test file in every form its definition allows (the bare string, or white space after it up
// to 128 bytes, as echo writes it) is one hit of severity Test under the database's one name,
// with or without the shipped rules; anything more after the string is no test file.
TEST_F(Pipeline, EicarHasTheDatabasesNameInEveryFormItsDefinitionAllows) {
  std::ostringstream errors;
  const yara::RuleSet shipped =
      yara::compile_rules_from(fs::path(KORVANEL_SOURCE_RESOURCES) / "rules", errors);
  ASSERT_EQ(errors.str(), "");
  const std::string padded = "Test string of signature EICAR-Test-File followed by white space";
  const struct {
    const char* name;
    std::string tail;
    std::optional<std::string> description;  // none: no hit
  } forms[] = {
      {"bare", "", "Known malware family 'EICAR' (SHA-256 match)"},
      {"line end", "\n", padded},
      {"CR LF, tab, space and Ctrl-Z", "\r\n\t \x1a", padded},
      {"white space to 128 bytes", std::string(60, ' '), padded},
      {"white space past 128 bytes", std::string(61, ' '), std::nullopt},
      {"other text after", "\nx", std::nullopt},
  };
  for (const auto& form : forms) {
    for (const yara::RuleSet* rules : {static_cast<const yara::RuleSet*>(nullptr), &shipped}) {
      SCOPED_TRACE(std::string(form.name) + (rules ? ", shipped rules" : ", built-in rules"));
      write_text(dir_ / "eicar.com", eicar_bytes() + form.tail);
      const std::vector<ThreatHit> hits = scan(dir_ / "eicar.com", rules);
      if (!form.description) {
        EXPECT_THAT(hits, ::testing::IsEmpty());
        continue;
      }
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].signature_name, "EICAR-Test-File");
      EXPECT_EQ(hits[0].severity, "Test");
      EXPECT_EQ(hits[0].match_type, "hash");
      EXPECT_EQ(hits[0].description, *form.description);
    }
  }
}

TEST_F(Pipeline, AHitOnANameThatIsNotUtf8CarriesThePathsOwnBytes) {
  const fs::path file = dir_ / "evil\xff\xfe.com";
  write_text(file, eicar_bytes());
  const auto hits = scan(file);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, text::path_text(file));  // the lossy text names no file
  EXPECT_EQ(hits[0].path_bytes, file.native());
  const Json shown = to_json(hits[0]);
  ASSERT_TRUE(shown.contains("path_bytes"));
  std::string back;
  for (const auto& byte : shown["path_bytes"]) back += static_cast<char>(byte.get<int>());
  EXPECT_EQ(back, file.native());
  // A UTF-8 name has no second form.
  write_text(dir_ / "plain.com", eicar_bytes());
  const auto plain = scan(dir_ / "plain.com");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_TRUE(plain[0].path_bytes.empty());
  EXPECT_FALSE(to_json(plain[0]).contains("path_bytes"));
}

TEST_F(Pipeline, SignatureAndYaraHitsAreEachRaisedOneStep) {
  // In the hashing buffer, read whole into the worker's buffer, and hashed in pieces and mapped.
  for (const std::size_t padding : {std::size_t{0}, std::size_t{1} << 20, std::size_t{5} << 20}) {
    const std::string content =
        "payload KORVANEL-PIPELINE-MARKER payload" + std::string(padding, 'p');
    write_text(dir_ / "both.txt", content);
    const auto db = testing::signature_db_with({{testing::sha256_hex(content), 2, "Trojan.Test"}});
    const yara::RuleSet rules = testing::rule_set_from(kMarkerRule);
    const std::atomic<bool> never{false};
    const auto hits = scan_file(dir_ / "both.txt", *db, &rules, never);
    ASSERT_EQ(hits.size(), 2u) << padding;
    EXPECT_EQ(hits[0].signature_name, "Trojan.Test");
    EXPECT_EQ(hits[0].severity, "Critical");
    EXPECT_EQ(hits[0].description, "Known malware family 'Trojan.Test' (SHA-256 match)");
    EXPECT_EQ(hits[1].signature_name, "Test_Marker");
    EXPECT_EQ(hits[1].severity, "High");
    EXPECT_EQ(hits[1].match_type, "yara_rule");
    EXPECT_EQ(hits[1].description, "test marker present");
    EXPECT_EQ(hits[1].hash, testing::sha256_hex(content));
  }
}

TEST_F(Pipeline, UnchangedCleanFileIsAnsweredFromTheCacheWithoutReading) {
  // Same size and mtime after the rewrite: only a cache hit can make the EICAR content read clean.
  const fs::path file = dir_ / "doc.txt";
  write_text(file, std::string(eicar_bytes().size(), 'a'));
  testing::set_mtime_secs(file, 1'600'000'000);
  EXPECT_THAT(scan(file), IsEmpty());
  write_text(file, eicar_bytes());
  testing::set_mtime_secs(file, 1'600'000'000);
  EXPECT_THAT(scan(file), IsEmpty());
  testing::set_mtime_secs(file, 1'600'000'001);
  EXPECT_THAT(match_types(scan(file)), ElementsAre("hash"));
}

TEST_F(Pipeline, KnownThreatLeftInPlaceIsReportedOnEveryScan) {
  const fs::path file = dir_ / "eicar.com";
  write_text(file, eicar_bytes());
  EXPECT_THAT(match_types(scan(file)), ElementsAre("hash"));
  EXPECT_THAT(match_types(scan(file)), ElementsAre("hash"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const std::int64_t mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  EXPECT_EQ(scan_cache::scan_cache_lookup_hash(file, mtime_ns, st.st_size),
            std::string(signatures::kEicarSha256));
  EXPECT_FALSE(has_clean_cache_row(file, mtime_ns, st.st_size,
                                   engine_identity(overlay_, &testing::builtin_rule_set())));
}

TEST_F(Pipeline, ExclusionsStopThePipelineAndLeaveNoCacheRow) {
  write_text(dir_ / "by-hash.com", eicar_bytes());
  write_text(dir_ / "by-path.com", eicar_bytes());
  write_text(dir_ / "by-ext.EXE", eicar_bytes());
  EXCLUSIONS_CACHE.replace(
      {{text::path_text(dir_ / "by-path.com")}, {std::string(signatures::kEicarSha256)}, {".exe"}});
  for (const char* name : {"by-hash.com", "by-path.com", "by-ext.EXE"}) {
    EXPECT_THAT(scan(dir_ / name), IsEmpty()) << name;
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0);
    const std::int64_t mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
    EXPECT_EQ(scan_cache::scan_cache_lookup_hash(dir_ / name, mtime_ns, st.st_size), std::nullopt)
        << name;
  }
}

TEST_F(Pipeline, CancelledScanFindsNothingAndWritesNoRow) {
  write_text(dir_ / "eicar.com", eicar_bytes());
  const std::atomic<bool> cancel{true};
  EXPECT_THAT(scan_file(dir_ / "eicar.com", overlay_, nullptr, cancel), IsEmpty());
  EXPECT_THAT(match_types(scan(dir_ / "eicar.com")), ElementsAre("hash"));
}

TEST_F(Pipeline, ThingsThatAreNotRegularFilesNeverHang) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_THAT(scan(dir_ / "fifo"), IsEmpty());
  EXPECT_THAT(scan("/dev/zero"), IsEmpty());
  EXPECT_THAT(scan(dir_ / "missing"), IsEmpty());
  EXPECT_THAT(scan(dir_.path()), IsEmpty());
  fs::create_symlink("/dev/zero", dir_ / "zero-link");
  EXPECT_EQ(scan_path_with(dir_ / "zero-link", overlay_, nullptr).files_scanned, 0u);
  EXPECT_EQ(scan_path_with("/dev/zero", overlay_, nullptr).files_scanned, 0u);
}

// A PE image whose heuristic score is exactly 50 (process-injection imports).
std::string injecting_pe() {
  auto spec = testing::plain_pe();
  spec.imports.push_back(
      {"KERNEL32.dll", {"VirtualAlloc", "WriteProcessMemory", "CreateRemoteThread"}, {}});
  return testing::build_pe(spec);
}

// Files up to the limit are read whole; a larger image gets the PE layers on its headers and
// sections, read again, whatever the file's size.
TEST_F(Pipeline, PeLayersRunWhateverTheFilesSize) {
  const std::string pe = injecting_pe();
  ASSERT_EQ(pe_analysis::analyze_bytes(pe)->score, 50u);
  write_text(dir_ / "small.exe", pe);
  testing::write_sparse(dir_ / "exact.exe", kMaxAnalysedSize, pe);
  testing::write_sparse(dir_ / "over.exe", kMaxAnalysedSize + 1, pe);
  const auto has_pe_hit = [&](const char* name) {
    const auto types = match_types(scan(dir_ / name));
    return std::find(types.begin(), types.end(), "heuristic") != types.end();
  };
  EXPECT_TRUE(has_pe_hit("small.exe"));
  // Read whole into the worker's buffer (above 64 KiB, up to 4 MiB), and beyond that.
  testing::write_sparse(dir_ / "mid.exe", 1 << 20, pe);
  testing::write_sparse(dir_ / "whole.exe", 4 << 20, pe);
  testing::write_sparse(dir_ / "above.exe", (4 << 20) + 1, pe);
  EXPECT_TRUE(has_pe_hit("mid.exe"));
  EXPECT_TRUE(has_pe_hit("whole.exe"));
  EXPECT_TRUE(has_pe_hit("above.exe"));
  EXPECT_TRUE(has_pe_hit("exact.exe"));
  EXPECT_TRUE(has_pe_hit("over.exe"));

  const auto hits = scan(dir_ / "small.exe");
  const auto pe_hit_it = std::find_if(
      hits.begin(), hits.end(), [](const ThreatHit& h) { return h.match_type == "heuristic"; });
  ASSERT_NE(pe_hit_it, hits.end());
  EXPECT_EQ(pe_hit_it->signature_name, "PE-Heuristic");
  EXPECT_EQ(pe_hit_it->description,
            "PE risk score 50 \u2014 process injection imports (VirtualAlloc + "
            "WriteProcessMemory + CreateRemoteThread)");
}

// The bytes this process has read through read calls so far (mapped bytes do not count).
std::optional<std::uint64_t> bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    std::uint64_t value = 0;
    if (!(io >> value)) break;
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

// A file of `size` bytes of a pattern that starts as `head` and ends with `tail`.
std::string patterned(std::size_t size, std::string_view head, std::string_view tail) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4093) % 251);
  bytes.replace(0, head.size(), head);
  bytes.replace(size - tail.size(), tail.size(), tail);
  return bytes;
}

TEST_F(Pipeline, EveryLayerOfAFileUpToFiftyMebibytesComesFromOneRead) {
  const std::optional<std::uint64_t> before_all = bytes_read_by_process();
  if (!before_all) GTEST_SKIP() << "no /proc/self/io here";
  const yara::RuleSet rules = testing::rule_set_from(kMarkerRule);
  // Past the worker's kept buffer, and the largest file the PE layers look at; the rule's marker
  // at the very end, so every layer must see the whole file. A PE image is read whole for its
  // layers; what is none is hashed as it is read and mapped for the rules.
  const struct {
    std::string head;
    std::vector<std::string> types;
  } kinds[] = {
      {injecting_pe(), {"yara_rule", "heuristic"}},
      {"plain text, no image", {"yara_rule"}},
  };
  for (const auto& kind : kinds) {
    for (const std::size_t size : {(std::size_t{4} << 20) + 1, std::size_t{kMaxAnalysedSize}}) {
      const std::string bytes = patterned(size, kind.head, "KORVANEL-PIPELINE-MARKER");
      const fs::path file = dir_ / fmt::format("f{}-{}.exe", size, kind.types.size());
      write_text(file, bytes);
      const std::uint64_t before = *bytes_read_by_process();
      const std::vector<ThreatHit> hits = scan(file, &rules);
      const std::uint64_t read = *bytes_read_by_process() - before;
      EXPECT_THAT(match_types(hits), ::testing::IsSupersetOf(kind.types)) << size;
      for (const ThreatHit& hit : hits) EXPECT_EQ(hit.hash, testing::sha256_hex(bytes)) << size;
      // The file once, and a little for the stores' own pages.
      EXPECT_GE(read, size);
      EXPECT_LT(read, size + (1 << 20)) << size;
    }
  }
}

// Truncates `file` to nothing as soon as something opens it.
class TruncatedWhenOpened {
 public:
  explicit TruncatedWhenOpened(const fs::path& file) : file_(file) {
    handle_ = ::inotify_init1(IN_CLOEXEC);
    if (handle_ >= 0 && ::inotify_add_watch(handle_, file.c_str(), IN_OPEN) >= 0) {
      thread_ = std::thread([this] {
        pollfd wait{handle_, POLLIN, 0};
        if (::poll(&wait, 1, 20'000) == 1) truncated_ = ::truncate(file_.c_str(), 0) == 0;
      });
    }
  }
  TruncatedWhenOpened(const TruncatedWhenOpened&) = delete;
  TruncatedWhenOpened& operator=(const TruncatedWhenOpened&) = delete;
  ~TruncatedWhenOpened() {
    if (thread_.joinable()) thread_.join();
    if (handle_ >= 0) ::close(handle_);
  }
  bool watching() const { return thread_.joinable(); }
  // Waits for the truncation; whether it happened.
  bool truncated() {
    if (thread_.joinable()) thread_.join();
    return truncated_;
  }

 private:
  fs::path file_;
  int handle_ = -1;
  std::thread thread_;
  bool truncated_ = false;
};

TEST_F(Pipeline, AFileTruncatedWhileItIsReadIsNeverTakenForCleanFromBytesItLost) {
  const yara::RuleSet rules = testing::rule_set_from(kMarkerRule);
  // Read whole into memory (an image), hashed in pieces and mapped for YARA (a text of the same
  // size, and any file too large to be read whole).
  const struct {
    std::size_t size;
    std::string_view head;
  } cases[] = {
      {std::size_t{20} << 20, "MZ"},
      {std::size_t{20} << 20, "text"},
      {std::size_t{kMaxAnalysedSize} + (8 << 20), "MZ"},
  };
  for (const auto& [size, head] : cases) {
    const std::string bytes = patterned(size, head, "KORVANEL-PIPELINE-MARKER");
    const fs::path folder = dir_ / fmt::format("d{}-{}", size, head);
    const fs::path file = folder / "f.bin";
    write_text(file, bytes);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const std::int64_t mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
    ScanResult result;
    {
      TruncatedWhenOpened truncating(file);
      ASSERT_TRUE(truncating.watching());
      result = scan_path_with(folder, overlay_, &rules);
      ASSERT_TRUE(truncating.truncated());
    }
    // Wherever the truncation fell, the file is unreadable, or it was read whole before it: its
    // row then holds the whole file's digest and records the marker's hit.
    ASSERT_EQ(result.files_scanned, 1u);
    const auto row = scan_cache::scan_cache_lookup(file, mtime_ns, static_cast<std::int64_t>(size));
    if (result.files_unreadable == 1) {
      EXPECT_FALSE(row) << size;
      EXPECT_THAT(result.threats, IsEmpty()) << size;
    } else {
      ASSERT_TRUE(row) << size;
      EXPECT_EQ(row->hash, testing::sha256_hex(bytes)) << size;
      EXPECT_TRUE(row->was_threat) << size;
    }
  }
}

TEST(PipelineHits, PeScoreThreshold) {
  const struct {
    std::uint32_t score;
    bool hit;
  } cases[] = {{0, false}, {49, false}, {50, true}, {145, true}};
  for (const auto& c : cases) {
    const auto hit = pe_hit("p", "h", {{"a", "b"}, c.score});
    EXPECT_EQ(hit.has_value(), c.hit) << c.score;
    if (hit) {
      EXPECT_EQ(*hit, (ThreatHit{"p", "PE-Heuristic", "Suspicious", "h", "heuristic",
                                 fmt::format("PE risk score {} \u2014 a; b", c.score)}));
    }
  }
}

TEST(PipelineHits, ClassifierNeedsMoreThan64AndAVerdict) {
  using ml::ClassifierVerdict;
  const std::vector<ml::Feature> features = {{"entropy.max", "x", 10},
                                             {"imports.none", "x", 0},
                                             {"strings.url", "x", 30},
                                             {"pe.tls", "x", 10},
                                             {"a", "x", 5},
                                             {"b", "x", 5},
                                             {"c", "x", 5},
                                             {"neg", "x", -5}};
  const struct {
    std::uint8_t score;
    ClassifierVerdict verdict;
    const char* severity;  // nullptr: no hit
  } cases[] = {
      {64, ClassifierVerdict::Suspicious, nullptr},
      {65, ClassifierVerdict::LikelyMalicious, "High"},
      {65, ClassifierVerdict::Suspicious, "Suspicious"},
      {90, ClassifierVerdict::Benign, nullptr},
  };
  for (const auto& c : cases) {
    const ml::ClassifierResult result{features, "heuristic-v2", c.verdict, c.score};
    const auto hit = classifier_hit("p", "h", result);
    ASSERT_EQ(hit.has_value(), c.severity != nullptr) << int{c.score};
    if (!hit) continue;
    EXPECT_EQ(hit->signature_name, "ML-Heuristic (heuristic-v2)");
    EXPECT_EQ(hit->severity, c.severity);
    EXPECT_EQ(hit->match_type, "ml_classifier");
    // Highest points first, ties in list order, five at most, none without points.
    EXPECT_EQ(hit->description,
              fmt::format("Risk score {}/100 \u2014 top features: strings.url=30, "
                          "entropy.max=10, pe.tls=10, a=5, b=5",
                          c.score));
  }
  const ml::ClassifierResult bare{
      {{"x", "y", 0}}, "heuristic-v2", ClassifierVerdict::LikelyMalicious, 70};
  EXPECT_EQ(classifier_hit("p", "h", bare)->description, "Risk score 70/100 \u2014 top features: ");
}

TEST(FileOrder, LargestFilesStartFirstAndEveryFileRunsOnce) {
  FileList files;
  const std::uint64_t sizes[] = {5, 100, 5, 50, 0, 100};
  for (std::size_t i = 0; i < std::size(sizes); ++i) files.add("/f" + std::to_string(i), sizes[i]);
  EXPECT_EQ(largest_first(files), (std::vector<std::size_t>{1, 5, 3, 0, 2, 4}));

  // Far more bodies than workers: each index runs exactly once.
  std::vector<std::atomic<int>> runs(10'000);
  for_each_file(runs.size(), [&](std::size_t i, ChunkBuffer&) { runs[i].fetch_add(1); });
  EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](const auto& n) { return n.load() == 1; }));
}

TEST(PipelineHits, EscalationNeedsTwoHits) {
  std::vector<ThreatHit> one = {{"p", "n", "Test", "h", "hash", "d"}};
  escalate_multiple_hits(one);
  EXPECT_EQ(one[0].severity, "Test");
  std::vector<ThreatHit> three = {{"p", "n", "Test", "h", "hash", "d"},
                                  {"p", "n", "Critical", "h", "yara_rule", "d"},
                                  {"p", "n", "high", "h", "yara_rule", "d"}};
  escalate_multiple_hits(three);
  EXPECT_EQ(three[0].severity, "Suspicious");
  EXPECT_EQ(three[1].severity, "Critical");
  EXPECT_EQ(three[2].severity, "high");
}

class PathScan : public Pipeline {
 protected:
  std::vector<std::string> collected(const fs::path& root) {
    FileList files;
    collect_path_files(root, files);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < files.size(); ++i) {
      out.push_back(fs::path(files[i]).lexically_relative(dir_.path()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(PathScan, CollectsOnlyRegularFilesWithinTheLimitThatAreNotExcluded) {
  TempDir outside;
  write_text(outside / "eicar.com", eicar_bytes());
  write_text(dir_ / "a.txt", "a");
  write_text(dir_ / "sub/b.txt", "b");
  write_text(dir_ / "skipped/c.txt", "c");
  write_text(dir_ / "skipped/deeper/d.txt", "d");
  write_text(dir_ / "excluded.txt", "e");
  write_text(dir_ / "tool.DLL", "f");
  testing::write_sparse(dir_ / "limit.bin", kMaxCollectedSize);
  testing::write_sparse(dir_ / "over.bin", kMaxCollectedSize + 1);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(outside / "eicar.com", dir_ / "file-link");
  fs::create_symlink(outside.path(), dir_ / "folder-link");
  EXCLUSIONS_CACHE.replace(
      {{text::path_text(dir_ / "skipped"), text::path_text(dir_ / "excluded.txt")}, {}, {".dll"}});
  EXPECT_THAT(collected(dir_.path()), ElementsAre("a.txt", "limit.bin", "sub/b.txt"));
}

TEST_F(PathScan, AStartingLinkIsFollowed) {
  TempDir target;
  write_text(target / "x.txt", "x");
  fs::create_symlink(target.path(), dir_ / "start");
  FileList files;
  collect_path_files(dir_ / "start", files);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], (dir_ / "start/x.txt").string());
}

TEST_F(PathScan, ResultsCountCollectedFilesAndKeepFileOrder) {
  write_text(dir_ / "one/eicar.com", eicar_bytes());
  write_text(dir_ / "two/eicar.com", eicar_bytes());
  write_text(dir_ / "three/clean.txt", "clean");
  write_text(dir_ / "four/eicar.com", eicar_bytes());
  FileList files;
  collect_path_files(dir_.path(), files);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].ends_with("eicar.com")) expected.push_back(std::string(files[i]));
  }
  const ScanResult result = scan_path_with(dir_.path(), overlay_, &testing::builtin_rule_set());
  EXPECT_EQ(result.path, dir_.path().string());
  EXPECT_EQ(result.files_scanned, 4u);
  std::vector<std::string> paths;
  for (const auto& hit : result.threats) paths.push_back(hit.path);
  EXPECT_EQ(paths, expected);

  // The second scan answers from the cache, except for the threats, and still counts every file.
  const ScanResult again = scan_path_with(dir_.path(), overlay_, &testing::builtin_rule_set());
  EXPECT_EQ(again.files_scanned, 4u);
  EXPECT_EQ(again.threats.size(), 3u);
}

// The scan-cache row of the file as it is now.
std::optional<scan_cache::CacheRow> cache_row_now(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const std::int64_t mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  return scan_cache::scan_cache_lookup(file, mtime_ns, st.st_size);
}

TEST_F(PathScan, EveryFileOfALargeScanGetsItsCacheRow) {
  // More files than one write of rows holds, so rows are written during the scan and after it.
  constexpr int kFiles = 700;
  const auto name = [](int i) { return fmt::format("d{}/f{}.txt", i % 9, i); };
  for (int i = 0; i < kFiles; ++i) write_text(dir_ / name(i), fmt::format("clean file {}", i));
  write_text(dir_ / "eicar.com", eicar_bytes());
  const ScanResult result = scan_path_with(dir_.path(), overlay_, &testing::builtin_rule_set());
  ASSERT_EQ(result.files_scanned, kFiles + 1u);
  ASSERT_EQ(result.threats.size(), 1u);
  for (int i = 0; i < kFiles; ++i) {
    const auto row = cache_row_now(dir_ / name(i));
    ASSERT_TRUE(row) << name(i);
    EXPECT_EQ(row->hash, testing::sha256_hex(fmt::format("clean file {}", i)));
    EXPECT_FALSE(row->was_threat);
  }
  const auto threat = cache_row_now(dir_ / "eicar.com");
  ASSERT_TRUE(threat);
  EXPECT_TRUE(threat->was_threat);
}

TEST_F(PathScan, EveryFileGetsItsOwnDigestAndHits) {
  // Sizes around the block and padding boundaries, around the 64 KiB and 256 KiB steps of
  // reading and above the kept buffer, scanned side by side on the workers; threats among them,
  // by digest and by rule.
  std::vector<std::size_t> sizes = {0,     1,      55,     56,      63,      64,     65,
                                    119,   120,    1000,   4113,    65535,   65536,  65537,
                                    70000, 262144, 262145, 1048577, 2097153, 5 << 20};
  for (std::size_t i = 0; i < 30; ++i) sizes.push_back(100 + i * 331);
  std::vector<std::string> contents;
  std::vector<fs::path> paths;
  const std::string marker = "KORVANEL-PIPELINE-MARKER";
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string bytes(sizes[i], '\0');
    for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * 7 + i) % 251);
    if (i % 9 == 4 && bytes.size() >= marker.size()) bytes.replace(0, marker.size(), marker);
    paths.push_back(dir_ / fmt::format("d{}/f{}.bin", i % 4, i));
    contents.push_back(std::move(bytes));
    write_text(paths.back(), contents.back());
  }
  paths.push_back(dir_ / "eicar.com");
  contents.push_back(eicar_bytes());
  write_text(paths.back(), contents.back());

  const yara::RuleSet rules = testing::rule_set_from(kMarkerRule);
  FileList files;
  collect_path_files(dir_.path(), files);
  ASSERT_EQ(files.size(), paths.size());
  const std::vector<ThreatHit> hits = scan_files(files, overlay_, &rules);

  std::vector<std::string> expected;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& bytes = contents[i];
    const bool marked = bytes.find(marker) != std::string::npos;
    const bool eicar = paths[i].filename() == "eicar.com";
    if (marked) expected.push_back(paths[i].string() + " yara_rule " + testing::sha256_hex(bytes));
    if (eicar) expected.push_back(paths[i].string() + " hash " + testing::sha256_hex(bytes));
    const auto row = cache_row_now(paths[i]);
    ASSERT_TRUE(row) << paths[i];
    EXPECT_EQ(row->hash, testing::sha256_hex(bytes)) << paths[i];
    EXPECT_EQ(row->was_threat, marked || eicar) << paths[i];
  }
  std::vector<std::string> got;
  for (const ThreatHit& hit : hits) got.push_back(hit.path + " " + hit.match_type + " " + hit.hash);
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
}

TEST_F(PathScan, AnEmptyFileAfterAFullBatchOfSmallOnesIsJudgedToo) {
  // One worker takes the small files largest first, so the empty one comes when every lane of its
  // batch is held (the test file is the smallest of the others).
  for (std::size_t i = 0; i + 1 < Sha256Lanes::kMaxLanes; ++i) {
    write_text(dir_ / fmt::format("f{}.bin", i), std::string(100 + i, 'k'));
  }
  write_text(dir_ / "empty.bin", "");
  write_text(dir_ / "eicar.com", eicar_bytes());
  FileList files;
  collect_path_files(dir_.path(), files);
  std::vector<ThreatHit> hits;
  tbb::task_arena(1).execute([&] { hits = scan_files(files, overlay_, nullptr); });
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, (dir_ / "eicar.com").string());
  const auto row = cache_row_now(dir_ / "empty.bin");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->hash, testing::sha256_hex(""));
}

// Truncates (or extends) files the moment the scan opens or first reads them; a size below 0
// refuses the open instead.
struct Change {
  fs::path file;
  testing::HeldWhenReached::At at;
  std::int64_t size;
};
class ChangedWhenReached {
 public:
  explicit ChangedWhenReached(std::vector<Change> changes)
      : changes_(std::move(changes)), held_(marks(changes_), [this](std::size_t i) {
          const Change& change = changes_[i];
          return change.size >= 0 && ::truncate(change.file.c_str(), change.size) == 0;
        }) {}
  bool ready() const { return held_.ready(); }
  int made() const { return held_.reached(); }

 private:
  static std::vector<testing::HeldWhenReached::Mark> marks(const std::vector<Change>& changes) {
    std::vector<testing::HeldWhenReached::Mark> out;
    for (const Change& change : changes) out.push_back({change.file, change.at});
    return out;
  }

  const std::vector<Change> changes_;
  testing::HeldWhenReached held_;
};

// A file's time and size as the scan's look sees them, which its cache row would be keyed by.
struct Look {
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
};
Look look_at(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return {st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, st.st_size};
}

// Bytes that are not all the file's own as it was looked at never become a clean row: a file
// that shrank after the look or while it is read is unreadable, and only one that grew (read as
// far as the look's size) is scanned.
TEST_F(PathScan, AFileChangedAsTheScanReachesItIsCachedOnlyFromItsOwnBytes) {
  using At = testing::HeldWhenReached::At;
  struct Case {
    const char* name;
    At at;
    std::int64_t size;  // of the 3000 bytes looked at
    bool cached;
  };
  const Case cases[] = {
      {"shrank after the look", At::Open, 1500, false},
      {"grew after the look", At::Open, 6000, true},
      {"shrank while read", At::FirstRead, 1500, false},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / fmt::format("run{}", run++);
    const std::string bytes = patterned(3000, "", "");
    const std::string other = patterned(2500, "other", "");
    write_text(folder / "changed.bin", bytes);
    write_text(folder / "other.bin", other);
    const Look look = look_at(folder / "changed.bin");
    FileList files;
    collect_path_files(folder, files);
    ASSERT_EQ(files.size(), 2u);
    {
      ChangedWhenReached changing({{folder / "changed.bin", c.at, c.size}});
      if (!changing.ready()) GTEST_SKIP() << "needs fanotify's permission events (root)";
      (void)scan_files(files, overlay_, nullptr);
      ASSERT_EQ(changing.made(), 1);
    }
    const auto row =
        scan_cache::scan_cache_lookup(folder / "changed.bin", look.mtime_ns, look.size);
    EXPECT_EQ(row.has_value(), c.cached);
    if (row) {
      EXPECT_EQ(row->hash, testing::sha256_hex(bytes));
    }
    const auto others = cache_row_now(folder / "other.bin");
    ASSERT_TRUE(others);
    EXPECT_EQ(others->hash, testing::sha256_hex(other));
  }
}

// A file hashed in pieces and scanned by YARA through a mapping: one that shrinks back below
// the length mapped leaves YARA bytes it cannot read, so it is not clean either.
TEST_F(PathScan, AFileThatShrinksUnderItsMappingIsNotCachedClean) {
  const std::int64_t size = kMaxAnalysedSize + (1 << 20);  // past what is read whole
  const fs::path file = dir_ / "big.bin";
  write_text(file, patterned(static_cast<std::size_t>(size), "", ""));
  const Look look = look_at(file);
  const yara::RuleSet rules = testing::rule_set_from(kMarkerRule);
  FileList files;
  collect_path_files(dir_.path(), files);
  {
    // Longer when opened (so the mapping is), back to its looked-at size at the first read (so
    // the digest of those bytes is whole).
    ChangedWhenReached changing({{file, testing::HeldWhenReached::At::Open, size + (1 << 20)},
                                 {file, testing::HeldWhenReached::At::FirstRead, size}});
    if (!changing.ready()) GTEST_SKIP() << "needs fanotify's permission events (root)";
    (void)scan_files(files, overlay_, &rules);
    ASSERT_EQ(changing.made(), 2);
  }
  EXPECT_FALSE(scan_cache::scan_cache_lookup(file, look.mtime_ns, look.size));
}

// A rule no machine can finish: its scan stops at the time bound, so the file was not scanned
// whole and is counted unreadable, neither clean nor cached.
TEST_F(PathScan, AFileWhoseScanRunsPastItsTimeBoundIsNotClean) {
  const yara::RuleSet endless = testing::rule_set_from(testing::kEndlessRule);
  const fs::path file = dir_ / "slow.txt";
  write_text(file, "KORVANEL-PIPELINE-MARKER");
  const Look look = look_at(file);
  const ScanResult result = scan_path_with(file, overlay_, &endless);
  EXPECT_EQ(result.files_scanned, 1u);
  EXPECT_EQ(result.files_unreadable, 1u);
  EXPECT_THAT(result.threats, IsEmpty());
  EXPECT_FALSE(scan_cache::scan_cache_lookup(file, look.mtime_ns, look.size));
}

TEST_F(PathScan, SingleFilesAndMissingPaths) {
  write_text(dir_ / "eicar.com", eicar_bytes());
  const ScanResult single = scan_path_with(dir_ / "eicar.com", overlay_, nullptr);
  EXPECT_EQ(single.files_scanned, 1u);
  EXPECT_EQ(single.threats.size(), 1u);

  EXCLUSIONS_CACHE.replace({{text::path_text(dir_ / "eicar.com")}, {}, {}});
  const ScanResult excluded = scan_path_with(dir_ / "eicar.com", overlay_, nullptr);
  EXPECT_EQ(excluded.files_scanned, 0u);
  EXPECT_THAT(excluded.threats, IsEmpty());

  const ScanResult missing = scan_path_inner(dir_ / "no such thing");
  EXPECT_EQ(missing.path, (dir_ / "no such thing").string());
  EXPECT_EQ(missing.files_scanned, 0u);
  EXPECT_THAT(missing.threats, IsEmpty());
}

TEST_F(PathScan, FilesLeftOutForTheirSizeAreCountedAsSuch) {
  testing::write_sparse(dir_ / "tree/limit.bin", kMaxCollectedSize);
  testing::write_sparse(dir_ / "tree/over.bin", kMaxCollectedSize + 1);
  write_text(dir_ / "tree/small.txt", "small");
  struct Case {
    fs::path start;
    std::uint64_t scanned;
    std::uint64_t too_large;
  };
  for (const Case& c : {Case{dir_ / "tree/over.bin", 0, 1}, Case{dir_ / "tree/limit.bin", 1, 0},
                        Case{dir_ / "tree", 2, 1}}) {
    const ScanResult result = scan_path_with(c.start, overlay_, nullptr);
    EXPECT_EQ(result.files_scanned, c.scanned) << c.start;
    EXPECT_EQ(result.files_too_large, c.too_large) << c.start;
    EXPECT_EQ(result.files_unreadable, 0u) << c.start;
  }
  // The burst scan's own, lower limit leaves files out the same way.
  const std::vector<fs::path> paths = {dir_ / "tree/small.txt", dir_ / "tree/over.bin"};
  const std::vector<ScanResult> burst = scan_paths_with(paths, overlay_, nullptr, 4);
  EXPECT_EQ(burst[0].files_too_large, 1u);
  EXPECT_EQ(burst[0].files_scanned, 0u);
  EXPECT_EQ(burst[1].files_too_large, 1u);
}

// Holds the process's soft limit of open files at the handles it holds now, so that no file can
// be opened until it is destroyed.
class NoFreeHandles {
 public:
  NoFreeHandles() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest_free < 0) return;
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    held_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  NoFreeHandles(const NoFreeHandles&) = delete;
  NoFreeHandles& operator=(const NoFreeHandles&) = delete;
  ~NoFreeHandles() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool held() const { return held_; }

 private:
  rlimit saved_{};
  bool held_ = false;
};

// The large files a scan's workers leave open while their digests are made share a budget of the
// handles the process has to spare: with a few more than the workers need, every file is still
// opened and judged.
TEST_F(PathScan, LargeFilesLeftOpenForTheirDigestsStayWithinTheHandlesToSpare) {
  constexpr std::size_t kFiles = 40;
  for (std::size_t i = 0; i < kFiles; ++i) {
    write_text(dir_ / ("large" + std::to_string(i) + ".bin"),
               patterned((4 << 20) + 4096 * i, "", ""));
  }
  FileList files;
  collect_path_files(dir_.path(), files);
  std::uint64_t unreadable = 0;
  {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit lowered = saved;
    // A handle for each worker's file, and a few to spare.
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free) + worker_count() + 8;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    (void)scan_files(files, overlay_, nullptr, &unreadable);
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  EXPECT_EQ(unreadable, 0u);
}

TEST_F(PathScan, FilesThatCannotBeOpenedAreCountedAndNeverTakenForClean) {
#if defined(__SANITIZE_ADDRESS__) || defined(__has_feature)
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
  // The sanitizers' runtime opens files of its own (its thread checks read /proc/self/maps), so it
  // cannot run with no handle to spare; the plain build runs this.
  GTEST_SKIP() << "needs every handle taken, which the sanitizers' runtime cannot bear";
#endif
#endif
  write_text(dir_ / "eicar.com", eicar_bytes());
  write_text(dir_ / "clean.txt", "clean");
  const std::vector<fs::path> paths = {dir_ / "eicar.com", dir_ / "clean.txt"};
  ScanResult single;
  std::vector<ScanResult> burst;
  {
    const NoFreeHandles no_handles;
    ASSERT_TRUE(no_handles.held());
    // A single start file is reached without a handle; only its reading needs one.
    single = scan_path_with(dir_ / "eicar.com", overlay_, nullptr);
    burst = scan_paths_with(paths, overlay_, nullptr);
  }
  EXPECT_EQ(single.files_scanned, 1u);
  EXPECT_EQ(single.files_unreadable, 1u);
  EXPECT_THAT(single.threats, IsEmpty());
  ASSERT_EQ(burst.size(), 2u);
  for (const ScanResult& result : burst) {
    EXPECT_EQ(result.files_scanned, 1u) << result.path;
    EXPECT_EQ(result.files_unreadable, 1u) << result.path;
  }
  // Nothing was cached as clean: with handles again, the threat is found.
  const ScanResult again = scan_path_with(dir_ / "eicar.com", overlay_, nullptr);
  EXPECT_EQ(again.files_unreadable, 0u);
  EXPECT_EQ(again.threats.size(), 1u);
}

// A folder that cannot be opened may hold anything: its files went unscanned and the result says
// so, as the scan job's does, instead of a short clean count, and as a folder, not a file.
TEST_F(PathScan, FoldersThatCannotBeOpenedAreCountedAsUnreadableFolders) {
#if defined(__SANITIZE_ADDRESS__) || defined(__has_feature)
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
  GTEST_SKIP() << "needs every handle taken, which the sanitizers' runtime cannot bear";
#endif
#endif
  write_text(dir_ / "tree/clean.txt", "clean");
  write_text(dir_ / "tree/locked/eicar.com", eicar_bytes());
  write_text(dir_ / "tree/open/b.txt", "b");
  const std::vector<fs::path> one = {dir_ / "tree"};
  struct Case {
    const char* what;
    std::function<void(const std::function<void()>&)> run;
    std::uint64_t scanned;
    // Dropped rights hold for the calling thread only, and a burst lists its paths on the pool.
    bool burst_too;
  };
  const std::vector<Case> cases = {
      {"a sub-folder without permission",
       [&](const std::function<void()>& body) {
         fs::permissions(dir_ / "tree/locked", fs::perms::none);
         testing::run_without_file_access_rights(body);
         fs::permissions(dir_ / "tree/locked", fs::perms::owner_all);
       },
       2, false},
      {"no handle for the root",
       [&](const std::function<void()>& body) {
         const NoFreeHandles no_handles;
         ASSERT_TRUE(no_handles.held());
         body();
       },
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScanResult single;
    std::vector<ScanResult> burst;
    c.run([&] {
      single = scan_path_with(dir_ / "tree", overlay_, nullptr);
      burst = scan_paths_with(one, overlay_, nullptr);
    });
    ASSERT_EQ(burst.size(), 1u);
    std::vector<ScanResult> results = {single};
    if (c.burst_too) results.push_back(burst[0]);
    for (const ScanResult& result : results) {
      EXPECT_EQ(result.files_scanned, c.scanned);
      // Every file it reached was read: only the folder is short.
      EXPECT_EQ(result.folders_unreadable, 1u);
      EXPECT_EQ(result.files_unreadable, 0u);
      EXPECT_THAT(result.threats, IsEmpty());
    }
  }
  // A path that does not exist is no folder that could not be read.
  const ScanResult missing = scan_path_with(dir_ / "missing", overlay_, nullptr);
  EXPECT_EQ(missing.folders_unreadable, 0u);
  EXPECT_EQ(missing.files_unreadable, 0u);
}

TEST_F(PathScan, NamesThatAreNotUtf8AreOpenedByTheirBytes) {
  const fs::path odd = dir_ / std::string("caf\xe9-\xff.com");
  write_text(odd, eicar_bytes());
  const ScanResult result = scan_path_with(dir_.path(), overlay_, nullptr);
  ASSERT_EQ(result.threats.size(), 1u);
  EXPECT_EQ(result.threats[0].path, (dir_ / "caf\xef\xbf\xbd-\xef\xbf\xbd.com").string());
  EXPECT_TRUE(text::is_valid_utf8(result.threats[0].path));
}

TEST_F(PathScan, FilesBelowPathMaxAreReadTheWayTheWalkReachedThem) {
  // 600 folders of nine bytes each: the deepest files lie well past PATH_MAX.
  std::vector<testing::DeepTree::File> files;
  for (const std::size_t level : {1u, 200u, 455u, 456u, 600u}) {
    files.push_back({level, "eicar.com", eicar_bytes()});
  }
  files.push_back({599, "clean.txt", "clean"});
  const testing::DeepTree tree(dir_ / "deep", 600, "folder-xy", files);
  ASSERT_GT(tree.folder_path(600).size(), 4096u);

  const ScanResult result = scan_path_with(dir_ / "deep", overlay_, &testing::builtin_rule_set());
  EXPECT_EQ(result.files_scanned, 6u);
  ASSERT_EQ(result.threats.size(), 5u);
  // Hits of equal files come in no set order: the deepest one is looked up by its path.
  const std::string deepest = tree.folder_path(600) + "/eicar.com";
  const auto hit = std::find_if(result.threats.begin(), result.threats.end(),
                                [&](const ThreatHit& h) { return h.path == deepest; });
  ASSERT_NE(hit, result.threats.end());
  EXPECT_EQ(hit->signature_name, "EICAR-Test-File");
}

// The files a watch reported are opened with no link on the way: a folder swapped for a link
// leads nowhere else, and the answer names the link, so the watcher can look again.
TEST_F(PathScan, WatchedFilesAreReachedWithNoLinkOnTheWay) {
  const fs::path base = fs::canonical(dir_.path());
  write_text(base / "tree/eicar.com", eicar_bytes());
  write_text(base / "tree/big.com", eicar_bytes() + std::string(64, ' '));
  write_text(base / "elsewhere/eicar.com", eicar_bytes());
  fs::create_directory_symlink(base / "elsewhere", base / "tree/swapped");
  fs::create_symlink(base / "tree/eicar.com", base / "tree/file-link.com");
  ASSERT_EQ(::mkfifo((base / "tree/fifo").c_str(), 0600), 0);
  const struct {
    fs::path path;
    std::optional<std::string> link;
    std::uint64_t scanned;
    std::size_t threats;
  } cases[] = {
      {base / "tree/eicar.com", std::nullopt, 1, 1},
      {base / "tree/big.com", std::nullopt, 0, 0},  // past the bound given
      {base / "tree/swapped/eicar.com", (base / "tree/swapped").native(), 0, 0},
      {base / "tree/file-link.com", (base / "tree/file-link.com").native(), 0, 0},
      {base / "tree/fifo", std::nullopt, 0, 0},
      {base / "tree/missing", std::nullopt, 0, 0},
  };
  std::vector<fs::path> paths;
  for (const auto& c : cases) paths.push_back(c.path);
  const std::vector<WatchedFileScan> scans =
      scan_watched_files_with(paths, overlay_, nullptr, eicar_bytes().size());
  ASSERT_EQ(scans.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i].native());
    EXPECT_EQ(scans[i].link, cases[i].link);
    EXPECT_EQ(scans[i].result.files_scanned, cases[i].scanned);
    EXPECT_EQ(scans[i].result.threats.size(), cases[i].threats);
  }
  EXPECT_EQ(scans[1].result.files_too_large, 1u);
}

TEST_F(PathScan, KernelTablesAreNotScanned) {
  EXPECT_EQ(scan_path_with("/proc/self", overlay_, nullptr).files_scanned, 0u);
  EXPECT_EQ(scan_path_with("/proc/self/status", overlay_, nullptr).files_scanned, 0u);
}

}  // namespace
}  // namespace korvanel::scanner
