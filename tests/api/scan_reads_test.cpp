// What a scan reads before it walks: its roots and the user's exclusions. A root that could not
// be looked at is no root that is missing, and exclusions start-up could not read are read by the
// scan that needs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "api/dispatch_helpers.h"
#include "api/quick_scan_home.h"
#include "api/scan_commands.h"
#include "api/scan_jobs.h"
#include "records/exclusions.h"
#include "scanner/scan_fixtures.h"
#include "scanner/scan_pipeline.h"
#include "support/injected_faults.h"
#include "support/test_support.h"
#include "util/json.h"
#include "util/text.h"

namespace korvanel::api {
namespace {

namespace fs = std::filesystem;
using testing::eicar_bytes;
using testing::write_text;

class ScanReads : public testing::QuickScanHomeTest {
 protected:
  // The exclusions on disk, and a process whose start-up could not read them.
  void store_exclusions_unread(const Exclusions& lists) {
    exclusions::save_exclusions(*app_, lists);
    EXCLUSIONS_CACHE.forget();
  }

  // A job on this thread; the paths of the threats it found.
  std::set<std::string> job_threats(const std::string& kind, const ScanJobEnv& env = {}) {
    auto state = std::make_shared<ScanState>();
    run_scan_job(*app_, state, 7, kind, env);
    const auto done = app_->events_named("scan-complete");
    EXPECT_EQ(done.size(), 1u);
    std::set<std::string> found;
    if (done.empty()) return found;
    for (const auto& hit :
         scanner::read_scan_result(json::parse(json::dump_compact(done.back().payload))).threats) {
      found.insert(hit.path);
    }
    return found;
  }
};

// One failed look at Downloads (an I/O error, a descriptor limit): the quick scan walks it all
// the same instead of passing it by, and one it cannot open either is counted unreadable.
TEST_F(ScanReads, AQuickScanRootThatCannotBeLookedAtIsWalkedOrCountedNeverSkipped) {
  write_text(home_ / "Downloads/eicar.com", eicar_bytes());
  write_text(home_ / "Documents/a.txt", "a");
  const std::string both =
      text::path_text(home_ / "Downloads") + ", " + text::path_text(home_ / "Documents");
  for (const int error : {EIO, EMFILE}) {
    SCOPED_TRACE(error);
    const testing::FaultScope faults;
    testing::fail_next(testing::FaultCall::Stat, "/Downloads", error);
    const scanner::ScanResult looked = quick_scan_task();
    EXPECT_EQ(testing::faults_fired(), 1);
    EXPECT_EQ(looked.path, both);
    EXPECT_EQ(looked.threats.size(), 1u);

    testing::fail_next(testing::FaultCall::Stat, "/Downloads", error, 100);
    testing::fail_next(testing::FaultCall::Open, "/Downloads", error, 100);
    const scanner::ScanResult unread = quick_scan_task();
    EXPECT_EQ(unread.path, both);
    EXPECT_EQ(unread.folders_unreadable, 1u);
    EXPECT_TRUE(unread.threats.empty());
  }
}

// The same for the roots of a full scan and of a quick scan job: only a root that is not there
// is left out.
TEST_F(ScanReads, AJobRootThatCannotBeLookedAtIsKept) {
  fs::create_directories(dir_ / "one");
  fs::create_directories(dir_ / "two");
  fs::create_directories(home_ / "Desktop");
  ScanJobEnv env;
  env.full_scan_roots = [&] {
    return std::vector<fs::path>{dir_ / "one", dir_ / "two", dir_ / "gone"};
  };
  const testing::FaultScope faults;
  testing::fail_next(testing::FaultCall::Stat, "/one", EIO);
  EXPECT_EQ(job_roots("full", env).roots, (std::vector<fs::path>{dir_ / "one", dir_ / "two"}));
  testing::fail_next(testing::FaultCall::Stat, "/Desktop", EACCES);
  EXPECT_EQ(job_roots("quick", env).roots, (std::vector<fs::path>{home_ / "Desktop"}));
  EXPECT_EQ(testing::faults_fired(), 2);
}

// Exclusions that start-up could not read are read by the path scan, the quick scan and the scan
// job that need them, and leave the excluded files out.
TEST_F(ScanReads, ExclusionsStartUpCouldNotReadAreReadByEveryScan) {
  const fs::path folder = dir_ / "t";
  write_text(folder / "excluded.com", eicar_bytes());
  write_text(folder / "kept.com", eicar_bytes());
  const std::string excluded = text::path_text(folder / "excluded.com");
  const std::string kept = text::path_text(folder / "kept.com");

  store_exclusions_unread({{excluded}, {}, {}});
  const auto answer = testing::call(app_, "scan_path", Json{{"path", folder.string()}}.dump());
  ASSERT_TRUE(answer && answer->ok);
  const Json result = answer->json();
  ASSERT_EQ(result["threats"].size(), 1u);
  EXPECT_EQ(result["threats"][0]["path"], kept);

  store_exclusions_unread({{text::path_text(home_ / "Downloads/excluded.com")}, {}, {}});
  write_text(home_ / "Downloads/excluded.com", eicar_bytes());
  ASSERT_TRUE(testing::call(app_, "quick_scan", "{}")->ok);
  EXPECT_TRUE(testing::call(app_, "quick_scan", "{}")->json()["threats"].empty());

  store_exclusions_unread({{excluded}, {}, {}});
  EXPECT_EQ(job_threats(folder.string()), (std::set<std::string>{kept}));
}

// An exclusion by extension alone leaves the files of that extension out of a job's walk.
TEST_F(ScanReads, AJobWithExtensionExclusionsAloneLeavesThoseFilesOut) {
  const fs::path folder = dir_ / "t";
  write_text(folder / "tool.skipme", eicar_bytes());
  write_text(folder / "kept.com", eicar_bytes());
  EXCLUSIONS_CACHE.replace({{}, {}, {".skipme"}});
  EXPECT_EQ(job_threats(folder.string()),
            (std::set<std::string>{text::path_text(folder / "kept.com")}));
}

}  // namespace
}  // namespace korvanel::api
