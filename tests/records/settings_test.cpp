#include "records/settings.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <functional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/without_file_access_rights.h"
#include "records/store_fixture.h"
#include "support/injected_faults.h"
#include "support/test_support.h"
#include "util/error.h"
#include "util/os_error.h"

namespace korvanel {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr std::string_view kRequiredOnly = R"({
  "realtime_protection": true,
  "scan_archives": true,
  "auto_update_signatures": false,
  "notify_on_threat": false,
  "theme": "light"
})";

class SettingsFile : public ::testing::Test {
 protected:
  TempDir dir;
  HeadlessAppHandle app{dir / "data"};
  std::filesystem::path file() { return settings::settings_path(app); }
  // Every way the program reads or writes the file, by name: what a fault of the file's read
  // must leave the stored settings unchanged through.
  std::vector<std::pair<std::string, std::function<void()>>> every_use() {
    return {
        {"load_settings", [this] { settings::load_settings(app); }},
        {"get_settings", [this] { settings::get_settings(app); }},
        {"update_settings",
         [this] { settings::update_settings(app, [](Settings& s) { s.last_boot_scan = 9; }); }},
        {"save_settings_merged",
         [this] { settings::save_settings_merged(app, Json::parse(R"({"theme":"dark"})")); }},
        {"save_settings_sync", [this] { settings::save_settings_sync(app, Settings::defaults()); }},
    };
  }
  // Saves choices of the user's that differ from the defaults, so that a reader handed the
  // defaults, or a writer that replaced the file with them, shows.
  Settings save_own_choices() {
    Settings mine = Settings::defaults();
    mine.theme = "light";
    mine.auto_update_signatures = false;
    mine.realtime_protection = true;
    mine.language = "es";
    mine.schedule_enabled = true;
    settings::save_settings_sync(app, mine);
    return mine;
  }
};

TEST_F(SettingsFile, WriterProducesTheExactFileForm) {
  Settings s = Settings::defaults();
  s.realtime_folders = {"/home/u/Downloads", "/home/u/\"Desk\"top"};
  s.protected_folders = {};
  s.theme = "caf\xC3\xA9\n";
  s.last_full_scan = -3;
  s.schedule_interval_hours = 4294967295u;
  s.auto_quarantine_policy = AutoQuarantinePolicy::HighCritical;
  EXPECT_EQ(settings::to_file_text(s), R"({
  "realtime_protection": false,
  "scan_archives": false,
  "auto_update_signatures": true,
  "notify_on_threat": true,
  "theme": "café\n",
  "realtime_enabled": true,
  "realtime_folders": [
    "/home/u/Downloads",
    "/home/u/\"Desk\"top"
  ],
  "auto_quarantine_high": true,
  "protected_folders": [],
  "ransomware_protection_enabled": true,
  "schedule_enabled": false,
  "schedule_kind": "daily",
  "schedule_time_of_day_minutes": 180,
  "schedule_weekday": 0,
  "schedule_interval_hours": 4294967295,
  "schedule_scan_type": "quick",
  "last_scheduled_run": 0,
  "web_protection_enabled": false,
  "web_protection_block_count": 0,
  "boot_scan_enabled": true,
  "last_boot_scan": 0,
  "last_full_scan": -3,
  "self_test_on_startup": false,
  "onboarding_completed_at": 0,
  "language": "",
  "auto_quarantine_policy": "high_critical",
  "suppress_notifications_during_scan": false
})");
}

TEST_F(SettingsFile, FolderListsAreWrittenAsTheRecordsJsonForm) {
  // Paths are any bytes: escapes, control characters, invalid UTF-8, and text that looks like a
  // key line.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {""},
      {"/a"},
      {"/x\n  \"protected_folders\": []", "tab\there", std::string("nul\0byte", 8)},
      {"bad \xFF\xC3 utf-8", "caf\xC3\xA9", "\x7F\x1F\\/"},
  };
  for (const auto& realtime : lists) {
    for (const auto& protect : lists) {
      Settings s = Settings::defaults();
      s.realtime_folders = realtime;
      s.protected_folders = protect;
      s.theme = "\n  \"realtime_folders\": []";
      EXPECT_EQ(settings::to_file_text(s), json::dump_pretty(settings::to_json(s)));
    }
  }
}

TEST_F(SettingsFile, DefaultsComeFromTheUserFolders) {
  const auto home = testing::test_home();
  const Settings s = Settings::defaults();
  EXPECT_EQ(s.realtime_folders,
            (std::vector<std::string>{(home / "Downloads").string(), (home / "Desktop").string()}));
  EXPECT_EQ(s.protected_folders, (std::vector<std::string>{(home / "Documents").string(),
                                                            (home / "Pictures").string()}));
  const std::string saved = std::getenv("HOME");
  ::unsetenv("HOME");
  const Settings homeless = Settings::defaults();
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_TRUE(homeless.realtime_folders.empty());
  EXPECT_TRUE(homeless.protected_folders.empty());
}

TEST_F(SettingsFile, MissingFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(settings::load_settings(app), Settings::defaults());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SettingsFile, RequiredKeysAloneAreEnough) {
  write_text(file(), kRequiredOnly);
  Settings expected = Settings::defaults();
  expected.realtime_protection = true;
  expected.scan_archives = true;
  expected.auto_update_signatures = false;
  expected.notify_on_threat = false;
  expected.theme = "light";
  EXPECT_EQ(settings::load_settings(app), expected);
  settings::save_settings_sync(app, settings::load_settings(app));
  EXPECT_EQ(read_text(file()), settings::to_file_text(expected));
}

struct ReadCase {
  std::string name;
  std::string text;
  bool readable;
};

std::string required_with(std::string_view extra) {
  std::string text(kRequiredOnly);
  text.insert(text.size() - 2, std::string(",\n  ") + std::string(extra));
  return text;
}

TEST_F(SettingsFile, ReadingRules) {
  const ReadCase cases[] = {
      {"required only", std::string(kRequiredOnly), true},
      {"weekday out of week", required_with(R"("schedule_weekday": 9)"), true},
      {"unknown key", required_with(R"("extra_flag": {"nested": [1, 2.5]})"), true},
      {"array form", R"([true, true, false, false, "light"])", true},
      {"policy as map", required_with(R"("auto_quarantine_policy": {"aggressive": null})"), true},
      {"negative unsigned", required_with(R"("schedule_weekday": -1)"), false},
      {"fraction", required_with(R"("schedule_weekday": 2.5)"), false},
      {"integer as float", required_with(R"("schedule_weekday": 1.0)"), false},
      {"u32 overflow", required_with(R"("schedule_weekday": 4294967296)"), false},
      {"null theme", R"({"realtime_protection": true, "scan_archives": true,
          "auto_update_signatures": false, "notify_on_threat": false, "theme": null})", false},
      {"missing theme", R"({"realtime_protection": true, "scan_archives": true,
          "auto_update_signatures": false, "notify_on_threat": false})", false},
      {"duplicate key", required_with(R"("theme": "light")"), false},
      {"policy spelled otherwise", required_with(R"("auto_quarantine_policy": "BySeverity")"), false},
      {"folders as a string", required_with(R"("realtime_folders": "/x")"), false},
      {"folder not a string", required_with(R"("realtime_folders": ["/x", 1])"), false},
      {"trailing text", std::string(kRequiredOnly) + " x", false},
      {"trailing white space", std::string(kRequiredOnly) + " \r\n\t", true},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(kRequiredOnly), false},
      {"not an object", "42", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    write_text(file(), c.text);
    const Settings loaded = settings::load_settings(app);
    EXPECT_EQ(loaded.theme == "light", c.readable) << c.name;
    EXPECT_EQ(settings::parse_file(c.text).has_value(), c.readable) << c.name;
  }
}

TEST_F(SettingsFile, ValuesAreStoredAsRead) {
  write_text(file(), required_with(R"("schedule_weekday": 9, "last_boot_scan": -9223372036854775808,
      "auto_quarantine_policy": "aggressive", "realtime_folders": [])"));
  const Settings s = settings::load_settings(app);
  EXPECT_EQ(s.schedule_weekday, 9u);
  EXPECT_EQ(s.last_boot_scan, INT64_MIN);
  EXPECT_EQ(s.auto_quarantine_policy, AutoQuarantinePolicy::Aggressive);
  EXPECT_TRUE(s.realtime_folders.empty());
  EXPECT_EQ(s.protected_folders, Settings::defaults().protected_folders);
}

TEST_F(SettingsFile, SaveIsAtomicAndAFailedRenameKeepsTheOldFile) {
  settings::save_settings_sync(app, Settings::defaults());
  EXPECT_EQ(read_text(file()), settings::to_file_text(Settings::defaults()));
  EXPECT_FALSE(std::filesystem::exists(dir / "data/settings.json.tmp"));

  // A folder in the file's place refuses the rename.
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  write_text(file() / "keep", "x");
  EXPECT_THROW(settings::save_settings_sync(app, Settings::defaults()), Error);
  EXPECT_FALSE(std::filesystem::exists(dir / "data/settings.json.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}

TEST_F(SettingsFile, AnUnreadableFileIsKeptBeforeItIsReplaced) {
  const std::string broken = R"({"theme": "light", "realtime_protection": tru)";
  write_text(file(), broken);
  ::testing::internal::CaptureStderr();
  settings::update_settings(app, [](Settings& s) { s.last_boot_scan = 5; });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_text(dir / "data/settings.json.unreadable"), broken);
  EXPECT_NE(err.find("settings.json.unreadable"), std::string::npos);
  EXPECT_EQ(settings::load_settings(app).last_boot_scan, 5);

  // A readable file is simply replaced; nothing is kept.
  std::filesystem::remove(dir / "data/settings.json.unreadable");
  settings::save_settings_sync(app, Settings::defaults());
  EXPECT_FALSE(std::filesystem::exists(dir / "data/settings.json.unreadable"));
}

// A settings.json that does not parse is replaced only once its bytes are kept aside: when the
// copy cannot be made (its publishing step failing once), nothing is written over the file, the
// use says why, and the next use keeps it, resets the record and leaves a notice naming the copy.
TEST_F(SettingsFile, AFileThatDoesNotParseIsNeverReplacedBeforeItIsKept) {
  const std::string broken = R"({"theme": "light", "realtime_protection": tru)";
  const std::filesystem::path kept = dir / "data/settings.json.unreadable";
  for (const auto& [name, use] : every_use()) {
    if (name == "load_settings") continue;  // writes nothing anyway
    SCOPED_TRACE(name);
    write_text(file(), broken);
    std::filesystem::remove(kept);
    settings::dismiss_reset_notice();
    ::testing::internal::CaptureStderr();
    {
      const testing::FaultScope faults;
      // The copy gets its name by a link (tried in two forms), or by a rename where the folder
      // has no unnamed files.
      testing::fail_next(testing::FaultCall::Link, "settings.json.unreadable", EIO);
      testing::fail_next(testing::FaultCall::Link, "settings.json.unreadable", EIO);
      testing::fail_next(testing::FaultCall::Rename, "settings.json.unreadable", EIO);
      const std::string answer = testing::error_of(use);
      EXPECT_GE(testing::faults_fired(), 1);
      EXPECT_EQ(answer, "the settings in " + file().string() +
                            " could not be read, and keeping them aside as " + kept.string() +
                            " failed: " + os_error_text(EIO) + "; nothing was written over them");
      EXPECT_EQ(read_text(file()), broken);
      EXPECT_FALSE(std::filesystem::exists(kept));
      EXPECT_EQ(settings::reset_notice(), std::nullopt);
    }
    use();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_text(kept), broken);
    EXPECT_NE(read_text(file()), broken);
    EXPECT_EQ(settings::reset_notice(), kept);
  }
  settings::dismiss_reset_notice();
  EXPECT_EQ(settings::reset_notice(), std::nullopt);
}

// Each bad file gets a copy of its own: a later one never replaces the copy of an earlier one,
// and the same bad bytes kept once are not kept twice.
TEST_F(SettingsFile, EveryBadFileKeepsACopyOfItsOwn) {
  const auto reset = [this](std::string_view bytes) {
    write_text(file(), bytes);
    ::testing::internal::CaptureStderr();
    settings::update_settings(app, [](Settings& s) { s.last_boot_scan = 5; });
    ::testing::internal::GetCapturedStderr();
  };
  const std::filesystem::path first = dir / "data/settings.json.unreadable";
  const std::filesystem::path second = dir / "data/settings.json.unreadable.2";
  reset("first {");
  reset("second {");
  EXPECT_EQ(read_text(first), "first {");
  EXPECT_EQ(read_text(second), "second {");
  EXPECT_EQ(settings::reset_notice(), second);
  reset("first {");
  EXPECT_EQ(settings::reset_notice(), first);
  EXPECT_FALSE(std::filesystem::exists(dir / "data/settings.json.unreadable.3"));
  EXPECT_EQ(settings::load_settings(app).last_boot_scan, 5);
  settings::dismiss_reset_notice();
}

// A settings.json that is there but cannot be read holds the user's choices all the same: no
// reader takes it for the defaults and no writer replaces it.
TEST_F(SettingsFile, AFileThatCannotBeReadIsAnErrorAndIsNeverWrittenOver) {
  save_own_choices();
  const std::string before = read_text(file());
  ASSERT_EQ(::chmod(file().c_str(), 0), 0);
  const auto uses = every_use();
  testing::run_without_file_access_rights([&] {
    for (const auto& [name, use] : uses) {
      SCOPED_TRACE(name);
      EXPECT_EQ(testing::error_of(use), "Permission denied (os error 13)");
    }
  });
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  EXPECT_EQ(read_text(file()), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "data/settings.json.unreadable"));
}

// One failed open of settings.json (too many open files, an I/O error), injected at that call:
// no reader takes it for the defaults and no writer replaces the file with them.
TEST_F(SettingsFile, OneFailedOpenOfTheFileChangesNoSetting) {
  const Settings mine = save_own_choices();
  const std::string before = read_text(file());
  const auto uses = every_use();
  for (const int error : {EMFILE, EIO}) {
    for (const auto& [name, use] : uses) {
      SCOPED_TRACE(name + " " + std::to_string(error));
      const testing::FaultScope faults;
      testing::fail_next(testing::FaultCall::Open, "/settings.json", error);
      EXPECT_EQ(testing::error_of(use), os_error_text(error));
      EXPECT_EQ(read_text(file()), before);
    }
  }
  // The same for the data folder that holds it: a reader is not given the defaults either.
  for (const auto& [name, use] : uses) {
    SCOPED_TRACE(name + " (data folder)");
    const testing::FaultScope faults;
    testing::fail_next(testing::FaultCall::Open, "data", EMFILE);
    EXPECT_EQ(testing::error_of(use), os_error_text(EMFILE));
    EXPECT_EQ(testing::faults_fired(), 1);
    EXPECT_EQ(read_text(file()), before);
  }
  EXPECT_EQ(settings::load_settings(app), mine);
}

// A read of settings.json that fails or ends before the file's end (it was cut or rewritten under
// the reader, as during a save) on every try: no reader takes the part it got for the file, so no
// setting goes back to its default and no empty or partial copy is kept aside as the user's. One
// such read alone is tried again and reads the settings.
TEST_F(SettingsFile, AReadThatFailsOrEndsEarlyChangesNoSettingAndKeepsNoPartialCopy) {
  const Settings mine = save_own_choices();
  const std::string before = read_text(file());
  for (const testing::ReadFailure failure : testing::kReadFailures) {
    for (const auto& [name, use] : every_use()) {
      SCOPED_TRACE(name + ": " + testing::describe(failure));
      const testing::FaultScope faults;
      testing::arm_read_failure(failure, "/settings.json", 3);
      EXPECT_THAT(testing::error_of(use),
                  ::testing::HasSubstr(testing::read_failure_text(failure)));
      EXPECT_GE(testing::faults_fired(), 1);
      EXPECT_EQ(read_text(file()), before);
      EXPECT_FALSE(std::filesystem::exists(dir / "data/settings.json.unreadable"));
      EXPECT_FALSE(settings::reset_notice().has_value());
    }
  }
  for (const auto& [name, use] : every_use()) {
    SCOPED_TRACE(name + ": one read that ends early");
    const testing::FaultScope faults;
    testing::end_reads_early("/settings.json", 0, 1);
    EXPECT_NO_THROW(use());
    if (name == "load_settings" || name == "get_settings") {
      EXPECT_EQ(settings::load_settings(app), mine);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "data/settings.json.unreadable"));
}

TEST_F(SettingsFile, ConcurrentUpdatesAreNotLost) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([this] {
      for (int i = 0; i < 25; ++i) {
        settings::update_settings(app, [](Settings& s) { ++s.web_protection_block_count; });
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(settings::load_settings(app).web_protection_block_count, 200u);
}

// Running copies of the program are separate processes: a lock of this process alone let one
// copy's change vanish under the other's and left torn temporary files.
TEST_F(SettingsFile, UpdatesFromSeveralProcessesAreNotLost) {
  settings::save_settings_sync(app, Settings::defaults());
  ASSERT_TRUE(testing::run_in_processes(4, [this](int) {
    for (int i = 0; i < 40; ++i) {
      settings::update_settings(app, [](Settings& s) { ++s.web_protection_block_count; });
    }
  }));
  EXPECT_EQ(settings::load_settings(app).web_protection_block_count, 160u);
  for (const auto& entry : std::filesystem::directory_iterator(dir / "data")) {
    EXPECT_FALSE(entry.path().native().ends_with(".tmp")) << entry.path();
  }
}

// Another writer's temporary file (or anything at the old fixed temporary name) is never used.
TEST_F(SettingsFile, SavesNeverWriteThroughAnotherWritersTemporaryFile) {
  std::filesystem::create_directories(dir / "data/settings.json.tmp");
  settings::save_settings_sync(app, Settings::defaults());
  EXPECT_EQ(read_text(file()), settings::to_file_text(Settings::defaults()));
}

TEST(SettingsPath, FolderErrorsPassThroughUnchanged) {
  TempDir dir;
  write_text(dir / "data", "file in the way");
  HeadlessAppHandle app(dir / "data");
  try {
    settings::save_settings_sync(app, Settings::defaults());
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "File exists (os error 17)");
  }
  // Nor are the defaults read from a folder that cannot be opened.
  EXPECT_EQ(testing::error_of([&] { settings::load_settings(app); }), "File exists (os error 17)");
}

}  // namespace
}  // namespace korvanel

namespace korvanel {
namespace {

// A full disk is told as the quarantine tells it, naming the folder, and the file stays whole.
TEST(SettingsOnAFullDisk, SavesSayTheDiskIsFullAndKeepTheFile) {
  TempDir dir;
  const auto answer = testing::in_private_mount_namespace([&]() -> std::string {
    const std::filesystem::path disk = dir / "disk";
    if (auto failed = testing::mount_small_disk(disk, 1u << 20); !failed.empty()) return failed;
    HeadlessAppHandle app{disk / "data"};
    Settings stored = Settings::defaults();
    stored.theme = "light";
    settings::save_settings_sync(app, stored);
    testing::fill_disk(disk);
    std::string failures;
    const std::string full = "the disk holding " + (disk / "data").string() + " is full";
    const std::string saved = testing::error_of(
        [&] { settings::update_settings(app, [](Settings& s) { s.last_full_scan = 5; }); });
    if (saved != full) failures += "update: " + saved + "; ";
    if (settings::load_settings(app) != stored) failures += "the record changed; ";
    return failures;
  });
  if (!answer) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_EQ(*answer, "");
}

TEST(SettingsOnAReadOnlyFolder, AreReadAndOnlyWritesFailWithTheSystemsText) {
  TempDir dir;
  const auto answer = testing::in_private_mount_namespace([&]() -> std::string {
    const std::filesystem::path disk = dir / "disk";
    if (auto failed = testing::mount_small_disk(disk, 1u << 20); !failed.empty()) return failed;
    HeadlessAppHandle app{disk / "data"};
    std::string failures;
    // With the first-run mark set, and from before the mark existed (which a read would like to
    // add, and may not here).
    for (const bool marked : {true, false}) {
      if (auto failed = testing::remount_read_write(disk); !failed.empty()) return failed;
      Settings stored = Settings::defaults();
      stored.theme = "light";
      stored.onboarding_completed_at = marked ? 5 : 0;
      settings::save_settings_sync(app, stored);
      if (!marked) {
        const auto file = disk / "data/settings.json";
        Json record = Json::parse(testing::read_text(file));
        record.erase("onboarding_completed_at");
        testing::write_text(file, record.dump(2));
      }
      if (auto failed = testing::remount_read_only(disk); !failed.empty()) return failed;

      const std::string read = testing::error_of([&] {
        const Settings got = settings::get_settings(app);
        if (got.theme != "light" || got.onboarding_completed_at == 0) throw Error("wrong record");
      });
      if (read != "no error") failures += "get_settings: " + read + "; ";
      const std::string write =
          testing::error_of([&] { settings::save_settings_sync(app, Settings::defaults()); });
      if (write.find("Read-only file system (os error 30)") == std::string::npos) {
        failures += "save: " + write + "; ";
      }
    }
    return failures;
  });
  if (!answer) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_EQ(*answer, "");
}

}  // namespace
}  // namespace korvanel
