#include "scanner/lane_hasher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "scanner/sha256_lanes.h"
#include "support/test_support.h"

namespace korvanel::scanner {
namespace {

Sha256Digest digest_of(std::string_view bytes) {
  Sha256 sha;
  sha.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return sha.finish();
}

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Lengths around the block, padding and buffer boundaries.
const std::vector<std::size_t> kSizes = {0,     1,     55,    56,    63,     64,     65,
                                         119,   120,   127,   128,   1000,   4113,   65535,
                                         65536, 65537, 65599, 65600, 131072, 200000, 300001};

// A way of hashing side by side: every way built in (skipped where this processor lacks it) and
// the portable reference with the lane counts of those ways, which runs everywhere, so that the
// padding, the lane handling and the feeding around a kernel are tested on any machine.
struct WayCase {
  std::string name;
  std::optional<Sha256Lanes::Way> way;  // nothing: every file hashed alone
};

void PrintTo(const WayCase& c, std::ostream* out) { *out << c.name; }

std::vector<WayCase> way_cases(bool with_alone) {
  std::vector<WayCase> cases;
  if (with_alone) cases.push_back({"Alone", std::nullopt});
  for (const Sha256Lanes::Way& way : Sha256Lanes::ways()) {
    std::string name;
    for (char c : way.key) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    cases.push_back({name, way});
  }
  for (const std::size_t lanes : {16, 8, 4, 2}) {
    cases.push_back({"Reference" + std::to_string(lanes), Sha256Lanes::reference(lanes)});
  }
  return cases;
}

std::string case_name(const ::testing::TestParamInfo<WayCase>& param) { return param.param.name; }

void skip_unless_it_runs(const WayCase& c) {
  if (c.way && !c.way->runs_here()) GTEST_SKIP() << c.name << " does not run on this processor";
}

class Sha256LanesTest : public ::testing::TestWithParam<WayCase> {
 protected:
  void SetUp() override { skip_unless_it_runs(GetParam()); }
};

TEST_P(Sha256LanesTest, EveryLaneMatchesOpenSslWhateverItsLengthAndWhenItStarts) {
  // Each lane gets the next message as soon as its last one ends, so lanes start and end at
  // different blocks, and each round feeds as many blocks as every busy lane holds, up to a
  // number that changes from round to round; every message is checked against OpenSSL.
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < 3 * kSizes.size(); ++i) {
    messages.push_back(random_bytes(kSizes[i % kSizes.size()], static_cast<std::uint32_t>(i)));
  }
  Sha256Lanes lanes(*GetParam().way);
  struct Lane {
    std::size_t message = 0;
    std::vector<std::uint8_t> padded;
    std::size_t fed = 0;
    bool busy = false;
  };
  std::vector<Lane> lane(lanes.lanes());
  std::size_t next = 0;
  std::size_t checked = 0;
  const std::vector<std::uint8_t> zeros(8 * Sha256Lanes::kBlockSize, 0);
  for (std::size_t round = 0;; ++round) {
    for (std::size_t i = 0; i < lane.size(); ++i) {
      if (lane[i].busy || next == messages.size()) continue;
      const std::string& m = messages[next];
      const std::size_t whole = m.size() / 64 * 64;
      lane[i].padded.assign(m.begin(), m.end());
      lane[i].padded.resize(m.size() + Sha256Lanes::kMaxPadding);
      const std::size_t size = whole + Sha256Lanes::pad_message(lane[i].padded.data() + whole,
                                                                m.size() - whole, m.size());
      ASSERT_EQ(size % 64, 0u);
      lane[i].padded.resize(size);
      lane[i] = {next++, std::move(lane[i].padded), 0, true};
      lanes.reset(i);
    }
    std::size_t count = 1 + round % 7;
    bool any = false;
    for (const Lane& l : lane) {
      if (!l.busy) continue;
      count = std::min(count, (l.padded.size() - l.fed) / 64);
      any = true;
    }
    if (!any) break;
    Sha256Lanes::Blocks blocks{};
    for (std::size_t i = 0; i < lane.size(); ++i) {
      blocks[i] = lane[i].busy ? lane[i].padded.data() + lane[i].fed : zeros.data();
    }
    lanes.compress(blocks, count);
    for (std::size_t i = 0; i < lane.size(); ++i) {
      if (!lane[i].busy) continue;
      lane[i].fed += 64 * count;
      if (lane[i].fed < lane[i].padded.size()) continue;
      EXPECT_EQ(lanes.digest(i), digest_of(messages[lane[i].message]))
          << "length " << messages[lane[i].message].size() << " in lane " << i;
      lane[i].busy = false;
      ++checked;
    }
  }
  EXPECT_EQ(checked, messages.size());
}

TEST_P(Sha256LanesTest, MessagesHashedFromWhereTheyLieMatchOpenSsl) {
  // Sets of lengths around the block and padding boundaries, fewer messages than lanes and as
  // many, ending at different blocks; a set longer than the way's lanes is cut to them.
  const std::vector<std::vector<std::size_t>> sets = {
      {0},
      {55, 56},
      {63, 64, 65, 0, 1},
      {120, 119, 128, 127, 55, 56, 57, 9},
      {1000, 320, 3, 70000, 65536, 65537, 4113, 200, 64, 128, 192, 0, 1, 2, 55, 56, 119},
  };
  const Sha256Lanes::Way& way = *GetParam().way;
  std::uint32_t seed = 0;
  for (const std::vector<std::size_t>& lengths : sets) {
    const std::size_t count = std::min(lengths.size(), way.lanes);
    std::vector<std::string> bytes;
    std::vector<std::span<const std::uint8_t>> messages;
    for (std::size_t i = 0; i < count; ++i) bytes.push_back(random_bytes(lengths[i], ++seed));
    for (const std::string& b : bytes) {
      messages.emplace_back(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
    }
    // Staying in the lanes to the end; and leaving them for one stream once a lane or half of
    // them are idle.
    const double lanes = static_cast<double>(way.lanes);
    for (const double gain : {0.0, lanes / (lanes - 0.5), 2.0}) {
      std::vector<Sha256Digest> digests(count);
      Sha256Lanes::hash_messages(way, messages, digests, gain);
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(digests[i], digest_of(bytes[i]))
            << "length " << lengths[i] << " of " << count << " at a gain of " << gain;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, Sha256LanesTest, ::testing::ValuesIn(way_cases(false)), case_name);

TEST(Sha256Lanes, TheChosenWayRunsHereAndHasLanes) {
  const Sha256Lanes::Way* way = Sha256Lanes::chosen();
  if (way == nullptr) GTEST_SKIP() << "every file is hashed alone on this processor";
  EXPECT_TRUE(way->runs_here());
  EXPECT_GE(way->lanes, 2u);
  EXPECT_LE(way->lanes, Sha256Lanes::kMaxLanes);
}

TEST(Sha256Lanes, TheRulesWayStandsAgainstTimingsThatDifferLittleAndTheFastestClearWinnerTakesIt) {
  // Three ways in the rule's order, as the check timed them (times one OpenSSL stream). The way
  // used to follow one short timing, so a loaded start could choose differently from run to run.
  const Sha256Lanes::Way a = Sha256Lanes::reference(16);
  const Sha256Lanes::Way b = Sha256Lanes::reference(4);
  const Sha256Lanes::Way c = Sha256Lanes::reference(2);
  struct Case {
    std::string_view name;
    std::vector<double> gains;  // of a, b, c
    const Sha256Lanes::Way* expected;
  };
  const std::vector<Case> cases = {
      {"the rule's first pays and is fastest", {2.2, 1.7, 1.5}, &a},
      // One run quiet, the other loaded: the lanes' lead shrinks, the choice stays.
      {"quiet", {2.2, 1.7, 1.4}, &a},
      {"loaded, the next a little faster", {1.9, 2.0, 1.5}, &a},
      {"loaded, the next faster within the margin", {1.6, 1.95, 1.5}, &a},
      {"the first no faster than one stream", {0.95, 1.7, 1.5}, &b},
      {"the first barely faster, the next not clearly", {1.1, 1.3, 1.2}, &a},
      {"the first pays barely, two clearly faster: the fastest, not the last", {1.3, 2.0, 1.8}, &b},
      {"the last is the fastest clear winner", {1.3, 1.5, 2.1}, &c},
      {"none faster than one stream", {0.9, 0.99, 0.8}, nullptr},
  };
  for (const Case& test : cases) {
    const std::vector<Sha256Lanes::Timed> timed = {
        {&a, test.gains[0]}, {&b, test.gains[1]}, {&c, test.gains[2]}};
    const Sha256Lanes::Timed* picked = Sha256Lanes::pick(timed);
    // The same timings twice give the same way.
    EXPECT_EQ(picked, Sha256Lanes::pick(timed)) << test.name;
    EXPECT_EQ(picked != nullptr ? picked->way : nullptr, test.expected) << test.name;
  }
  EXPECT_EQ(Sha256Lanes::pick({}), nullptr);
}

TEST(Sha256Lanes, TheRulesBoundsHoldAtTheirEdges) {
  const Sha256Lanes::Way a = Sha256Lanes::reference(16);
  const Sha256Lanes::Way b = Sha256Lanes::reference(4);
  const Sha256Lanes::Way c = Sha256Lanes::reference(2);
  // 1.5 and 1.875 are exact: 1.875 is 1.5 times kClearlyFaster to the bit.
  static_assert(Sha256Lanes::kPays == 1.0 && Sha256Lanes::kClearlyFaster == 1.25);
  struct Case {
    std::string_view name;
    std::vector<double> gains;  // of a, b, c
    const Sha256Lanes::Way* expected;
  };
  const std::vector<Case> cases = {
      {"as fast as one stream does not pay", {1.0, 1.2, 1.1}, &b},
      {"none faster than one stream, one as fast", {0.9, 1.0, 0.8}, nullptr},
      {"just faster than one stream pays", {1.000001, 1.2, 1.1}, &a},
      {"exactly clearly faster takes the place", {1.5, 1.875, 1.2}, &b},
      {"just below clearly faster does not", {1.5, 1.874, 1.2}, &a},
      {"two as fast and clearly faster: the first of them", {1.5, 1.875, 1.875}, &b},
  };
  for (const Case& test : cases) {
    const std::vector<Sha256Lanes::Timed> timed = {
        {&a, test.gains[0]}, {&b, test.gains[1]}, {&c, test.gains[2]}};
    const Sha256Lanes::Timed* picked = Sha256Lanes::pick(timed);
    EXPECT_EQ(picked != nullptr ? picked->way : nullptr, test.expected) << test.name;
  }
}

TEST(Sha256Lanes, TheWaysComeInTheRulesOrderAndTheChoiceHoldsForTheProcess) {
  std::vector<std::string_view> keys;
  for (const Sha256Lanes::Way& way : Sha256Lanes::ways()) keys.push_back(way.key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"avx512", "sha-ni-x4", "sha-ni-x2", "avx2"}));
  const Sha256Lanes::Way* way = Sha256Lanes::chosen();
  EXPECT_EQ(Sha256Lanes::chosen(), way);
  if (way == nullptr) return;
  // With the SHA instructions the rule never takes AVX2's lanes.
  if (way->key == "avx2") {
    for (const Sha256Lanes::Way& other : Sha256Lanes::ways()) {
      if (other.key == "sha-ni-x4") {
        EXPECT_FALSE(other.runs_here());
      }
    }
  }
  EXPECT_GT(Sha256Lanes::chosen_gain(), Sha256Lanes::kPays);
}

TEST(Sha256Lanes, WaysAreSwitchedOffByTheirKeysInACommaSeparatedList) {
  struct Case {
    std::string_view list;
    std::string_view key;
    bool off;
  };
  const Case cases[] = {
      {"", "avx512", false},
      {"avx512", "avx512", true},
      {"avx2,avx512", "avx512", true},
      {" avx2 , sha-ni-x2 ", "sha-ni-x2", true},
      {"sha-ni-x2", "sha-ni-x4", false},
      {"avx2", "avx512", false},
      {"avx", "avx2", false},          // a prefix is not the key
      {"avx512x16", "avx512", false},  // nor is a longer word
      {",,avx2,", "avx2", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha256Lanes::is_switched_off(c.list, c.key), c.off) << c.list << " / " << c.key;
  }
}

TEST(LaneHasher, AFileFitsALaneWhenItsTimeThereIsCoveredByTheWorkLeftAndItsTimeAlone) {
  // bytes * (lanes - gain) may be at most the hasher's share of the work left.
  struct Case {
    std::uint64_t bytes;
    std::uint64_t left;
    std::size_t hashers;
    std::size_t lanes;
    double gain;
    bool fits;
  };
  const Case cases[] = {
      {1000, 15000, 1, 16, 1, true}, {1001, 15000, 1, 16, 1, false},
      {1000, 11000, 1, 16, 5, true}, {1001, 11000, 1, 16, 5, false},
      {1000, 22000, 2, 16, 5, true}, {1000, 21999, 2, 16, 5, false},
      {1000, 2500, 1, 4, 1.5, true}, {1001, 2500, 1, 4, 1.5, false},
      {1000, 0, 1, 4, 4, true},      {5000000, 0, 3, 2, 2.5, true},
      {0, 0, 4, 8, 2, true},         {1, 0, 0, 8, 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LaneHasher::fits_a_lane(c.bytes, c.left, c.hashers, c.lanes, c.gain), c.fits)
        << c.bytes << " of " << c.left << " on " << c.hashers << " x " << c.lanes << " at "
        << c.gain;
  }
}

TEST(LaneHasher, LanesPayWhileTheirBusyShareOfTheGainBeatsOneStream) {
  struct Case {
    std::size_t busy;
    std::size_t lanes;
    double gain;
    bool pays;
  };
  const Case cases[] = {{16, 16, 1.5, true}, {11, 16, 1.5, true}, {10, 16, 1.5, false},
                        {4, 16, 4, false},   {5, 16, 4, true},    {1, 2, 2, false},
                        {2, 2, 1.1, true},   {0, 4, 3, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(LaneHasher::lanes_pay(c.busy, c.lanes, c.gain), c.pays)
        << c.busy << " of " << c.lanes << " at " << c.gain;
  }
}

// Runs every file of `files` (path, max_bytes, alone) through one hasher and returns what `done`
// got for each, by index; the bytes it was given too, into `wholes` when asked.
std::map<std::size_t, std::optional<Sha256Digest>> run_hasher(
    const std::optional<Sha256Lanes::Way>& way, const std::vector<LaneHasher::File>& files,
    const std::atomic<bool>& cancel = std::atomic<bool>{false},
    const std::function<void()>& after_done = {},
    std::size_t open_files = LaneHasher::OpenFiles::kDefault,
    std::map<std::size_t, std::string>* wholes = nullptr, double gain = 1e9,
    const std::function<void(std::size_t)>& on_done = {}) {
  std::map<std::size_t, std::optional<Sha256Digest>> got;
  std::size_t next = 0;
  LaneHasher::OpenFiles budget(open_files);
  LaneHasher hasher(budget, way ? &*way : nullptr, gain);
  hasher.run(
      [&]() -> std::optional<LaneHasher::File> {
        if (next == files.size()) return std::nullopt;
        return files[next++];
      },
      [&](std::size_t id, const std::optional<Sha256Digest>& digest,
          std::span<const std::uint8_t> whole) {
        EXPECT_FALSE(got.contains(id)) << "file " << id << " done twice";
        got[id] = digest;
        if (wholes != nullptr) (*wholes)[id].assign(whole.begin(), whole.end());
        if (on_done) on_done(id);
        if (after_done) after_done();
      },
      cancel);
  return got;
}

class LaneHasherTest : public ::testing::TestWithParam<WayCase> {
 protected:
  void SetUp() override { skip_unless_it_runs(GetParam()); }
  const std::optional<Sha256Lanes::Way>& way() const { return GetParam().way; }
  testing::TempDir dir_;
};

TEST_P(LaneHasherTest, DigestsEqualHashingEachFileAloneAndFailuresComeBackEmpty) {
  // Files of up to 128 bytes hashed also come back as their bytes, in a lane or alone.
  struct Case {
    std::string name;
    std::size_t size;         // bytes written
    std::uint64_t max_bytes;  // as collected
    bool alone;
    std::optional<std::size_t> expected;  // bytes the digest covers; nothing: unreadable
  };
  std::vector<Case> cases;
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    cases.push_back({"f" + std::to_string(i), kSizes[i], kSizes[i], i % 7 == 3, kSizes[i]});
  }
  // Only as far as collected, and a file that shrank since.
  cases.push_back({"longer", 100000, 70000, false, 70000});
  cases.push_back({"longer_alone", 100000, 70001, true, 70001});
  cases.push_back({"shrank", 5000, 90000, false, 5000});
  cases.push_back({"longer_small", 300, 100, false, 100});
  cases.push_back({"longer_small_alone", 300, 128, true, 128});
  cases.push_back({"shrank_small", 90, 200, true, 90});
  cases.push_back({"missing", 0, 10, false, std::nullopt});
  cases.push_back({"fifo", 0, 0, false, std::nullopt});
  cases.push_back({"folder", 0, 0, false, std::nullopt});
  // More files than lanes, so lanes are taken again as files end.
  for (std::size_t i = 0; i < 40; ++i) {
    const std::size_t size = (i * 7919) % 150000;
    cases.push_back({"more" + std::to_string(i), size, size, false, size});
  }

  std::vector<std::string> contents;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    paths.push_back((dir_ / c.name).string());
    contents.push_back(random_bytes(c.size, static_cast<std::uint32_t>(100 + i)));
    if (c.name == "fifo") {
      ASSERT_EQ(::mkfifo(paths.back().c_str(), 0600), 0);
    } else if (c.name == "folder") {
      std::filesystem::create_directory(paths.back());
    } else if (c.name != "missing") {
      testing::write_text(paths.back(), contents.back());
    }
  }
  std::vector<LaneHasher::File> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    files.push_back({i, paths[i], cases[i].max_bytes, cases[i].alone});
  }

  const int handles = testing::open_handles();
  std::map<std::size_t, std::string> wholes;
  const auto got = run_hasher(way(), files, std::atomic<bool>{false}, {},
                              LaneHasher::OpenFiles::kDefault, &wholes);
  EXPECT_EQ(testing::open_handles(), handles);
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (!c.expected) {
      EXPECT_FALSE(got.at(i)) << c.name;
      continue;
    }
    ASSERT_TRUE(got.at(i)) << c.name;
    EXPECT_EQ(*got.at(i), digest_of(std::string_view(contents[i]).substr(0, *c.expected)))
        << c.name;
    EXPECT_EQ(wholes.at(i), *c.expected <= LaneHasher::kWholeFile
                                ? contents[i].substr(0, *c.expected)
                                : std::string())
        << c.name;
  }
}

// Forty files too large to be read whole into a lane's buffer, so each stays open in its lane,
// of sizes that differ enough that files are still open in other lanes when one ends.
std::vector<LaneHasher::File> large_files(const testing::TempDir& dir,
                                          std::vector<std::string>& paths,
                                          std::vector<std::string>& contents) {
  std::vector<LaneHasher::File> files;
  for (std::size_t i = 0; i < 40; ++i) {
    paths.push_back((dir / ("f" + std::to_string(i))).string());
    contents.push_back(random_bytes(200000 + i * 20011, static_cast<std::uint32_t>(i)));
    testing::write_text(paths.back(), contents.back());
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    files.push_back({i, paths[i], contents[i].size(), false});
  }
  return files;
}

TEST_P(LaneHasherTest, ACancelStopsTheRunAndClosesTheFilesInFlight) {
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  const std::vector<LaneHasher::File> files = large_files(dir_, paths, contents);
  const int handles = testing::open_handles();
  std::atomic<bool> cancel{false};
  std::size_t done = 0;
  const auto got = run_hasher(way(), files, cancel, [&] {
    if (++done == 5) cancel = true;
  });
  EXPECT_EQ(got.size(), 5u);
  EXPECT_EQ(testing::open_handles(), handles);
}

TEST_P(LaneHasherTest, LanesHoldNoMoreFilesOpenThanTheBudgetAllows) {
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  const std::vector<LaneHasher::File> files = large_files(dir_, paths, contents);
  // A file is done once its own handle is closed, so the count seen then is of the others: a
  // spent budget (0) shows a lane that opened a file anyway, whatever the way's lane count.
  for (const std::size_t budget : {0, 3}) {
    const int handles = testing::open_handles();
    int most_open = 0;
    const auto got = run_hasher(
        way(), files, std::atomic<bool>{false},
        [&] { most_open = std::max(most_open, testing::open_handles() - handles); }, budget);
    EXPECT_LE(most_open, static_cast<int>(budget));
    ASSERT_EQ(got.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      ASSERT_TRUE(got.at(i));
      EXPECT_EQ(*got.at(i), digest_of(contents[i])) << i << " with a budget of " << budget;
    }
  }
}

// A cancel set while a huge file is hashed ends the run at the next read, in a lane too.
TEST_P(LaneHasherTest, ACancelActsInsideAHugeFile) {
  const std::string path = (dir_ / "huge").string();
  testing::write_text(path, "");
  std::filesystem::resize_file(path, std::uint64_t{200} << 30);  // sparse
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel = true;
  });
  const auto got = run_hasher(way(), {{0, path, std::uint64_t{200} << 30, false}}, cancel);
  canceller.join();
  EXPECT_TRUE(got.empty());
}

// The digest hash_file_prefix gives for the file as it is now.
Sha256Digest prefix_digest(const std::string& path, std::uint64_t max_bytes) {
  const std::atomic<bool> never{false};
  std::vector<std::uint8_t> buffer(kChunkSize);
  return *hash_file_prefix(path, max_bytes, never, buffer);
}

// Whether the files stay in their lanes to the end, or leave them for one stream as soon as no
// file is left to hand out (a gain so low that the lanes never beat one stream then).
struct Staying {
  std::string_view name;
  double gain;
};
constexpr Staying kStayings[] = {{"staying", 1e9}, {"leaving", 1.0}};

TEST_P(LaneHasherTest, EveryWayGivesHashFilePrefixsDigestOnATableOfSizes) {
  const std::uint64_t lane = LaneHasher::kLaneBuffer;
  std::vector<std::uint64_t> sizes = {0, 1, 55, 56, 63, 64, 65, lane - 1, lane, lane + 1};
  // The portable reference takes seconds over 60 MB; the ways it stands for take the large file.
  const bool reference = way() && way()->key == "reference";
  if (!reference) sizes.push_back(60'000'000);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    paths.push_back((dir_ / ("s" + std::to_string(sizes[i]))).string());
    testing::write_text(paths.back(), random_bytes(static_cast<std::size_t>(sizes[i]),
                                                   static_cast<std::uint32_t>(i)));
  }
  std::vector<Sha256Digest> expected;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    expected.push_back(prefix_digest(paths[i], sizes[i]));
  }
  for (const Staying& staying : kStayings) {
    for (const bool alone : {false, true}) {
      std::vector<LaneHasher::File> files;
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        files.push_back({i, paths[i], sizes[i], alone});
      }
      const auto got = run_hasher(way(), files, std::atomic<bool>{false}, {},
                                  LaneHasher::OpenFiles::kDefault, nullptr, staying.gain);
      ASSERT_EQ(got.size(), sizes.size());
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        ASSERT_TRUE(got.at(i)) << sizes[i];
        EXPECT_EQ(*got.at(i), expected[i])
            << sizes[i] << " bytes, " << staying.name << (alone ? ", handed out alone" : "");
      }
    }
  }
}

TEST_P(LaneHasherTest, AFileChangedWhileItIsHashedGivesTheDigestOfTheBytesItHoldsOnceHashed) {
  // A tiny file ends in the first round; its `done` changes the large file behind it, which has
  // then read only its first lane buffer (and been fed a block of it), so the digest is the one
  // hash_file_prefix gives for the file as it is afterwards, up to the size collected. Small files
  // after them keep files handed out until the large one has gone on past the change.
  constexpr std::size_t kLarge = 300'000;
  struct Change {
    std::string_view name;
    std::function<void(const std::string& path)> apply;
  };
  const std::vector<Change> changes = {
      {"grown",
       [](const std::string& path) {
         std::ofstream(path, std::ios::binary | std::ios::app) << random_bytes(70'000, 9);
       }},
      {"shrunk", [](const std::string& path) { std::filesystem::resize_file(path, 200'000); }},
      {"rewritten",
       [](const std::string& path) {
         std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
         out.seekp(150'000);
         out << random_bytes(100'000, 11);
       }},
  };
  const std::size_t smalls = Sha256Lanes::kMaxLanes + 2;
  for (const Staying& staying : kStayings) {
    for (const Change& change : changes) {
      const std::string tiny = (dir_ / "tiny").string();
      const std::string large = (dir_ / "large").string();
      testing::write_text(tiny, "tiny");
      testing::write_text(large, random_bytes(kLarge, 3));
      std::vector<std::string> paths;
      std::vector<LaneHasher::File> files = {{0, tiny, 4, false}, {1, large, kLarge, false}};
      for (std::size_t i = 0; i < smalls; ++i) {
        paths.push_back((dir_ / ("small" + std::to_string(i))).string());
        testing::write_text(paths.back(), std::string(10, static_cast<char>('a' + i)));
      }
      for (std::size_t i = 0; i < smalls; ++i) files.push_back({2 + i, paths[i], 10, false});
      const auto got =
          run_hasher(way(), files, std::atomic<bool>{false}, {}, LaneHasher::OpenFiles::kDefault,
                     nullptr, staying.gain, [&](std::size_t id) {
                       if (id == 0) change.apply(large);
                     });
      ASSERT_EQ(got.size(), files.size());
      ASSERT_TRUE(got.at(1));
      EXPECT_EQ(*got.at(1), prefix_digest(large, kLarge)) << change.name << ", " << staying.name;
    }
  }
}

TEST_P(LaneHasherTest, AFileWhoseLaneMovedItsBytesHandsOverItsOwnBytesOrNone) {
  // A file collected at 100 bytes but with 70 when its lane first reads it: the lane holds a
  // block and six bytes. Once a tiny file's `done` has brought it to 100, the lane moves the six
  // bytes to its buffer's start and reads the rest after them, so the buffer no longer holds the
  // file from its start: the bytes handed over must be the file's own, or none. Small files after
  // them keep files handed out until then.
  const std::string tiny = (dir_ / "tiny").string();
  const std::string growing = (dir_ / "growing").string();
  const std::string content = random_bytes(100, 5);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < Sha256Lanes::kMaxLanes + 2; ++i) {
    paths.push_back((dir_ / ("small" + std::to_string(i))).string());
    testing::write_text(paths.back(), std::string(10, static_cast<char>('a' + i)));
  }
  for (const Staying& staying : kStayings) {
    testing::write_text(tiny, "tiny");
    testing::write_text(growing, content.substr(0, 70));
    std::vector<LaneHasher::File> files = {{0, tiny, 4, false}, {1, growing, 100, false}};
    for (std::size_t i = 0; i < paths.size(); ++i) files.push_back({2 + i, paths[i], 10, false});
    std::map<std::size_t, std::string> wholes;
    const auto got = run_hasher(
        way(), files, std::atomic<bool>{false}, {}, LaneHasher::OpenFiles::kDefault, &wholes,
        staying.gain, [&](std::size_t id) {
          if (id == 0) {
            std::ofstream(growing, std::ios::binary | std::ios::app) << content.substr(70);
          }
        });
    ASSERT_TRUE(got.at(1)) << staying.name;
    EXPECT_EQ(*got.at(1), digest_of(content)) << staying.name;
    if (!wholes.at(1).empty()) {
      EXPECT_EQ(wholes.at(1), content) << staying.name;
    }
  }
}

// The files of one batch, hashed in `way` (or alone, without one), checked against OpenSSL and
// against what the batch handed over, in the order they were added.
void check_batch(const std::optional<Sha256Lanes::Way>& way, const std::vector<std::string>& files,
                 double gain) {
  std::vector<Sha256Lanes::Timed> ways;
  if (way) ways.push_back({&*way, gain});
  LaneBatch batch;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::span<std::uint8_t> room = batch.room(files[i].size());
    ASSERT_EQ(room.size(), files[i].size()) << "file " << i;
    std::copy(files[i].begin(), files[i].end(), room.begin());
    batch.add(100 + i, files[i].size());
  }
  std::vector<std::size_t> order;
  batch.hash(
      [&](std::size_t id, const Sha256Digest& digest, std::span<const std::uint8_t> bytes) {
        const std::size_t i = id - 100;
        order.push_back(i);
        EXPECT_EQ(digest, digest_of(files[i])) << files[i].size() << " bytes";
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), files[i]) << files[i].size() << " bytes";
      },
      ways);
  std::vector<std::size_t> expected(files.size());
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(batch.empty());
}

TEST_P(LaneHasherTest, ABatchGivesEachFilesDigestAndBytesOnATableOfSizes) {
  const std::size_t lane = LaneHasher::kLaneBuffer;
  const std::vector<std::size_t> sizes = {
      0, 1, 55, 56, 63, 64, 65, lane - 1, lane, lane + 1, LaneBatch::kMostFileBytes};
  std::vector<std::string> files;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    files.push_back(random_bytes(sizes[i], static_cast<std::uint32_t>(40 + i)));
  }
  // Files that stay in their lanes to the end, and files that leave them once one is idle.
  const double lanes = way() ? static_cast<double>(way()->lanes) : 1;
  for (const double gain : {1e9, lanes / (lanes - 0.5)}) {
    check_batch(way(), files, gain);
    // Fewer files than lanes, and one alone.
    check_batch(way(), {files[2], files[8], files[5]}, gain);
    check_batch(way(), {files[9]}, gain);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, LaneHasherTest, ::testing::ValuesIn(way_cases(true)), case_name);

}  // namespace
}  // namespace korvanel::scanner

namespace korvanel::scanner {
namespace {

TEST(LaneBatch, RoomEndsWithTheLanesOrTheBufferAndAFailedHandOverStillEmptiesTheBatch) {
  LaneBatch batch;
  EXPECT_TRUE(batch.room(LaneBatch::kMostFileBytes + 1).empty());
  for (std::size_t i = 0; i < Sha256Lanes::kMaxLanes; ++i) {
    ASSERT_EQ(batch.room(10).size(), 10u);
    batch.add(i, 10);
  }
  EXPECT_TRUE(batch.room(1).empty()) << "a file more than the lanes";
  EXPECT_THROW(batch.hash([](std::size_t, const Sha256Digest&, std::span<const std::uint8_t>) {
    throw std::runtime_error("out of memory");
  }),
               std::runtime_error);
  EXPECT_TRUE(batch.empty());
  // By bytes: four of the largest fill the buffer.
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_FALSE(batch.room(LaneBatch::kMostFileBytes).empty());
    batch.add(i, LaneBatch::kMostFileBytes);
  }
  EXPECT_TRUE(batch.room(1).empty()) << "a byte past the buffer";
}

TEST(Sha256Lanes, TheBestWayForAFewFilesWeighsItsGainByTheLanesTheyFill) {
  const Sha256Lanes::Way sixteen = Sha256Lanes::reference(16);
  const Sha256Lanes::Way four = Sha256Lanes::reference(4);
  const Sha256Lanes::Way two = Sha256Lanes::reference(2);
  const std::vector<Sha256Lanes::Timed> ways = {{&sixteen, 3.0}, {&four, 1.9}, {&two, 1.5}};
  struct Case {
    std::size_t files;
    const Sha256Lanes::Way* expected;
    double gain;
  };
  const Case cases[] = {
      {16, &sixteen, 3.0}, {12, &sixteen, 2.25}, {10, &four, 1.9}, {4, &four, 1.9},
      {3, &two, 1.5},      {2, &two, 1.5},       {1, nullptr, 0},  {0, nullptr, 0},
  };
  for (const Case& c : cases) {
    const std::optional<Sha256Lanes::Timed> best = Sha256Lanes::best_for(c.files, ways);
    EXPECT_EQ(best ? best->way : nullptr, c.expected) << c.files << " files";
    if (best) {
      EXPECT_DOUBLE_EQ(best->gain, c.gain) << c.files << " files";
    }
  }
  EXPECT_FALSE(Sha256Lanes::best_for(16, {}));
}

}  // namespace
}  // namespace korvanel::scanner
