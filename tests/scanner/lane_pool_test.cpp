#include "scanner/lane_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_open.h"
#include "scanner/sha256_lanes.h"
#include "support/test_support.h"
#include "util/error.h"

namespace korvanel::scanner {
namespace {

namespace fs = std::filesystem;

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Sha256Digest prefix_digest(const fs::path& path, std::uint64_t size) {
  const std::atomic<bool> never{false};
  std::vector<std::uint8_t> buffer(kChunkSize);
  return *hash_file_prefix(path, size, never, buffer);
}

// The ways a pool's rounds may take: none (each file alone), the portable reference with the lane
// counts of the built-in ways (on any processor), and each built-in way this processor runs. Each
// is given a gain of its lane count, so that lanes pay for any two files or more.
struct PoolCase {
  std::string name;
  std::optional<Sha256Lanes::Way> way;  // nothing: every file alone
};

void PrintTo(const PoolCase& c, std::ostream* out) { *out << c.name; }

std::vector<PoolCase> pool_cases() {
  std::vector<PoolCase> cases = {{"Alone", std::nullopt}};
  for (const std::size_t lanes : {2, 4, 8, 16}) {
    cases.push_back({"Reference" + std::to_string(lanes), Sha256Lanes::reference(lanes)});
  }
  for (const Sha256Lanes::Way& way : Sha256Lanes::ways()) {
    std::string name;
    for (const char c : way.key) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    cases.push_back({name, way});
  }
  return cases;
}

class LanePoolTest : public ::testing::TestWithParam<PoolCase> {
 protected:
  void SetUp() override {
    const PoolCase& c = GetParam();
    if (c.way && !c.way->runs_here()) GTEST_SKIP() << c.name << " does not run on this processor";
    if (c.way) ways_.push_back({&*c.way, static_cast<double>(c.way->lanes)});
  }
  // The reference is far slower than a kernel: it gets only the smaller files of a table.
  bool slow() const { return GetParam().way && GetParam().way->key == "reference"; }

  std::vector<Sha256Lanes::Timed> ways_;
  testing::TempDir dir_;
};

// Around the block and the padding, a round's piece, and 60 MB; files in memory and files read by
// their handle, all registered before any is finished, so that rounds take several at once and
// pieces of unlike lengths meet in them.
TEST_P(LanePoolTest, EveryFilesDigestIsHashFilePrefixsOnATableOfSizes) {
  const std::size_t piece = LanePool::kPiece;
  std::vector<std::size_t> sizes = {0, 1, 55, 56, 63, 64, 65, piece - 1, piece, piece + 1};
  if (!slow()) sizes.push_back(60'000'000);
  std::vector<fs::path> paths;
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    contents.push_back(random_bytes(sizes[i], static_cast<std::uint32_t>(i + 1)));
    paths.push_back(dir_ / ("f" + std::to_string(i)));
    testing::write_text(paths.back(), contents.back());
  }
  LanePool pool(ways_);
  std::vector<platform::ReadFile> files;
  std::vector<std::unique_ptr<LanePool::Stream>> streams;
  // Neighbours in the pool hold unlike bytes: held ones first, then those read.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    streams.push_back(std::make_unique<LanePool::Stream>(pool, bytes_of(contents[i])));
  }
  files.reserve(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    files.push_back(platform::open_regular_file(paths[i]));
    streams.push_back(std::make_unique<LanePool::Stream>(pool, files.back(), sizes[i]));
  }
  const std::atomic<bool> never{false};
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const std::size_t file = i % sizes.size();
    SCOPED_TRACE(::testing::Message()
                 << sizes[file] << " bytes, " << (i < sizes.size() ? "held" : "read"));
    EXPECT_EQ(streams[i]->finish(never), prefix_digest(paths[file], sizes[file]));
  }
}

// Workers of one scan, each finishing its own files while the others' rounds feed them.
TEST_P(LanePoolTest, WorkersFinishingAtOnceEachGetTheirFilesDigest) {
  constexpr std::size_t kWorkers = 6;
  const std::size_t size = slow() ? 3 * LanePool::kPiece + 17 : 9 * LanePool::kPiece + 17;
  std::vector<std::string> contents;
  for (std::size_t w = 0; w < 2 * kWorkers; ++w) {
    contents.push_back(random_bytes(size + w * 131, static_cast<std::uint32_t>(w + 50)));
  }
  LanePool pool(ways_);
  const std::atomic<bool> never{false};
  std::vector<std::optional<Sha256Digest>> got(contents.size());
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (std::size_t i = w; i < contents.size(); i += kWorkers) {
        LanePool::Stream stream(pool, bytes_of(contents[i]));
        pool.help();
        got[i] = stream.finish(never);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (std::size_t i = 0; i < contents.size(); ++i) {
    Sha256 sha;
    sha.update(bytes_of(contents[i]));
    EXPECT_EQ(got[i], sha.finish()) << "file " << i;
  }
}

// The bytes hashed are those each round read where it stood: a file rewritten after a round gives
// the digest of its first bytes as they were and the rest as they are; one cut short gives none,
// but the error a scan shows, and another file of the same rounds is not held up by it.
TEST_P(LanePoolTest, AFileChangedOrCutShortWhileItIsHashedGivesTheBytesReadOrAnError) {
  if (ways_.empty()) GTEST_SKIP() << "alone, a file is hashed by its owner only when finished";
  // help() feeds each its first pieces, then the files change under the rest.
  const std::size_t ahead = LanePool::kHelpRounds * LanePool::kPiece;
  const std::size_t size = ahead + 2 * LanePool::kPiece + 10;
  const std::string before = random_bytes(size, 1);
  const std::string after = random_bytes(size, 2);
  const fs::path changed = dir_ / "changed";
  const fs::path cut = dir_ / "cut";
  testing::write_text(changed, before);
  testing::write_text(cut, before);
  const std::string other = random_bytes(size, 3);
  LanePool pool(ways_);
  const platform::ReadFile changed_file = platform::open_regular_file(changed);
  const platform::ReadFile cut_file = platform::open_regular_file(cut);
  LanePool::Stream changed_stream(pool, changed_file, size);
  LanePool::Stream cut_stream(pool, cut_file, size);
  LanePool::Stream other_stream(pool, bytes_of(other));
  ASSERT_GT(pool.help(), 0u);
  testing::write_text(changed, after);  // in place: the open handle reads the new bytes
  ASSERT_EQ(::truncate(cut.c_str(), static_cast<off_t>(ahead + 5)), 0);

  const std::atomic<bool> never{false};
  const fs::path expected = dir_ / "expected";
  testing::write_text(expected, before.substr(0, ahead) + after.substr(ahead));
  EXPECT_EQ(changed_stream.finish(never), prefix_digest(expected, size));
  try {
    cut_stream.finish(never);
    ADD_FAILURE() << "a file cut short gave a digest";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "the file ended before the size it was opened with");
  }
  Sha256 sha;
  sha.update(bytes_of(other));
  EXPECT_EQ(other_stream.finish(never), sha.finish());
}

TEST_P(LanePoolTest, ACancelledFileGivesNoDigestAndLeavesThePool) {
  const std::string content = random_bytes(2 * LanePool::kPiece, 9);
  LanePool pool(ways_);
  const std::atomic<bool> cancel{true};
  const std::atomic<bool> never{false};
  auto cancelled = std::make_unique<LanePool::Stream>(pool, bytes_of(content));
  LanePool::Stream kept(pool, bytes_of(content));
  EXPECT_EQ(cancelled->finish(cancel), std::nullopt);
  cancelled.reset();
  Sha256 sha;
  sha.update(bytes_of(content));
  EXPECT_EQ(kept.finish(never), sha.finish());
}

std::string case_name(const ::testing::TestParamInfo<PoolCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Ways, LanePoolTest, ::testing::ValuesIn(pool_cases()), case_name);

// A round between files runs only when some way pays for the files waiting, in the way that pays
// most for that many: four of sixteen lanes at five times one stream pay 1.25 times, three do not;
// a way of four lanes at twice one stream beats them on four files, sixteen lanes beat it on
// sixteen.
TEST(LanePool, ARoundBetweenFilesRunsInTheWayThatPaysMostForTheFilesWaitingOrNotAtAll) {
  const Sha256Lanes::Way sixteen = Sha256Lanes::reference(16);
  const Sha256Lanes::Way four = Sha256Lanes::reference(4);
  const std::string content = random_bytes(LanePool::kPiece * 2, 4);
  struct Case {
    std::vector<Sha256Lanes::Timed> ways;
    std::size_t files;
    std::size_t lanes;  // what help() gives: 0 when no round runs
  };
  const std::vector<Case> cases = {
      {{{&sixteen, 5.0}}, 3, 0},
      {{{&sixteen, 5.0}}, 4, 16},
      {{{&sixteen, 5.0}, {&four, 2.0}}, 4, 4},
      {{{&sixteen, 5.0}, {&four, 2.0}}, 16, 16},
      {{}, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ways.size() << " ways, " << c.files << " files");
    LanePool pool(c.ways);
    EXPECT_EQ(pool.lanes_can_pay(), !c.ways.empty());
    std::vector<std::unique_ptr<LanePool::Stream>> streams;
    for (std::size_t i = 0; i < c.files; ++i) {
      streams.push_back(std::make_unique<LanePool::Stream>(pool, bytes_of(content)));
    }
    EXPECT_EQ(pool.help(), c.lanes);
    const std::atomic<bool> never{false};
    Sha256 sha;
    sha.update(bytes_of(content));
    const Sha256Digest expected = sha.finish();
    for (const auto& stream : streams) EXPECT_EQ(stream->finish(never), expected);
  }
}

// A worker with no file left feeds the files still waiting while their owners are busy: in lanes
// where they pay, else alone; a file its owner is finishing is left to it.
TEST(LanePool, AWorkerWithNoFileLeftHashesTheFilesWaitingEvenWhereLanesDoNotPay) {
  const Sha256Lanes::Way sixteen = Sha256Lanes::reference(16);
  const std::vector<Sha256Lanes::Timed> ways = {{&sixteen, 5.0}};
  const std::string content = random_bytes(3 * LanePool::kPiece + 70, 5);
  Sha256 sha;
  sha.update(bytes_of(content));
  const Sha256Digest expected = sha.finish();
  for (const bool lanes : {true, false}) {
    SCOPED_TRACE(lanes ? "with a way" : "without one");
    LanePool pool(lanes ? std::span<const Sha256Lanes::Timed>(ways)
                        : std::span<const Sha256Lanes::Timed>());
    LanePool::Stream stream(pool, bytes_of(content));
    EXPECT_EQ(pool.help(), 0u);  // one file: no way pays
    EXPECT_FALSE(stream.hashed());
    pool.drain();
    EXPECT_TRUE(stream.hashed());
    const std::atomic<bool> never{false};
    EXPECT_EQ(stream.finish(never), expected);
  }
}

// A way of four reference lanes whose first round waits, once it has begun, until the test lets
// it go on: a worker held inside help().
struct HeldRound {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool holding = false;  // the next round to begin waits
  static inline bool begun = false;
  static inline bool released = false;
  static void compress(Sha256Lanes::State& state, const Sha256Lanes::Blocks& blocks,
                       std::size_t lanes, std::size_t count) {
    {
      std::unique_lock lock(mutex);
      if (holding) {
        holding = false;
        begun = true;
        changed.notify_all();
        changed.wait(lock, [] { return released; });
      }
    }
    Sha256Lanes::reference(4).compress(state, blocks, lanes, count);
  }
};

// While one worker runs its rounds between files, another's moment between files runs none, even
// with files enough waiting for a round of their own; it runs them once the first is done, and
// every file's digest is its bytes'.
TEST(LanePool, AWorkerRunsNoRoundsBetweenFilesWhileAnotherDoes) {
  Sha256Lanes::Way held = Sha256Lanes::reference(4);
  held.compress = &HeldRound::compress;
  const std::vector<Sha256Lanes::Timed> ways = {{&held, 2.0}};
  const std::string content = random_bytes(3 * LanePool::kPiece + 70, 6);
  Sha256 sha;
  sha.update(bytes_of(content));
  const Sha256Digest expected = sha.finish();
  LanePool pool(ways);
  std::vector<std::unique_ptr<LanePool::Stream>> streams;
  for (std::size_t i = 0; i < 8; ++i) {
    streams.push_back(std::make_unique<LanePool::Stream>(pool, bytes_of(content)));
  }
  {
    const std::lock_guard lock(HeldRound::mutex);
    HeldRound::holding = true;
    HeldRound::begun = HeldRound::released = false;
  }
  std::size_t first_lanes = 0;
  std::thread first([&] { first_lanes = pool.help(); });
  {
    std::unique_lock lock(HeldRound::mutex);
    HeldRound::changed.wait(lock, [] { return HeldRound::begun; });
  }
  EXPECT_EQ(pool.help(), 0u);  // four files wait besides the four in the held round
  {
    const std::lock_guard lock(HeldRound::mutex);
    HeldRound::released = true;
  }
  HeldRound::changed.notify_all();
  first.join();
  EXPECT_EQ(first_lanes, 4u);
  const std::atomic<bool> never{false};
  for (const auto& stream : streams) EXPECT_EQ(stream->finish(never), expected);
}

}  // namespace
}  // namespace korvanel::scanner
