/*
 * Calls the scan commands by name over real files in temporary folders and in the test's home, and
 * checks the JSON answers and the events and notifications recorded by the headless handle. The
 * start commands answer with an id at once and deliver their result in a scan-complete event, so
 * their tests wait for it; scan_path and quick_scan answer with the result itself. The exclusions
 * and the cancel flag are shared by the whole process, so a test that changes them affects later
 * scans until they are set again. The last tests cover the notification texts and the way a failed
 * scan task is reported.
 */
#include "api/scan_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "api/dispatch_helpers.h"
#include "api/quick_scan_home.h"
#include "api/scan_jobs.h"
#include "records/exclusions.h"
#include "records/scan_cache.h"
#include "records/settings.h"
#include "scanner/scan_fixtures.h"
#include "scanner/scan_pipeline.h"
#include "platform/without_file_access_rights.h"
#include "support/test_support.h"
#include "util/error.h"
#include "util/text.h"

namespace korvanel::api {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::eicar_bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_text;

// Inherits the reset of the quick scan's folders and of the exclusions around each test, plus the
// app_ handle that records events and notifications.
class ScanCommands : public testing::QuickScanHomeTest {
 protected:
  // Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
  // that returns Json. After a failure the caller gets a null Json and goes on.
  Json ok(const std::string& name, const std::string& args = "{}") {
    const auto answer = call(app_, name, args);
    EXPECT_TRUE(answer && answer->ok) << name << ": " << (answer ? answer->text : "declined");
    return answer && answer->ok ? answer->json() : Json();
  }
};

// Ids are compared with the first one instead of fixed numbers, since earlier scans in the same
// process may have moved the counter. Both start commands draw from the same sequence.
TEST_F(ScanCommands, StartScanAnswersIncreasingIdsAtOnce) {
  const std::string missing = (dir_ / "missing").string();
  const Json args = {{"path", missing}};
  const auto first = ok("start_scan", args.dump()).get<std::uint64_t>();
  const auto second = ok("start_scan", R"({"path": ""})").get<std::uint64_t>();
  const auto third = ok("start_smart_scan").get<std::uint64_t>();
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(third, first + 2);
  // A scan of a missing path completes as well, so three starts give three events. Waiting for
  // them also keeps the scans from running on into the clean-up of the folders.
  ASSERT_TRUE(testing::wait_until([&] { return app_->events_named("scan-complete").size() == 3; }));
}

// A missing path and a path of the wrong type are both refused before a scan starts, which is why
// no event may appear.
TEST_F(ScanCommands, StartScanNeedsATextPath) {
  const auto answer = call(app_, "start_scan", "{}");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->text,
            "invalid args `path` for command `start_scan`: command start_scan missing required key "
            "path");
  EXPECT_FALSE(call(app_, "start_scan", R"({"path": 5})")->ok);
  EXPECT_THAT(app_->events(), IsEmpty());
}

// Cancelling with no scan of this test running still sets the shared flag, and it stays set. The
// next start has to clear it, or the new scan would begin already cancelled.
TEST_F(ScanCommands, CancelSetsTheFlagAndTheNextStartClearsIt) {
  EXPECT_EQ(ok("cancel_scan"), Json());
  EXPECT_TRUE(scan_state()->cancel.load());
  write_text(dir_ / "tree/a.txt", "a");
  const Json args = {{"path", (dir_ / "tree").string()}};
  ok("start_scan", args.dump());
  // Read straight after the start has answered, without waiting: the flag must be cleared by the
  // start itself and not at some later point of the scan.
  EXPECT_FALSE(scan_state()->cancel.load());
  ASSERT_TRUE(testing::wait_until([&] { return !app_->events_named("scan-complete").empty(); }));
  // The one file was really scanned, so the earlier cancel did not carry over into this scan.
  EXPECT_EQ(app_->events_named("scan-complete")[0].payload["files_scanned"], 1);
}

TEST_F(ScanCommands, ScanPathAnswersTheFullResultAndNotifies) {
  write_text(dir_ / "t/eicar.com", eicar_bytes());
  write_text(dir_ / "t/clean.txt", "clean");
  const Json args = {{"path", (dir_ / "t").string()}};
  const Json result = ok("scan_path", args.dump());
  EXPECT_EQ(result["path"], (dir_ / "t").string());
  EXPECT_EQ(result["files_scanned"], 2);
  // An ASSERT, because the next line indexes the first threat.
  ASSERT_EQ(result["threats"].size(), 1u);
  EXPECT_EQ(result["threats"][0]["signature_name"], "EICAR-Test-File");
  const auto shown = app_->notifications();
  // There is one notification for the scan as a whole, sent after the result is known: its title
  // carries the number of threats.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "1 threat detected");
  EXPECT_EQ(shown[0].body, "Korvanel found threats during scan of " + (dir_ / "t").string());
  // Direct scans send no scan events.
  EXPECT_THAT(app_->events(), IsEmpty());
}

// A path that does not exist is no error: the result names it and holds nothing. Only leaving out
// the argument makes the command fail.
TEST_F(ScanCommands, ScanPathOfAMissingPathIsAnEmptyResult) {
  const std::string missing = (dir_ / "nothing here").string();
  const Json result = ok("scan_path", Json{{"path", missing}}.dump());
  EXPECT_EQ(result["path"], missing);
  EXPECT_EQ(result["files_scanned"], 0);
  EXPECT_TRUE(result["threats"].empty());
  EXPECT_THAT(app_->notifications(), IsEmpty());
  EXPECT_FALSE(call(app_, "scan_path", "{}")->ok);
}

// The result's path lists the folders that exist, joined by ", " in the fixed order Downloads,
// Desktop, Documents, whatever order they were created in.
TEST_F(ScanCommands, QuickScanCoversTheFoldersThatExist) {
  write_text(home_ / "Desktop/eicar.com", eicar_bytes());
  const Json only_desktop = ok("quick_scan");
  EXPECT_EQ(only_desktop["path"], (home_ / "Desktop").string());
  EXPECT_EQ(only_desktop["files_scanned"], 1);
  EXPECT_EQ(only_desktop["threats"].size(), 1u);

  // Downloads exists but is empty, so it is named in the path and adds nothing to the count:
  // eicar.com and a.txt make 2.
  fs::create_directories(home_ / "Downloads");
  write_text(home_ / "Documents/a.txt", "a");
  const Json all = ok("quick_scan");
  EXPECT_EQ(all["path"], (home_ / "Downloads").string() + ", " + (home_ / "Desktop").string() +
                             ", " + (home_ / "Documents").string());
  EXPECT_EQ(all["files_scanned"], 2);
  EXPECT_THAT(app_->events(), IsEmpty());
}

// The task is called directly to look at its result, then the command is run as well, because the
// notification belongs to the command's path.
TEST_F(ScanCommands, QuickScanWithoutFoldersIsEmptyAndSilent) {
  const scanner::ScanResult result = quick_scan_task();
  EXPECT_EQ(result.path, "");
  EXPECT_EQ(result.files_scanned, 0u);
  EXPECT_THAT(result.threats, IsEmpty());
  ok("quick_scan");
  EXPECT_THAT(app_->notifications(), IsEmpty());
}

// Five files are laid out and two are scanned: over.bin is dropped for its size, and the two EICAR
// files are dropped by one folder entry and one file entry.
TEST_F(ScanCommands, QuickScanSkipsExcludedFoldersAndOversizedFiles) {
  const fs::path downloads = home_ / "Downloads";
  // The size limit is inclusive: a file of exactly kMaxCollectedSize bytes is collected, and one
  // byte more leaves it out. Sparse files give these sizes without writing the data.
  testing::write_sparse(downloads / "limit.bin", scanner::kMaxCollectedSize);
  testing::write_sparse(downloads / "over.bin", scanner::kMaxCollectedSize + 1);
  // A clean cache row lets the pipeline pass the 250 MiB file without reading it.
  struct stat st {};
  // The row must carry the file's present size and modification time, so the file is read back
  // after it has been written.
  ASSERT_EQ(::stat((downloads / "limit.bin").c_str(), &st), 0);
  // The time is in whole nanoseconds: 5 s and 7 ns would be 5,000,000,007. The LL suffix makes the
  // multiplication at least 64 bits wide.
  scan_cache::scan_cache_upsert(downloads / "limit.bin",
                                st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                                st.st_size, std::string(64, '0'), false);
  write_text(home_ / "Documents/private/eicar.com", eicar_bytes());
  write_text(home_ / "Documents/excluded.com", eicar_bytes());
  write_text(home_ / "Documents/kept.txt", "kept");
  // The first of the three lists holds paths. A folder entry covers what lies below it, while a
  // file entry covers that file alone.
  EXCLUSIONS_CACHE.replace({{text::path_text(home_ / "Documents/private"),
                             text::path_text(home_ / "Documents/excluded.com")},
                            {},
                            {}});
  const scanner::ScanResult result = quick_scan_task();
  EXPECT_EQ(result.files_scanned, 2u);  // limit.bin and kept.txt
  EXPECT_THAT(result.threats, IsEmpty());
}

// A folder the quick scan could not open is counted: left out silently it would read as a clean
// scan of less.
TEST_F(ScanCommands, QuickScanCountsTheFoldersItCouldNotOpen) {
  write_text(home_ / "Documents/kept.txt", "kept");
  write_text(home_ / "Documents/locked/eicar.com", eicar_bytes());
  // With no permission bits the folder can be neither listed nor entered by its owner. A process
  // with wider file rights would still get in, which is why the scan below runs without them.
  fs::permissions(home_ / "Documents/locked", fs::perms::none);
  scanner::ScanResult result;
  // The folders are walked on the calling thread, whose rights are the ones dropped.
  testing::run_without_file_access_rights([&] { result = quick_scan_task(); });
  // Restored before the checks, so that the clean-up can enter the folder and delete it even when
  // one of them fails.
  fs::permissions(home_ / "Documents/locked", fs::perms::owner_all);
  EXPECT_EQ(result.files_scanned, 1u);
  // The folder counts once. The file inside was never listed, so it appears neither as scanned nor
  // as an unreadable file.
  EXPECT_EQ(result.folders_unreadable, 1u);
  EXPECT_EQ(result.files_unreadable, 0u);
  EXPECT_THAT(result.threats, IsEmpty());
}

// A root the user chose may be a link to a folder elsewhere, as a Downloads folder on another
// disk is: the scan names what it finds by the real path, which the quarantine can reach, so the
// threat it reported is quarantined by that path and hash and the real file is gone.
TEST_F(ScanCommands, AThreatUnderALinkedRootIsQuarantinedByWhatTheScanReported) {
  const struct {
    const char* command;
    const char* root;  // the scan's path; for the quick scans the home's Downloads is the link
  } cases[] = {
      {"scan_path", "chosen"},
      {"start_scan", "chosen"},
      {"quick_scan", nullptr},
      {"start_scan", "quick"},
  };
  // Each case builds its own target folder, link and handle, because quarantining takes the
  // infected file away and the next case needs it back.
  for (const auto& c : cases) {
    const std::string name = std::string(c.command) + " " + (c.root ? c.root : "");
    SCOPED_TRACE(name);
    // Removes the Downloads link left by an earlier quick case, which would make creating the new
    // link fail. std::filesystem::remove_all deletes a symbolic link itself and does not follow
    // it.
    clear_folders();
    TempDir disk;
    const fs::path real = disk / "folder";
    write_text(real / "sub/eicar.com", eicar_bytes());
    write_text(real / "notes.txt", "notes");
    // Two cases go through the home folders: the quick_scan command, and start_scan with the word
    // "quick" in place of a path.
    const bool quick = c.root == nullptr || std::string(c.root) == "quick";
    const fs::path link = quick ? home_ / "Downloads" : dir_ / name;
    fs::create_directory_symlink(real, link);
    // A handle of its own gives each case an empty event list, so the first scan-complete event
    // found below belongs to this case.
    const auto app = std::make_shared<HeadlessAppHandle>(dir_ / ("appdata " + name));

    Json args = Json::object();
    if (c.root != nullptr) args["path"] = quick ? std::string(c.root) : link.string();
    const auto answer = call(app, c.command, args.dump());
    ASSERT_TRUE(answer && answer->ok) << (answer ? answer->text : "declined");
    Json result = answer->json();
    // The direct answer of start_scan is only the id, so the result is taken from the event; from
    // here on both kinds of command are checked alike.
    if (std::string(c.command) == "start_scan") {
      ASSERT_TRUE(testing::wait_until([&] { return !app->events_named("scan-complete").empty(); }));
      result = app->events_named("scan-complete")[0].payload;
    }
    // The scan is still named as it was asked for.
    EXPECT_EQ(result["path"], link.string());
    ASSERT_EQ(result["threats"].size(), 1u);
    const Json& hit = result["threats"][0];
    // Compared with the canonical path because the temporary folder may itself be reached through
    // a link.
    EXPECT_EQ(hit["path"], fs::canonical(real / "sub/eicar.com").string());

    // The values are handed over exactly as the scan reported them, but under other names: the
    // result says signature_name and hash, the command expects signatureName and fileHash.
    const auto taken = call(app, "quarantine_threat",
                            Json{{"path", hit["path"]},
                                 {"signatureName", hit["signature_name"]},
                                 {"severity", hit["severity"]},
                                 {"fileHash", hit["hash"]}}
                                .dump());
    EXPECT_TRUE(taken && taken->ok) << (taken ? taken->text : "declined");
    // The infected file must be gone from the real folder, while its neighbour and the user's link
    // stay as they were.
    EXPECT_FALSE(fs::exists(real / "sub/eicar.com"));
    EXPECT_TRUE(fs::exists(real / "notes.txt"));
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// The user's exclusions were written for the paths they see: a file or folder under a linked
// root is left out whether the entry names it through the link or by its real path.
TEST_F(ScanCommands, ExclusionsMatchAFileUnderALinkedRootByEitherName) {
  // Made canonical first, so that the entries built from it are true real paths even if the
  // temporary folder lies behind a link.
  const fs::path real = fs::canonical(dir_.path()) / "disk/folder";
  write_text(real / "eicar.com", eicar_bytes());
  write_text(real / "private/eicar.com", eicar_bytes());
  write_text(real / "kept.txt", "kept");
  const fs::path link = dir_ / "chosen";
  fs::create_directory_symlink(real, link);
  const fs::path slashed = link.string() + "/";  // as a folder picker may give it
  // The tree holds three files, two of them EICAR. Excluding either infected file, or the private
  // folder that holds one, leaves 2 scanned and 1 threat; excluding the root leaves nothing.
  const struct {
    const char* what;
    fs::path root;
    std::vector<std::string> paths;
    std::uint64_t scanned;
    std::size_t threats;
  } cases[] = {
      {"nothing excluded", link, {}, 3, 2},
      {"file through the link", link, {(link / "eicar.com").string()}, 2, 1},
      {"file by its real path", link, {(real / "eicar.com").string()}, 2, 1},
      {"folder through the link", link, {(link / "private").string()}, 2, 1},
      {"folder by its real path", link, {(real / "private").string()}, 2, 1},
      {"the root itself", link, {link.string()}, 0, 0},
      {"root given with a final slash", slashed, {(link / "private").string()}, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the whole set, so entries from the previous case do not add up.
    EXCLUSIONS_CACHE.replace({c.paths, {}, {}});
    const Json result = ok("scan_path", Json{{"path", c.root.string()}}.dump());
    EXPECT_EQ(result["files_scanned"], c.scanned);
    EXPECT_EQ(result["threats"].size(), c.threats);
  }
}

// A stored language wins over the locale: "en" under es_ES gives English text. With none stored
// the locale decides, and the count chooses between singular and plural.
TEST(ScanNotification, CountsHitsNotFilesInTheWindowsLanguage) {
  const struct {
    std::size_t count;
    const char* stored;  // the settings' language; "" for none chosen
    const char* locale;
    const char* title;  // nullptr: nothing shown
    const char* body;
  } cases[] = {
      {0, "", "C", nullptr, nullptr},
      {1, "", "C", "1 threat detected", "Korvanel found threats during scan of /some/where"},
      {2, "en", "es_ES.UTF-8", "2 threats detected",
       "Korvanel found threats during scan of /some/where"},
      {1, "es", "C", "1 amenaza detectada", "Korvanel encontró amenazas al analizar /some/where"},
      {3, "", "es_ES.UTF-8", "3 amenazas detectadas",
       "Korvanel encontró amenazas al analizar /some/where"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " " + c.locale);
    const testing::LocaleEnv locale(c.locale);
    TempDir home;
    HeadlessAppHandle app(home.path());
    Settings stored;
    stored.language = c.stored;
    // The language reaches the notification through the saved settings: notify_threats_found is
    // given only the handle, the count and the path.
    settings::save_settings_sync(app, stored);
    notify_threats_found(app, c.count, "/some/where");
    const auto shown = app.notifications();
    // A count of zero shows nothing, so this case ends here, before shown[0] would be read from an
    // empty list.
    if (c.title == nullptr) {
      EXPECT_THAT(shown, IsEmpty());
      continue;
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, c.title);
    EXPECT_EQ(shown[0].body, c.body);
  }
}

// An exception from the task must come out as an Error with a fixed prefix and the original
// message kept. The std::runtime_error itself getting through would miss the catch below and fail
// the test.
TEST(ScanTaskJoin, AFailingScanBecomesTheJoinError) {
  try {
    join_scan_task([]() -> scanner::ScanResult { throw std::runtime_error("boom"); });
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), StartsWith("scan task join: "));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("boom"));
  }
  // Without an exception the task's result is passed on; the 1 in third place is files_scanned.
  const scanner::ScanResult fine = join_scan_task([] {
    return scanner::ScanResult{"p", {}, 1, 2, false, 0, std::nullopt, 0};
  });
  EXPECT_EQ(fine.files_scanned, 1u);
}

}  // namespace
}  // namespace korvanel::api
