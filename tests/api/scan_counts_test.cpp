// The counts a scan tells while it runs and with its result: bytes as far as the files done, and
// every file it could not read.
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "api/scan_commands.h"
#include "api/scan_jobs.h"
#include "records/exclusions.h"
#include "scanner/scan_fixtures.h"
#include "signatures/signature_db.h"
#include "support/test_support.h"

namespace korvanel::api {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using testing::TempDir;
using testing::write_text;

// Each reading is one progress interval after the one before, so every file may report.
class IntervalClock final : public MonotonicClock {
 public:
  nanoseconds now() const override {
    return readings_.fetch_add(1) * std::chrono::duration_cast<nanoseconds>(kProgressInterval);
  }

 private:
  mutable std::atomic<std::int64_t> readings_{0};
};

TEST(ScanCounts, EveryProgressEventCountsTheBytesOfTheFilesDoneByThen) {
  TempDir dir;
  scanner::FileList files;
  for (int i = 0; i < 40; ++i) {
    const fs::path file = dir / ("f" + std::to_string(i));
    write_text(file, "four");
    files.add(file.string(), 4);
  }
  // One worker, so no event of another worker's file overtakes this one's.
  const tbb::global_control one_worker(tbb::global_control::max_allowed_parallelism, 1);
  HeadlessAppHandle app(dir / "appdata");
  const IntervalClock clock;
  JobProgress progress(app, 1, files.size(), clock, nanoseconds(0));
  const signatures::SignatureDb db;
  const std::atomic<bool> cancel{false};
  scan_files_with_progress(files, db, nullptr, cancel, progress);

  const auto events = app.events_named("scan-progress");
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    const auto done = e.payload["files_scanned"].get<std::uint64_t>();
    EXPECT_EQ(e.payload["bytes_scanned"].get<std::uint64_t>(), 4 * done) << done;
    EXPECT_EQ(e.payload["total_bytes"], 160);
  }
  EXPECT_EQ(events.back().payload["files_scanned"], 40);
  EXPECT_EQ(progress.bytes_scanned.load(), 160u);
}

// A file the quick scan could not read may hold anything: it is counted, so the scan does not read
// as clean. Run where file permissions bind, since CI runs as root.
TEST(ScanCounts, AQuickScanCountsTheFilesItCouldNotRead) {
  testing::ensure_stores();
  EXCLUSIONS_CACHE.replace({});
  const fs::path home = testing::test_home();
  for (const char* name : {"Downloads", "Desktop", "Documents"}) fs::remove_all(home / name);
  write_text(home / "Downloads/kept.txt", "kept");
  write_text(home / "Documents/locked.bin", "locked");
  fs::permissions(home / "Documents/locked.bin", fs::perms::none);
  const auto answer = testing::without_root_rights([] {
    const scanner::ScanResult result = quick_scan_task();
    return "scanned " + std::to_string(result.files_scanned) + ", unreadable " +
           std::to_string(result.files_unreadable) + ", folders unreadable " +
           std::to_string(result.folders_unreadable);
  });
  for (const char* name : {"Downloads", "Desktop", "Documents"}) fs::remove_all(home / name);
  if (!answer) GTEST_SKIP() << "no user namespace here, and root reads every file";
  EXPECT_EQ(*answer, "scanned 2, unreadable 1, folders unreadable 0");
}

}  // namespace
}  // namespace korvanel::api
