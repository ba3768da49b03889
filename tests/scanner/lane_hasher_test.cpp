#include "scanner/lane_hasher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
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

TEST(Sha256Lanes, EveryLaneMatchesOpenSslWhateverItsLengthAndWhenItStarts) {
  if (!Sha256Lanes::available()) GTEST_SKIP() << "no AVX-512 on this processor";
  // Each lane gets the next message as soon as its last one ends, so lanes start and end at
  // different blocks; every message is checked against OpenSSL.
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < 3 * kSizes.size(); ++i) {
    messages.push_back(random_bytes(kSizes[i % kSizes.size()], static_cast<std::uint32_t>(i)));
  }
  Sha256Lanes lanes;
  struct Lane {
    std::size_t message = 0;
    std::vector<std::uint8_t> padded;
    std::size_t fed = 0;
    bool busy = false;
  };
  std::array<Lane, Sha256Lanes::kLanes> lane{};
  std::size_t next = 0;
  std::size_t checked = 0;
  const std::vector<std::uint8_t> zeros(Sha256Lanes::kBlockSize, 0);
  for (;;) {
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
    Sha256Lanes::Blocks blocks{};
    bool any = false;
    for (std::size_t i = 0; i < lane.size(); ++i) {
      blocks[i] = lane[i].busy ? lane[i].padded.data() + lane[i].fed : zeros.data();
      any = any || lane[i].busy;
    }
    if (!any) break;
    lanes.compress(blocks, 1);
    for (std::size_t i = 0; i < lane.size(); ++i) {
      if (!lane[i].busy) continue;
      lane[i].fed += 64;
      if (lane[i].fed < lane[i].padded.size()) continue;
      EXPECT_EQ(lanes.digest(i), digest_of(messages[lane[i].message]))
          << "length " << messages[lane[i].message].size() << " in lane " << i;
      lane[i].busy = false;
      ++checked;
    }
  }
  EXPECT_EQ(checked, messages.size());
}

// Runs every file of `files` (path, max_bytes, alone) through one hasher and returns what `done`
// got for each, by index.
std::map<std::size_t, std::optional<Sha256Digest>> run_hasher(
    bool use_lanes, const std::vector<LaneHasher::File>& files,
    const std::atomic<bool>& cancel = std::atomic<bool>{false},
    const std::function<void()>& after_done = {},
    std::size_t open_files = LaneHasher::OpenFiles::kDefault) {
  std::map<std::size_t, std::optional<Sha256Digest>> got;
  std::size_t next = 0;
  LaneHasher::OpenFiles budget(open_files);
  LaneHasher hasher(budget, use_lanes);
  hasher.run(
      [&]() -> std::optional<LaneHasher::File> {
        if (next == files.size()) return std::nullopt;
        return files[next++];
      },
      [&](std::size_t id, const std::optional<Sha256Digest>& digest) {
        EXPECT_FALSE(got.contains(id)) << "file " << id << " done twice";
        got[id] = digest;
        if (after_done) after_done();
      },
      cancel);
  return got;
}

class LaneHasherTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !Sha256Lanes::available()) GTEST_SKIP() << "no AVX-512 on this processor";
  }
  testing::TempDir dir_;
};

TEST_P(LaneHasherTest, DigestsEqualHashingEachFileAloneAndFailuresComeBackEmpty) {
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
  const auto got = run_hasher(GetParam(), files);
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
  const auto got = run_hasher(GetParam(), files, cancel, [&] {
    if (++done == 5) cancel = true;
  });
  EXPECT_EQ(got.size(), 5u);
  EXPECT_EQ(testing::open_handles(), handles);
}

TEST_P(LaneHasherTest, LanesHoldNoMoreFilesOpenThanTheBudgetAllows) {
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  const std::vector<LaneHasher::File> files = large_files(dir_, paths, contents);
  const int handles = testing::open_handles();
  int most_open = 0;
  const auto got = run_hasher(
      GetParam(), files, std::atomic<bool>{false},
      [&] { most_open = std::max(most_open, testing::open_handles() - handles); }, 3);
  EXPECT_LE(most_open, 3);
  ASSERT_EQ(got.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    ASSERT_TRUE(got.at(i));
    EXPECT_EQ(*got.at(i), digest_of(contents[i])) << i;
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
  const auto got = run_hasher(GetParam(), {{0, path, std::uint64_t{200} << 30, false}}, cancel);
  canceller.join();
  EXPECT_TRUE(got.empty());
}

INSTANTIATE_TEST_SUITE_P(LanesAndAlone, LaneHasherTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "InLanes" : "Alone";
                         });

}  // namespace
}  // namespace korvanel::scanner
