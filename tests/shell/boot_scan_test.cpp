#include "boot_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/without_file_access_rights.h"
#include "records/settings.h"
#include "support/test_support.h"

namespace korvanel {
namespace {

using testing::TempDir;

constexpr std::int64_t kNow = 1'800'000'000;

struct Case {
  const char* name;
  bool enabled;
  // Seconds, like kNow; 0 means that no boot scan has run yet.
  std::int64_t last;
  bool in_flight;
  bool scans;
  std::vector<std::string> lines;
};

class BootScanTest : public ::testing::Test {
 protected:
  // All other settings keep their defaults. The save is synchronous, so the file is complete
  // before run reads it.
  void prepare(bool enabled, std::int64_t last) {
    Settings s = Settings::defaults();
    s.boot_scan_enabled = enabled;
    s.last_boot_scan = last;
    settings::save_settings_sync(*app, s);
  }

  void run(bool in_flight_now, bool sleep_result = true) {
    // The context holds a pointer to this local. That works because boot_scan is called directly
    // and returns before the local goes away.
    std::atomic<bool> in_flight{in_flight_now};
    BootScanContext context;
    context.app = app;
    context.start_scan_job = [this](std::string_view kind, std::shared_ptr<AppHandle>) {
      scans.emplace_back(kind);
    };
    context.clock = &clock;
    context.in_flight = &in_flight;
    // Notes the length asked for and returns at once; a result of false stands for a wait that was
    // interrupted.
    context.sleep = [&, sleep_result](std::chrono::milliseconds wait) {
      waits.push_back(wait);
      return sleep_result;
    };
    context.report = [this](std::string_view line) { lines.emplace_back(line); };
    boot_scan(context);
  }

  // Declared before the app, whose data folder lies inside it: members are built in this order and
  // destroyed in reverse.
  TempDir dir;
  std::shared_ptr<HeadlessAppHandle> app = std::make_shared<HeadlessAppHandle>(dir / "data");
  // In milliseconds, one short of the next full second. The recorded time must be cut down to
  // kNow; rounding would give kNow + 1.
  ManualClock clock{kNow * 1000 + 999};
  std::vector<std::string> scans;
  std::vector<std::string> lines;
  std::vector<std::chrono::milliseconds> waits;
};

TEST_F(BootScanTest, DecidesOnceFromTheSettingsAndTheFlag) {
  const std::vector<std::string> ran = {"[korvanel] running boot-time quick scan"};
  const std::vector<std::string> skipped = {
      "[korvanel] boot scan: skipping, another scan is in flight"};
  // The limit is six hours, 21,600 seconds, and includes its end: exactly that much runs, 21,599
  // does not. A last run in the future gives a negative age and counts as too recent. Only the
  // clash with another scan is reported; the other refusals are silent.
  const Case cases[] = {
      {"never ran", true, 0, false, true, ran},
      {"six hours ago", true, kNow - 21'600, false, true, ran},
      {"one second short", true, kNow - 21'599, false, false, {}},
      {"clock turned back", true, kNow + 3'600, false, false, {}},
      {"turned off", false, 0, false, false, {}},
      {"another scan runs", true, 0, true, false, skipped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scans.clear();
    lines.clear();
    waits.clear();
    prepare(c.enabled, c.last);
    run(c.in_flight);
    // The wait is expected in every case, even with the scan turned off.
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{std::chrono::seconds(30)});
    EXPECT_EQ(scans, c.scans ? std::vector<std::string>{"quick"} : std::vector<std::string>{});
    EXPECT_EQ(lines, c.lines);
    const Settings after = settings::load_settings(*app);
    // Only a scan that started moves the time. One skipped because of another scan stays due.
    EXPECT_EQ(after.last_boot_scan, c.scans ? kNow : c.last);
    EXPECT_EQ(after.boot_scan_enabled, c.enabled);
  }
}

TEST_F(BootScanTest, KeepsOtherSettingsWhenRecordingTheRun) {
  Settings s = Settings::defaults();
  s.theme = "light";
  s.last_full_scan = 7;
  settings::save_settings_sync(*app, s);
  // The time is still at its default, so the scan is due. Recording it must change that one field
  // and write the others back as they were loaded.
  run(false);
  const Settings after = settings::load_settings(*app);
  EXPECT_EQ(after.last_boot_scan, kNow);
  EXPECT_EQ(after.theme, "light");
  EXPECT_EQ(after.last_full_scan, 7);
}

TEST_F(BootScanTest, AMissingSettingsFileMeansDefaultsAndTheSaveCreatesIt) {
  // Nothing was prepared, so this also shows that the defaults have the scan enabled and due.
  run(false);
  EXPECT_EQ(scans, std::vector<std::string>{"quick"});
  EXPECT_TRUE(std::filesystem::exists(settings::settings_path(*app)));
}

TEST_F(BootScanTest, AFailedSaveIsReported) {
  prepare(true, 0);
  // Settings that can be read, in a folder that takes no new file.
  ASSERT_EQ(::chmod((dir / "data").c_str(), 0500), 0);
  // Root would ignore the folder's mode, so the run gives up those rights for its duration.
  testing::run_without_file_access_rights([&] { run(false); });
  ASSERT_EQ(::chmod((dir / "data").c_str(), 0700), 0);
  // The scan goes ahead although its time cannot be recorded; the failure only adds a second line
  // after the usual one.
  EXPECT_EQ(scans, std::vector<std::string>{"quick"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("boot scan settings save failed: ")) << lines[1];
}

// Settings that cannot be read say neither whether the user wants the scan nor when it last ran:
// nothing runs and nothing is written over them.
TEST_F(BootScanTest, SettingsThatCannotBeReadStartNothingAndStayAsTheyAre) {
  // Turned off on purpose: falling back to the defaults, which allow the scan, would start one
  // against the user's choice.
  prepare(false, 0);
  const std::string before = testing::read_text(settings::settings_path(*app));
  ASSERT_EQ(::chmod(settings::settings_path(*app).c_str(), 0), 0);
  testing::run_without_file_access_rights([&] { run(false); });
  // Readable again, so that the text can be compared with what was there before.
  ASSERT_EQ(::chmod(settings::settings_path(*app).c_str(), 0600), 0);
  EXPECT_TRUE(scans.empty());
  EXPECT_EQ(lines, std::vector<std::string>{
                       "boot scan: settings could not be read: Permission denied (os error 13)"});
  EXPECT_EQ(testing::read_text(settings::settings_path(*app)), before);
}

TEST_F(BootScanTest, AnInterruptedWaitEndsTheThreadQuietly) {
  // With no settings file a scan would be due, so the empty records show that the interrupted wait
  // alone stops it.
  run(false, /*sleep_result=*/false);
  EXPECT_TRUE(scans.empty());
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace korvanel
