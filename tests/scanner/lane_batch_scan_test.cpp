// The digests a scan of many files takes its verdicts by, whichever way each file was hashed in
// (side by side in a worker's batch, or alone as it was read): each the one hash_file_prefix gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "records/exclusions.h"
#include "scanner/file_hash.h"
#include "scanner/lane_hasher.h"
#include "scanner/scan_fixtures.h"
#include "scanner/scan_pipeline.h"
#include "support/test_support.h"

namespace korvanel::scanner {
namespace {

namespace fs = std::filesystem;

std::string prefix_hex(const fs::path& path, std::uint64_t size) {
  const std::atomic<bool> never{false};
  std::vector<std::uint8_t> buffer(kChunkSize);
  return digest_hex(*hash_file_prefix(path, size, never, buffer));
}

TEST(LaneBatchScan, EveryFilesSignatureHitCarriesHashFilePrefixsDigestOnATableOfSizes) {
  testing::ensure_stores();
  EXCLUSIONS_CACHE.replace({});
  const testing::TempDir dir;
  const std::size_t lane = LaneHasher::kLaneBuffer;
  const std::size_t most = LaneBatch::kMostFileBytes;
  // Around the block and padding, a lane's buffer and a batch's largest file; files more than a
  // batch holds, so batches fill and are hashed while others are read; one of 60 MB, and a few
  // more above a batch's files, so that the workers' large files meet in the rounds of lanes they
  // share. Every other file starts with "MZ": above a batch's files, a PE image up to the PE
  // layers' limit is read whole and hashed where it lies, any other file as it is read.
  std::vector<std::size_t> sizes = {0,        1,    55,       56,   63,       64,        65,
                                    lane - 1, lane, lane + 1, most, most + 1, 60'000'000};
  for (std::size_t i = 0; i < 3 * Sha256Lanes::kMaxLanes; ++i) sizes.push_back(300 + i * 4099);
  for (std::size_t i = 0; i < 7; ++i) sizes.push_back(most + 1 + i * 300'007);
  sizes.push_back(60'000'001);
  std::mt19937 rng(7);
  std::vector<testing::SigRecord> records;
  std::map<std::string, std::string> expected;  // path: digest
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string bytes(sizes[i], '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    // Every file is told apart by its first bytes, so no two share a digest.
    const std::string tag = (i % 2 == 1 ? "MZ" : "") + std::to_string(i) + ":";
    if (bytes.size() >= tag.size()) bytes.replace(0, tag.size(), tag);
    const fs::path path = dir / ("f" + std::to_string(i));
    testing::write_text(path, bytes);
    expected[path.string()] = prefix_hex(path, sizes[i]);
    if (sizes[i] > 0) records.push_back({expected[path.string()], 2, "Test.Size." + tag});
  }
  const auto db = testing::signature_db_with(records);
  FileList files;
  collect_path_files(dir.path(), files);
  ASSERT_EQ(files.size(), sizes.size());
  std::uint64_t unreadable = 0;
  const std::vector<ThreatHit> hits = scan_files(files, *db, nullptr, &unreadable);
  EXPECT_EQ(unreadable, 0u);
  std::map<std::string, std::string> got;
  for (const ThreatHit& hit : hits) {
    if (hit.match_type == "hash") got[hit.path] = hit.hash;
  }
  expected.erase((dir / "f0").string());  // the empty file: its digest names no record
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace korvanel::scanner
