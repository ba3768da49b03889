/*
 * Runs signature updates end to end against a local HTTP cloud, a temporary data folder and a
 * manual clock, then checks the outcome, the files left on disk, the live database and the log. A
 * run reads the update record, fetches the manifest, downloads the bundle to a temporary name,
 * checks its digest and format, renames it into place, reloads the store and writes the record.
 * The record and the installed file must agree for a later run to answer up to date, so many tests
 * break one of the two and run again. Faults come from injected open and read errors, process file
 * size limits and misbehaving replies. The last part drives the periodic loop with a sleeper that
 * returns at once, so hours of waiting take no time.
 */
#include "signatures/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "fake_cloud.h"
#include "records/settings.h"
#include "scanner/file_hash.h"
#include "sig_bytes.h"
#include "support/injected_faults.h"
#include "support/test_support.h"
#include "util/os_error.h"

namespace korvanel::signatures::updater {
namespace {

using testing::FakeCloud;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Milliseconds, while the update record holds seconds: a run at this time is recorded as
// 1,700,000,000.
constexpr std::int64_t kNowMs = 1'700'000'000'000;

std::string sha_of(std::string_view bytes) {
  scanner::Sha256 hasher;
  // The hasher takes unsigned bytes and the tests hold bundles as strings, hence the cast; the
  // length comes from the view, so zero bytes inside a bundle are hashed too.
  hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return scanner::digest_hex(hasher.finish());
}

// A valid bundle with one record per (first byte, name).
std::string bundle_of(std::initializer_list<std::pair<std::uint8_t, std::string_view>> records) {
  // The header states the record count before any record is appended, so the count has to come
  // from the list itself. Two pairs give a header announcing 2, followed by two records.
  testing::Bytes bytes = testing::sig_header(static_cast<std::uint32_t>(records.size()));
  for (const auto& [first, name] : records) {
    // A record's digest is derived from its first byte, so a test finds the record again by
    // looking up the hex of digest_of with the same byte.
    testing::append_record(bytes, testing::digest_of(first), 2, name);
  }
  return testing::as_string(bytes);
}

// The default total need not match the bundle that is served. It is just what the cloud claims,
// and the tests check that the reported count comes from the loaded database instead.
std::string manifest_json(const std::string& url, const std::string& sha, std::uint64_t total = 2,
                          const std::string& generated_at = "2024-05-01T00:00:00Z") {
  Json j = Json::object();
  j["version"] = 3;
  j["generated_at"] = generated_at;
  j["signatures_url"] = url;
  j["signatures_sha256"] = sha;
  j["total_signatures"] = total;
  return j.dump();
}

// The names in `folder`, sorted.
std::vector<std::string> file_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator yields entries in no defined order, so the names are sorted before they
  // are compared with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test its own data folder, store and cloud. State that passes from one run to the next
// lives in the files, the store and the cloud's replies, since each call of updater() builds a new
// Updater.
class UpdaterTest : public ::testing::Test {
 protected:
  // The resource path names a file that no test creates, so a store starts with its single
  // built-in entry. That is why a loaded bundle of two records counts as 3.
  UpdaterTest()
      : app(dir / "data"),
        store(SignatureStore::Config{.resource_path = [this] { return dir / "no-resource.bin"; },
                                     .errors = &load_errors}) {}

  // The two slashes added to the base URL check that trailing slashes are dropped: the manifest is
  // served at exactly /api/manifest, and a run has to find it there.
  Updater updater() {
    return Updater(app, Updater::Config{.base_url = cloud.base_url() + "//",
                                        .client = &client,
                                        .store = &store,
                                        .clock = &clock,
                                        .log = &log});
  }

  // Serves `bundle` as /bundle.bin and a manifest announcing `sha` (its own digest by default).
  void serve(const std::string& bundle, std::optional<std::string> sha = std::nullopt,
             std::uint64_t total = 2) {
    // The digest announced is computed from the bundle unless the caller passes another, so by
    // default the checksum step passes and whatever fails lies elsewhere.
    cloud.set("/bundle.bin", 200, bundle);
    cloud.set("/api/manifest", 200,
              manifest_json(cloud.url("/bundle.bin"), sha.value_or(sha_of(bundle)), total));
  }

  std::filesystem::path installed() const { return dir / "data/signatures.bin"; }
  // The download is written under this name and renamed to the installed one once it has been
  // checked. After a run, failed or not, it should be gone.
  std::filesystem::path temp() const { return dir / "data/signatures.bin.tmp"; }

  // Declared first because app and store are built from paths inside it; members are destroyed in
  // reverse order, so the folder also outlives them.
  testing::TempDir dir;
  HeadlessAppHandle app;
  // Kept apart from log so that load errors do not mix with the updater's own lines, which some
  // tests compare as a whole. It must precede store, which is given its address.
  std::ostringstream load_errors;
  SignatureStore store;
  FakeCloud cloud;
  cloud::HttpClient client;
  ManualClock clock{kNowMs};
  std::ostringstream log;
};

// For runs that end at the manifest while no record exists: there is no digest and no count to
// report, and the fields must be empty rather than zero or blank.
void expect_no_optionals(const UpdateOutcome& outcome) {
  EXPECT_FALSE(outcome.installed_sha256);
  EXPECT_FALSE(outcome.previous_sha256);
  EXPECT_FALSE(outcome.total_signatures);
}

TEST_F(UpdaterTest, ManifestFailuresEndTheRunBeforeAnythingIsTouched) {
  struct Case {
    const char* name;
    FakeCloud::Reply reply;
    // The prefix names the stage that failed: a bad status is "manifest http", while a body that
    // arrives but cannot be used is "manifest decode".
    const char* prefix;
    const char* detail;
  };
  // Goes into a manifest whose body is cut short, so decoding fails before anything could be
  // fetched from this address.
  const std::string url = "http://127.0.0.1:1/bundle.bin";
  const std::string sha(64, 'a');
  // The cases cover a bad status, broken JSON and JSON of the wrong shape. The decoder is strict:
  // a repeated key, 2.0 for a count, -1 for the version, or an array holding the right values in
  // order are all refused. A 200 reply whose body stops early counts as a decode failure, not a
  // fetch failure.
  const Case cases[] = {
      {"404", {404, "gone", FakeCloud::Mode::Normal}, "manifest http: ", "(404)"},
      {"503", {503, "busy", FakeCloud::Mode::Normal}, "manifest http: ", "server error (503)"},
      {"not json", {200, "{\"version\":", FakeCloud::Mode::Normal}, "manifest decode: ", ""},
      {"missing field",
       {200, R"({"version":1,"generated_at":"g","signatures_url":"u","signatures_sha256":"s"})",
        FakeCloud::Mode::Normal},
       "manifest decode: ",
       "missing field `total_signatures`"},
      {"duplicate field",
       {200,
        R"({"version":1,"version":2,"generated_at":"g","signatures_url":"u",)"
        R"("signatures_sha256":"s","total_signatures":1})",
        FakeCloud::Mode::Normal},
       "manifest decode: ",
       "duplicate field `version`"},
      {"float count",
       {200,
        R"({"version":1,"generated_at":"g","signatures_url":"u","signatures_sha256":"s",)"
        R"("total_signatures":2.0})",
        FakeCloud::Mode::Normal},
       "manifest decode: ",
       "floating point"},
      {"negative version",
       {200,
        R"({"version":-1,"generated_at":"g","signatures_url":"u","signatures_sha256":"s",)"
        R"("total_signatures":2})",
        FakeCloud::Mode::Normal},
       "manifest decode: ",
       "expected u32"},
      {"array instead of object",
       {200, R"([1,"g","u","s",2])", FakeCloud::Mode::Normal},
       "manifest decode: ",
       "invalid type"},
      {"body cut short",
       {200, manifest_json(url, sha), FakeCloud::Mode::Truncated},
       "manifest decode: ",
       "error reading response body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.set("/api/manifest", c.reply);
    const UpdateOutcome outcome = updater().update();
    EXPECT_EQ(outcome.status, UpdateStatus::Error);
    EXPECT_THAT(outcome.message, StartsWith(c.prefix));
    EXPECT_THAT(outcome.message, HasSubstr(c.detail));
    expect_no_optionals(outcome);
  }
  // Checked once after the loop, which suffices because a file installed or recorded by any of the
  // cases would still be there.
  EXPECT_FALSE(std::filesystem::exists(installed()));
  EXPECT_FALSE(read_meta(app));
  // The one entry is the built-in one, so the live database was never swapped.
  EXPECT_EQ(store.current()->entry_count(), 1u);
}

TEST_F(UpdaterTest, UnreachableCloudIsAFetchError) {
  std::string closed_port;
  {
    // The server lives just long enough to be given a port. Leaving the block shuts it down, which
    // leaves an address where nothing listens.
    FakeCloud gone;
    closed_port = gone.base_url();
  }
  // Built by hand because updater() points at the fixture's running cloud.
  Updater u(app, Updater::Config{.base_url = closed_port,
                                 .client = &client,
                                 .store = &store,
                                 .clock = &clock,
                                 .log = &log});
  const UpdateOutcome outcome = u.update();
  EXPECT_EQ(outcome.status, UpdateStatus::Error);
  EXPECT_THAT(outcome.message, StartsWith("manifest fetch: error sending request for url ("));
  expect_no_optionals(outcome);
  // Absent values must appear as null keys and not be left out, so whoever reads the JSON finds
  // the same five keys on failure as on success.
  EXPECT_EQ(outcome.to_json().dump(), Json({{"status", "Error"},
                                            {"installed_sha256", nullptr},
                                            {"previous_sha256", nullptr},
                                            {"total_signatures", nullptr},
                                            {"message", outcome.message}})
                                          .dump());
}

TEST_F(UpdaterTest, GoodBundleIsInstalledAndSwappedInWhileAScanKeepsTheOldDatabase) {
  const std::string bundle = bundle_of({{0x10, "Trojan.A"}, {0x20, "Worm.B"}});
  serve(bundle);
  // Holds the database as a running scan would. The swap must publish a new object and leave this
  // one as it is, which the lookups below check through both pointers.
  const std::shared_ptr<const SignatureDb> scan_holds = store.current();

  const UpdateOutcome outcome = updater().update();

  // Stops the test here on failure, since the checks below read files and entries that exist only
  // after an install.
  ASSERT_EQ(outcome.status, UpdateStatus::Updated) << outcome.message;
  EXPECT_EQ(outcome.installed_sha256, sha_of(bundle));
  // This was the first install, so there was no earlier record to take a previous digest from.
  EXPECT_FALSE(outcome.previous_sha256);
  EXPECT_EQ(outcome.total_signatures, 3u) << "two from the bundle and the built-in test file";
  EXPECT_EQ(outcome.message, "installed 3 signatures from 2024-05-01T00:00:00Z");
  EXPECT_EQ(testing::read_text(installed()), bundle);
  EXPECT_FALSE(std::filesystem::exists(temp()));
  EXPECT_EQ(store.data_path(), installed());
  // Compared whole, so it also shows that a successful run writes this one line and nothing more.
  EXPECT_EQ(log.str(), "[korvanel-updater] hot-swapped signature DB: 3 entries live now\n");

  const std::string digest = testing::hex_of(testing::digest_of(0x10));
  EXPECT_FALSE(scan_holds->lookup(digest)) << "the scan's database must not change under it";
  ASSERT_TRUE(store.current()->lookup(digest));
  EXPECT_EQ(store.current()->lookup(digest)->name, "Trojan.A");

  // Pins the file's exact text, including key order and the missing final newline. The time is the
  // clock's 1,700,000,000,000 ms divided by 1000, and the total is the 3 entries loaded, not the 2
  // the manifest announced.
  EXPECT_EQ(testing::read_text(dir / "data/signature_meta.json"),
            "{\n"
            "  \"last_updated_unix\": 1700000000,\n"
            "  \"installed_sha256\": \"" +
                sha_of(bundle) +
                "\",\n"
                "  \"source_url\": \"" +
                cloud.url("/bundle.bin") +
                "\",\n"
                "  \"total_signatures\": 3\n"
                "}");

  // The same manifest again: nothing is downloaded.
  const UpdateOutcome again = updater().update();
  // The recorded digest equals the announced one and the installed file still matches it, so the
  // run ends after the manifest; the bundle's hit count stays at 1 from the first run.
  EXPECT_EQ(again.status, UpdateStatus::UpToDate);
  EXPECT_EQ(cloud.hits("/bundle.bin"), 1);
}

TEST_F(UpdaterTest, ANewerBundleReplacesTheInstalledOneAndCountsWhatLoaded) {
  const std::string first = bundle_of({{0x10, "Trojan.A"}});
  serve(first, std::nullopt, 1);
  ASSERT_EQ(updater().update().status, UpdateStatus::Updated);
  const std::string second = bundle_of({{0x30, "Worm.C"}, {0x40, "Worm.D"}, {0x50, "Worm.E"}});
  // The cloud claims far more than the bundle holds: the user is told what loaded.
  serve(second, std::nullopt, 999999);

  const UpdateOutcome outcome = updater().update();

  ASSERT_EQ(outcome.status, UpdateStatus::Updated) << outcome.message;
  EXPECT_EQ(outcome.previous_sha256, sha_of(first));
  EXPECT_EQ(outcome.installed_sha256, sha_of(second));
  // Three records in the second bundle plus the built-in entry make 4; the 999999 from the
  // manifest must not show up in the outcome, the message or the record.
  EXPECT_EQ(outcome.total_signatures, 4u);
  EXPECT_EQ(outcome.message, "installed 4 signatures from 2024-05-01T00:00:00Z");
  EXPECT_EQ(read_meta(app)->total_signatures, 4u);
  // A substring check, because the log is shared by the runs of a test and already holds the first
  // install's line.
  EXPECT_THAT(log.str(), HasSubstr("hot-swapped signature DB: 4 entries live now"));

  // And that is what the next run reports while nothing changes.
  const UpdateOutcome again = updater().update();
  EXPECT_EQ(again.status, UpdateStatus::UpToDate);
  EXPECT_EQ(again.total_signatures, 4u);
  EXPECT_EQ(again.message, "already on signatures @ 2024-05-01T00:00:00Z (4 entries)");
  EXPECT_EQ(testing::read_text(installed()), second);
  // A bundle replaces the database and is not merged into it: the first bundle's entry can no
  // longer be found.
  EXPECT_FALSE(store.current()->lookup(testing::hex_of(testing::digest_of(0x10))));
}

// The count told and recorded is what the engine loaded: an installed bundle whose open fails
// once is opened again; one that keeps failing leaves the signatures in use and the record as
// they were, and the run is an error.
TEST_F(UpdaterTest, AnInstalledBundleThatFailsToLoadIsNeverCountedAsLoaded) {
  const testing::FaultScope faults;  // none left armed by a check that stops the test
  const std::string first = bundle_of({{0x10, "Trojan.A"}});
  serve(first, std::nullopt, 1);
  // One failed open must be absorbed by a retry. The run still succeeds and reports 2 entries, one
  // from the bundle and the built-in one.
  testing::fail_next(testing::FaultCall::Open, "data/signatures.bin", EMFILE, 1);
  const UpdateOutcome once = updater().update();
  ASSERT_EQ(once.status, UpdateStatus::Updated) << once.message;
  EXPECT_EQ(once.message, "installed 2 signatures from 2024-05-01T00:00:00Z");

  const std::string second = bundle_of({{0x30, "Worm.C"}, {0x40, "Worm.D"}, {0x50, "Worm.E"}});
  serve(second);
  // Three failures in a row outlast the retries that absorbed the single one above, so this run
  // has to give up on the load.
  testing::fail_next(testing::FaultCall::Open, "data/signatures.bin", EIO, 3);
  const UpdateOutcome failed = updater().update();
  testing::clear_faults();
  EXPECT_EQ(failed.status, UpdateStatus::Error);
  EXPECT_THAT(failed.message, HasSubstr("could not be loaded"));
  EXPECT_THAT(failed.message, HasSubstr("Input/output error (os error 5)"));
  // The error still reports the count of the database in use, the first bundle's 2 entries, and
  // not the 4 that the second would have given.
  EXPECT_EQ(failed.total_signatures, 2u);
  EXPECT_EQ(read_meta(app)->installed_sha256, sha_of(first));
  EXPECT_EQ(read_meta(app)->total_signatures, 2u);
  EXPECT_TRUE(store.current()->lookup(testing::hex_of(testing::digest_of(0x10))));

  // The record still names the first bundle, so the announced second digest counts as new and the
  // run installs again. Had the failed run recorded it, this one would answer up to date with a
  // database that was never loaded.
  const UpdateOutcome again = updater().update();
  EXPECT_EQ(again.status, UpdateStatus::Updated) << again.message;
  EXPECT_EQ(read_meta(app)->total_signatures, 4u);
}

// A record that is there but cannot be read is not "never updated": it is reported, and no run
// writes over it.
TEST_F(UpdaterTest, AnUpdateRecordThatCannotBeReadIsAnErrorAndIsNotWrittenOver) {
  const testing::FaultScope faults;  // none left armed by a check that stops the test
  serve(bundle_of({{0x10, "Trojan.A"}}), std::nullopt, 1);
  ASSERT_EQ(updater().update().status, UpdateStatus::Updated);
  const std::string before = testing::read_text(meta_path(app));
  // Offers a different bundle, so that a run which took the unreadable record for a missing one
  // would download it and be caught by the hit count.
  serve(bundle_of({{0x30, "Worm.C"}}));
  for (const int error : {EMFILE, EIO}) {
    SCOPED_TRACE(error);
    const std::string text = os_error_text(error);
    // A fault armed once is spent by the direct read_meta call, so it is armed again below for the
    // read inside the run.
    testing::fail_next(testing::FaultCall::Open, "signature_meta.json", error, 1);
    const std::string refused = testing::error_of([&] { (void)read_meta(app); });
    EXPECT_THAT(refused, HasSubstr(text));
    EXPECT_THAT(refused, HasSubstr(meta_path(app).string()));

    testing::fail_next(testing::FaultCall::Open, "signature_meta.json", error, 1);
    const UpdateOutcome outcome = updater().update();
    EXPECT_EQ(outcome.status, UpdateStatus::Error);
    EXPECT_THAT(outcome.message, HasSubstr(text));
    EXPECT_EQ(testing::read_text(meta_path(app)), before);
    // Still the one download of the first install: the run stops at the record, before the bundle
    // is requested.
    EXPECT_EQ(cloud.hits("/bundle.bin"), 1);
  }
  testing::clear_faults();
  // With the faults cleared the record reads as before, so the failed runs did it no harm; 2 is
  // the one bundle record plus the built-in entry.
  EXPECT_EQ(read_meta(app)->total_signatures, 2u);
}

// A read of the record that fails or ends before its end, or a record that is torn, is no "never
// updated": it is an error, and no run installs over it or writes a record in its place.
TEST_F(UpdaterTest, AnUpdateRecordReadInPartOrTornIsAnErrorAndIsNotWrittenOver) {
  const testing::FaultScope faults;
  serve(bundle_of({{0x10, "Trojan.A"}}), std::nullopt, 1);
  ASSERT_EQ(updater().update().status, UpdateStatus::Updated);
  const std::string before = testing::read_text(meta_path(app));
  serve(bundle_of({{0x30, "Worm.C"}}));
  for (const testing::ReadFailure failure : testing::kReadFailures) {
    SCOPED_TRACE(testing::describe(failure));
    // Armed separately for the direct read and for the run, because each has to meet the failure
    // from its beginning.
    testing::arm_read_failure(failure, "signature_meta.json", 3);
    const std::string refused = testing::error_of([&] { (void)read_meta(app); });
    EXPECT_THAT(refused, HasSubstr(testing::read_failure_text(failure)));
    EXPECT_THAT(refused, HasSubstr(meta_path(app).string()));
    testing::clear_faults();

    testing::arm_read_failure(failure, "signature_meta.json", 3);
    const UpdateOutcome outcome = updater().update();
    // Cleared before the record is read back, so that no fault left armed reaches the checks that
    // follow.
    testing::clear_faults();
    EXPECT_EQ(outcome.status, UpdateStatus::Error);
    EXPECT_THAT(outcome.message, HasSubstr(testing::read_failure_text(failure)));
    EXPECT_EQ(testing::read_text(meta_path(app)), before);
  }
  testing::end_reads_early("signature_meta.json", 2, 1);
  EXPECT_EQ(read_meta(app)->total_signatures, 2u) << "one read that ends early is read again";
  testing::clear_faults();

  // Half of the text is JSON that never closes. Such a record must be reported and left as it is:
  // treating it as absent would let a run install and write over it.
  const std::string torn = before.substr(0, before.size() / 2);
  testing::write_text(meta_path(app), torn);
  EXPECT_EQ(testing::error_of([&] { (void)read_meta(app); }),
            meta_path(app).string() + " could not be read: it holds no whole update record");
  EXPECT_EQ(updater().update().status, UpdateStatus::Error);
  EXPECT_EQ(testing::read_text(meta_path(app)), torn);
  // The one hit is from the first install, so none of the failing runs, with a read fault or with
  // a torn record, went on to the download.
  EXPECT_EQ(cloud.hits("/bundle.bin"), 1);
}

// A run killed between the swap of the database and its record leaves a record of the database
// before: the page is not shown that record as the installed one's, and the next run does not take
// it for up to date but installs and records the bundle again.
TEST_F(UpdaterTest, ARecordOfTheDatabaseBeforeTheSwapIsNotTheInstalledOnes) {
  const std::string first = bundle_of({{0x10, "Trojan.A"}});
  serve(first, std::nullopt, 1);
  ASSERT_EQ(updater().update().status, UpdateStatus::Updated);
  EXPECT_EQ(read_installed_meta(app)->installed_sha256, sha_of(first));

  const std::string second = bundle_of({{0x30, "Worm.C"}, {0x40, "Worm.D"}});
  // Changing the file directly leaves the record naming the first bundle's digest while the
  // installed bytes are the second's.
  testing::write_text(installed(), second);  // swapped, and killed before the record
  EXPECT_EQ(testing::error_of([&] { (void)read_installed_meta(app); }),
            meta_path(app).string() +
                " describes another signature database than the installed one (an update stopped "
                "before it was recorded): update again to record it");
  // The record itself is readable and whole; it just does not describe the file beside it. That is
  // why read_meta succeeds here where read_installed_meta reports an error.
  EXPECT_TRUE(names_installed(app, *read_meta(app)) == false);

  // The announced digest now equals the recorded one. A run that compared just these two would
  // answer up to date and leave the second bundle in place, so it must also check the digest of
  // the installed file.
  serve(first);  // the cloud still offers the database the record names
  const UpdateOutcome again = updater().update();
  EXPECT_EQ(again.status, UpdateStatus::Updated) << again.message;
  EXPECT_EQ(testing::read_text(installed()), first);
  EXPECT_EQ(read_installed_meta(app)->installed_sha256, sha_of(first));
}

TEST_F(UpdaterTest, UpToDateIsDecidedByTheRecordedDigestIgnoringLetterCase) {
  const std::string recorded = sha_of("old bundle");
  // These bytes are no loadable bundle, which does not matter: deciding that nothing changed takes
  // the digest of the file and the count from the record, so 42 is reported without a load.
  testing::write_text(installed(), "old bundle");  // the database the record names
  write_meta(app, UpdateMeta{100, recorded, "http://old/bundle.bin", 42});
  struct Case {
    const char* name;
    std::string announced;
    bool up_to_date;
  };
  std::string upper = recorded;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The stray character makes 65 characters, so a comparison by prefix would wrongly match. Both
  // cases that are not up to date end in an error: the first because the downloaded bytes do not
  // have the announced digest, the second because they do but are not a database.
  const Case cases[] = {
      {"same", recorded, true},
      {"capitals", upper, true},
      {"stray character", recorded + "0", false},
      {"other digest", sha_of("new bundle"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.set("/bundle.bin", 200, "new bundle");
    cloud.set("/api/manifest", 200, manifest_json(cloud.url("/bundle.bin"), c.announced));
    // Hits add up over the loop, so each case compares with the count taken just before its run.
    const int downloads = cloud.hits("/bundle.bin");
    const UpdateOutcome outcome = updater().update();
    if (c.up_to_date) {
      EXPECT_EQ(outcome.status, UpdateStatus::UpToDate);
      EXPECT_EQ(outcome.installed_sha256, recorded);
      EXPECT_EQ(outcome.previous_sha256, recorded);
      EXPECT_EQ(outcome.total_signatures, 42u);
      EXPECT_EQ(outcome.message, "already on signatures @ 2024-05-01T00:00:00Z (42 entries)");
      EXPECT_EQ(cloud.hits("/bundle.bin"), downloads);
    } else {
      EXPECT_EQ(outcome.status, UpdateStatus::Error);
      EXPECT_EQ(cloud.hits("/bundle.bin"), downloads + 1);
    }
  }
}

TEST_F(UpdaterTest, ChecksumMismatchInstallsNothing) {
  // Gives the run an earlier digest and count to report, although no database file is installed.
  write_meta(app, UpdateMeta{100, sha_of("old"), "http://old", 42});
  const std::string bundle = bundle_of({{0x10, "Trojan.A"}});
  // Sixty-four capital letters have the length of a real digest. The message must repeat them as
  // the manifest wrote them, without changing their case.
  const std::string announced = std::string(64, 'A');
  serve(bundle, announced);

  const UpdateOutcome outcome = updater().update();

  EXPECT_EQ(outcome.status, UpdateStatus::Error);
  EXPECT_EQ(outcome.message, "sha mismatch: expected " + announced + " got " + sha_of(bundle));
  EXPECT_FALSE(outcome.installed_sha256);
  // A failed run still reports what the record says was there before, while the installed digest
  // stays empty because this run installed nothing.
  EXPECT_EQ(outcome.previous_sha256, sha_of("old"));
  EXPECT_EQ(outcome.total_signatures, 42u);
  EXPECT_FALSE(std::filesystem::exists(installed()));
  EXPECT_FALSE(std::filesystem::exists(temp()));
}

TEST_F(UpdaterTest, BundleWithTheRightChecksumThatDoesNotLoadIsRefused) {
  // A working installation first.
  const std::string good = bundle_of({{0x10, "Trojan.A"}});
  serve(good, std::nullopt, 1);
  ASSERT_EQ(updater().update().status, UpdateStatus::Updated);
  const std::optional<UpdateMeta> record = read_meta(app);
  // Kept as a pointer so that the check below can tell an untouched database from one that was
  // reloaded with equal contents.
  const std::shared_ptr<const SignatureDb> before = store.current();

  struct Case {
    const char* name;
    std::string bundle;
    const char* load_error;
  };
  // The header promises two records. One whole record follows, then 14 bytes, which are too few
  // for another record header, so the loader runs off the end while reading the second.
  testing::Bytes overrun = testing::sig_header(2);
  testing::append_record(overrun, testing::digest_of(1), 2, "twenty-byte-name....");
  overrun.resize(overrun.size() + 14);
  const Case cases[] = {
      {"not a database", "<html>maintenance</html>", "bad magic"},
      {"empty", "", "file too small for header"},
      {"truncated record", testing::as_string(overrun), "record header overruns file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Announces the digest of the broken bytes themselves, so the checksum passes and just the
    // format check stands between the bundle and the installed copy.
    serve(c.bundle);
    const UpdateOutcome outcome = updater().update();
    EXPECT_EQ(outcome.status, UpdateStatus::Error);
    EXPECT_EQ(outcome.message, std::string("bundle invalid: ") + c.load_error);
    EXPECT_EQ(outcome.previous_sha256, sha_of(good));
    EXPECT_EQ(testing::read_text(installed()), good);
    EXPECT_FALSE(std::filesystem::exists(temp()));
    EXPECT_EQ(store.current(), before) << "the running database stays";
    EXPECT_EQ(read_meta(app), record);
  }
}

TEST_F(UpdaterTest, BundleRequestFailures) {
  write_meta(app, UpdateMeta{100, sha_of("old"), "http://old", 42});
  struct Case {
    const char* name;
    std::string url;
    FakeCloud::Reply reply;
    const char* prefix;
  };
  const std::string bundle = bundle_of({{0x10, "Trojan.A"}});
  // Each case fails at another step of the download: the request, the status and the body. A
  // bundle body cut short has a prefix of its own, whereas the manifest reports the same event as
  // a decode error.
  const Case cases[] = {
      {"relative url", "bundle.bin", {200, bundle, FakeCloud::Mode::Normal}, "bundle fetch: "},
      {"404", cloud.url("/bundle.bin"), {404, "", FakeCloud::Mode::Normal}, "bundle http: "},
      {"body cut short",
       cloud.url("/bundle.bin"),
       {200, bundle, FakeCloud::Mode::Truncated},
       "bundle body: error reading response body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.set("/bundle.bin", c.reply);
    // The digest is the right one for the bundle, so a checksum mismatch cannot be what ends the
    // run.
    cloud.set("/api/manifest", 200, manifest_json(c.url, sha_of(bundle)));
    const UpdateOutcome outcome = updater().update();
    EXPECT_EQ(outcome.status, UpdateStatus::Error);
    EXPECT_THAT(outcome.message, StartsWith(c.prefix));
    EXPECT_FALSE(outcome.installed_sha256);
    EXPECT_EQ(outcome.previous_sha256, sha_of("old"));
    EXPECT_EQ(outcome.total_signatures, 42u);
    EXPECT_FALSE(std::filesystem::exists(installed()));
  }
}

TEST_F(UpdaterTest, ABundleIsTakenOnlyFromTheCloudsOwnOrigin) {
  const std::string bundle = bundle_of({{0x10, "Trojan.A"}});
  FakeCloud elsewhere;  // another origin: the same host, another port
  elsewhere.set("/bundle.bin", 200, bundle);
  // Takes what follows the last colon, which is the port as long as the base URL ends with it; a
  // URL ending in ":8123" gives "8123".
  const std::string port = cloud.base_url().substr(cloud.base_url().rfind(':') + 1);
  struct Case {
    const char* name;
    std::string signatures_url;
    std::map<std::string, FakeCloud::Reply> replies;  // of the cloud itself
    bool installed;
  };
  // In this mode the reply's second field is the target of the redirect, not a body.
  const auto redirect = [](std::string to) {
    return FakeCloud::Reply{302, std::move(to), FakeCloud::Mode::Redirect};
  };
  // Origins are compared by name, so localhost is refused even though it reaches the same server.
  // Redirects are judged one hop at a time: a relative one stays inside, and a first hop that
  // stays does not excuse a second that leaves.
  const Case cases[] = {
      {"another origin", elsewhere.url("/bundle.bin"), {}, false},
      {"the same host by another name", "http://localhost:" + port + "/bundle.bin", {}, false},
      {"a redirect to another origin",
       cloud.url("/bundle.bin"),
       {{"/bundle.bin", redirect(elsewhere.url("/bundle.bin"))}},
       false},
      {"a relative redirect that stays",
       cloud.url("/bundle.bin"),
       {{"/bundle.bin", redirect("/real.bin")}, {"/real.bin", {200, bundle}}},
       true},
      {"two redirects, the second leaving",
       cloud.url("/bundle.bin"),
       {{"/bundle.bin", redirect(cloud.url("/next.bin"))},
        {"/next.bin", redirect(elsewhere.url("/bundle.bin"))}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one bundle digest. Without removing both files, the case that installs would
    // make the next one up to date, and its forbidden redirect would never be tried.
    std::filesystem::remove(installed());
    std::filesystem::remove(dir / "data/signature_meta.json");
    for (const auto& [path, reply] : c.replies) cloud.set(path, reply);
    cloud.set("/api/manifest", 200, manifest_json(c.signatures_url, sha_of(bundle), 1));

    const UpdateOutcome outcome = updater().update();

    if (c.installed) {
      EXPECT_EQ(outcome.status, UpdateStatus::Updated) << outcome.message;
      EXPECT_EQ(testing::read_text(installed()), bundle);
      continue;
    }
    EXPECT_EQ(outcome.status, UpdateStatus::Error);
    EXPECT_THAT(outcome.message, StartsWith("bundle fetch: "));
    EXPECT_THAT(outcome.message, HasSubstr("the cloud's origin http://127.0.0.1:" + port));
    EXPECT_FALSE(std::filesystem::exists(installed()));
    EXPECT_FALSE(read_meta(app));
  }
  // The other server was never contacted, so a redirect's target is checked before it is followed
  // and not after the reply has come in.
  EXPECT_EQ(elsewhere.hits("/bundle.bin"), 0);
}

// The most this process has held resident since the peak was last reset, in KiB.
std::uint64_t status_kib(std::string_view field) {
  const std::string status = testing::read_text("/proc/self/status");
  // Searches for the name with its colon, then lets stoull skip the blanks and stop at the unit: a
  // line "VmRSS: 5120 kB" gives 5120. A field that is not there gives 0.
  const std::size_t at = status.find(std::string(field) + ":");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + field.size() + 1));
}

TEST_F(UpdaterTest, AnEndlessBundleIsCutWithoutGrowingTheProcess) {
  {
    // The inner block closes the stream, which flushes the write; without it the reset might not
    // have happened by the time the peak is read.
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // starts the peak resident size over from the current one
  }
  // After a working reset the peak is close to the current size. More than 1024 KiB above it means
  // the old peak is still there and the measurement below would say nothing.
  if (status_kib("VmHWM") > status_kib("VmRSS") + 1024) {
    GTEST_SKIP() << "this kernel cannot reset the peak resident size";
  }
  const std::uint64_t before_kib = status_kib("VmRSS");
  // A block of 64 KiB that the server sends over and over, so the transfer ends only when the
  // client stops it.
  cloud.set("/bundle.bin",
            FakeCloud::Reply{200, std::string(64 << 10, 'z'), FakeCloud::Mode::Endless});
  cloud.set("/api/manifest", 200, manifest_json(cloud.url("/bundle.bin"), std::string(64, 'a')));
  // Sets a limit of 64 MiB, which is the 67108864 in the expected message.
  Updater endless(app, Updater::Config{.base_url = cloud.base_url(),
                                       .client = &client,
                                       .store = &store,
                                       .clock = &clock,
                                       .log = &log,
                                       .bundle_max_bytes = std::size_t{64} << 20});

  const UpdateOutcome outcome = endless.update();

  EXPECT_EQ(outcome.status, UpdateStatus::Error);
  EXPECT_EQ(outcome.message,
            "bundle body: error reading response body: response body exceeds 67108864 bytes");
  // The body is never held: what the process grew by is far below what it was sent.
  EXPECT_LT(status_kib("VmHWM") - before_kib, 24u << 10) << "KiB";
  // The part already written to the temporary file is removed as well, which leaves the folder
  // empty.
  EXPECT_EQ(file_names(dir / "data"), std::vector<std::string>{});
}

TEST_F(UpdaterTest, FileSystemFailuresKeepTheInstalledCopy) {
  const std::string bundle = bundle_of({{0x10, "Trojan.A"}});
  serve(bundle);
  std::filesystem::create_directories(dir / "data");

  // The temporary name is taken by a folder: the write fails.
  std::filesystem::create_directories(temp() / "x");
  UpdateOutcome outcome = updater().update();
  EXPECT_EQ(outcome.status, UpdateStatus::Error);
  EXPECT_THAT(outcome.message, StartsWith("write tmp: Is a directory (os error 21)"));
  std::filesystem::remove_all(temp());

  // The installed name is a folder that is not empty: the rename fails and the temporary file
  // goes.
  std::filesystem::create_directories(installed() / "x");
  outcome = updater().update();
  EXPECT_EQ(outcome.status, UpdateStatus::Error);
  EXPECT_THAT(outcome.message, StartsWith("atomic swap: rename: "));
  // The number is left open because the system's error for this rename can differ, unlike the
  // fixed 21 above.
  EXPECT_THAT(outcome.message, HasSubstr("(os error "));
  EXPECT_FALSE(std::filesystem::exists(temp()));
  EXPECT_TRUE(std::filesystem::is_directory(installed()));
  // A rename that failed must not be followed by a swap in memory: the store still has its
  // built-in entry alone.
  EXPECT_EQ(store.current()->entry_count(), 1u);
}

// Lets the files of this process grow to `bytes` at most, as a disk that fills up would: a write
// past it fails with EFBIG after what fitted was written.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Copies the old limits and lowers the soft one alone. The hard limit stays, because an
    // ordinary process that lowered it could not raise it again in the destructor.
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // By default this signal ends the process. Ignoring it makes the write return an error that
    // the code under test can handle.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  }
  // A copy would restore the limit and the handler a second time, possibly while the other object
  // still relies on them.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // Limit and signal handler belong to the whole process, so they are put back when the scope
  // ends, and tests keep that scope tight around the run.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

TEST_F(UpdaterTest, ADownloadThatFillsTheDiskLeavesNothingBehind) {
  write_meta(app, UpdateMeta{100, sha_of("old"), "http://old", 42});
  testing::Bytes bytes = testing::sig_header(200);
  for (int i = 0; i < 200; ++i) {
    // The loop runs from 0 to 199, which fits a byte, so the records have 200 different digests.
    testing::append_record(bytes, testing::digest_of(static_cast<std::uint8_t>(i), 0x22), 2,
                           "Trojan.Filler");
  }
  const std::string bundle = testing::as_string(bytes);  // about 9 KB
  serve(bundle);

  UpdateOutcome outcome;
  {
    // The bundle is more than twice the 4096 bytes allowed, so the write breaks off partway. The
    // object needs a name: an unnamed one would be destroyed, and the limit lifted, before the run
    // starts.
    const FileSizeLimit disk(4096);
    outcome = updater().update();
  }

  EXPECT_EQ(outcome.status, UpdateStatus::Error);
  EXPECT_EQ(outcome.message, "write tmp: File too large (os error 27)");
  // Just the earlier record is left, so the part of the bundle that did fit was removed.
  EXPECT_EQ(file_names(dir / "data"), (std::vector<std::string>{"signature_meta.json"}));
  EXPECT_EQ(read_meta(app)->installed_sha256, sha_of("old"));
}

TEST_F(UpdaterTest, AnUnwritableRecordStillCountsAsUpdatedAndTheNextRunInstallsAgain) {
  const std::string bundle = bundle_of({{0x10, "Trojan.A"}});  // far shorter than the record
  serve(bundle);
  {
    // Room for the bundle, none for the record of its installation.
    const FileSizeLimit disk(bundle.size() + 16);
    EXPECT_EQ(updater().update().status, UpdateStatus::Updated);
    EXPECT_FALSE(std::filesystem::exists(meta_path(app)));
    // With no record to compare against, the run cannot tell that the bundle is already in place,
    // so it downloads it again; hence the two hits below.
    EXPECT_EQ(updater().update().status, UpdateStatus::Updated);
  }
  EXPECT_EQ(cloud.hits("/bundle.bin"), 2);
}

TEST_F(UpdaterTest, ARecordThatCannotBeWrittenWholeLeavesThePreviousOne) {
  const UpdateMeta previous{100, sha_of("old"), "http://old", 42};
  write_meta(app, previous);
  const std::string bundle = bundle_of({{0x10, "Trojan.A"}});  // far smaller than the record
  serve(bundle);
  // Leaves room for the old record and 20 bytes more. The new one outgrows that through its
  // ten-digit time in place of 100 and its longer URL.
  const std::size_t room = testing::read_text(dir / "data/signature_meta.json").size() + 20;
  // These two checks guard the setup: the bundle has to fit and the new record must not, or the
  // test would pass without reaching the failure it is about.
  ASSERT_LT(bundle.size(), room);
  ASSERT_GT(
      meta_file_text(UpdateMeta{kNowMs / 1000, sha_of(bundle), cloud.url("/bundle.bin"), 2}).size(),
      room);

  UpdateOutcome outcome;
  {
    const FileSizeLimit disk(room);  // the new record does not fit, as on a full disk
    outcome = updater().update();
  }

  EXPECT_EQ(outcome.status, UpdateStatus::Updated) << outcome.message;
  EXPECT_EQ(testing::read_text(installed()), bundle);
  // The old record survives whole, so the new text cannot have been written straight over it; the
  // file list below shows that the failed attempt was cleaned up too.
  EXPECT_EQ(read_meta(app), previous) << "a torn record reads as none";
  EXPECT_EQ(file_names(dir / "data"),
            (std::vector<std::string>{"signature_meta.json", "signatures.bin"}));
}

TEST_F(UpdaterTest, TwoRunsAtOnceAreSerialised) {
  const std::string bundle = bundle_of({{0x10, "Trojan.A"}});
  serve(bundle);
  // Parks the first run in the middle of its download, so the second is certain to start while the
  // first is still going.
  cloud.hold("/bundle.bin");

  // Written by the threads and read after both joins, so no lock is needed.
  UpdateOutcome first, second;
  std::thread a([&] { first = updater().update(); });
  ASSERT_TRUE(cloud.wait_for_hits("/bundle.bin", 1, std::chrono::seconds(10)));
  // Each thread builds its own Updater, so the runs must be kept apart by something the two
  // objects share and not by a member of one.
  std::thread b([&] { second = updater().update(); });
  // While the first run holds the bundle request, the second must not even ask for the manifest.
  EXPECT_FALSE(cloud.wait_for_hits("/api/manifest", 2, std::chrono::milliseconds(300)));
  cloud.release("/bundle.bin");
  a.join();
  b.join();

  EXPECT_EQ(first.status, UpdateStatus::Updated) << first.message;
  // The second run has to read the record after its turn comes. Had it read it while waiting, it
  // would have missed the first install and downloaded the bundle again.
  EXPECT_EQ(second.status, UpdateStatus::UpToDate) << second.message;
  EXPECT_EQ(cloud.hits("/bundle.bin"), 1);
}

TEST(UpdateMetaTest, RecordNeedsAllFourKeysOfTheirTypes) {
  const UpdateMeta meta{5, "abc", "http://x/b.bin", 9};
  EXPECT_EQ(parse_meta(meta_file_text(meta)), meta);
  // Unknown keys are ignored, so a record with additional fields still reads.
  EXPECT_EQ(parse_meta(R"({"last_updated_unix":5,"installed_sha256":"abc",)"
                       R"("source_url":"http://x/b.bin","total_signatures":9,"extra":true})"),
            meta);
  // Each text breaks one rule: no object at all, a missing key, a negative time, a number where
  // text belongs, a fractional count, or a byte order mark before the object. There is no partial
  // result: the parse yields nothing.
  const char* unreadable[] = {
      "",
      "null",
      "[5,\"abc\",\"u\",9]",
      R"({"last_updated_unix":5,"installed_sha256":"abc","source_url":"u"})",
      R"({"last_updated_unix":-5,"installed_sha256":"abc","source_url":"u","total_signatures":9})",
      R"({"last_updated_unix":5,"installed_sha256":7,"source_url":"u","total_signatures":9})",
      R"({"last_updated_unix":5,"installed_sha256":"a","source_url":"u","total_signatures":9.5})",
      "\xEF\xBB\xBF{}",
  };
  for (const char* text : unreadable) EXPECT_FALSE(parse_meta(text)) << text;
}

// Hands out the waits the loop asks for without waiting, and stops it after `rounds` of them.
class CountingSleeper final : public Sleeper {
 public:
  explicit CountingSleeper(int rounds, std::function<void()> between = {})
      : rounds_(rounds), between_(std::move(between)) {}
  bool sleep_for(std::chrono::milliseconds duration) override {
    // The wait is noted before the limit is tested, so the one that ends the loop is listed too:
    // with 3 rounds there are 4 waits, of which three return true.
    waits.push_back(duration);
    if (static_cast<int>(waits.size()) > rounds_) return false;
    // Runs after the wait has been noted and before the loop wakes, so a change made here is in
    // force for the round about to start.
    if (between_) between_();
    return true;
  }
  // Nothing ever blocks in this sleeper, so there is no waiter to wake.
  void stop() override {}
  std::vector<std::chrono::milliseconds> waits;

 private:
  int rounds_;
  std::function<void()> between_;
};

TEST_F(UpdaterTest, AKilledRunsFilesGoWhenTheUpdaterStarts) {
  const std::filesystem::path data = dir / "data";
  // Leaves two files that belong to the updater and two that merely look alike. The sweep must
  // match the updater's own name patterns exactly and not everything that starts with the
  // temporary name.
  const auto leave_behind = [&] {
    std::filesystem::create_directories(data);
    testing::write_text(temp(), std::string(2 << 20, 'x'));  // a killed run's whole bundle
    testing::write_text(data / ".signatures.bin.tmp.0123456789abcdef.tmp", "part of one");
    testing::write_text(data / "signatures.bin.tmp.notes", "not ours");
    testing::write_text(data / ".settings.json.0123456789abcdef.tmp", "another writer's");
  };
  // In sorted order, as file_names returns them: a dot comes before a letter.
  const std::vector<std::string> kept = {".settings.json.0123456789abcdef.tmp",
                                         "signatures.bin.tmp.notes"};

  // The program's start: the loop sweeps before its first wait, even with updates off.
  leave_behind();
  // With zero rounds the first wait already answers stop, so no update is run and the removal can
  // have come from the loop's start alone.
  CountingSleeper stop_at_once(0);
  run_auto_update_loop(
      app, stop_at_once, clock, [] { return UpdateOutcome{}; }, log);
  EXPECT_EQ(file_names(data), kept);

  // And every run, one that fails at once included.
  leave_behind();
  // The run fails at the manifest, long before it would write a temporary file, so the sweep
  // cannot depend on a download taking place.
  cloud.set("/api/manifest", 503, "busy");
  EXPECT_EQ(updater().update().status, UpdateStatus::Error);
  EXPECT_EQ(file_names(data), kept);
}

// Tests the timing and the decision to run apart from the update itself: the loop gets a callback
// that counts its calls, so no cloud or store is needed.
class AutoUpdateLoopTest : public ::testing::Test {
 protected:
  AutoUpdateLoopTest() : app(dir / "data") {}

  // Runs the loop for `rounds` wake-ups and answers how many of them ran an update.
  int runs_in(int rounds) {
    CountingSleeper sleeper(rounds);
    int runs = 0;
    run_auto_update_loop(
        app, sleeper, clock,
        [&] {
          ++runs;
          // The callback writes no record, so a run here does not make the next wake-up count as
          // recently updated.
          return UpdateOutcome{UpdateStatus::UpToDate, {}, {}, {}, "already on signatures"};
        },
        log);
    // The sleeper ends with this call, so its list is copied out for the test to inspect.
    waits = sleeper.waits;
    return runs;
  }

  void auto_update(bool on) {
    Settings s = Settings::defaults();
    s.auto_update_signatures = on;
    // Saved to the app's settings as the program would do it, because the loop reads the setting
    // from there and has no parameter for it.
    settings::save_settings_sync(app, s);
  }

  testing::TempDir dir;
  HeadlessAppHandle app;
  ManualClock clock{kNowMs};
  std::ostringstream log;
  std::vector<std::chrono::milliseconds> waits;
};

TEST_F(AutoUpdateLoopTest, WaitsFifteenSecondsThenSixHoursAndLogsEachRun) {
  // No settings were saved and no record exists, so this also shows that updates are on by
  // default.
  EXPECT_EQ(runs_in(3), 3);
  using std::chrono::milliseconds;
  // Six hours are 6 x 3600 x 1000 = 21600000 ms. The fourth entry is the wait after the last run,
  // the one that ends the loop.
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(15000), milliseconds(21600000),
                                              milliseconds(21600000), milliseconds(21600000)}));
  EXPECT_EQ(log.str(),
            "[korvanel-updater] auto: status=UpToDate already on signatures\n"
            "[korvanel-updater] auto: status=UpToDate already on signatures\n"
            "[korvanel-updater] auto: status=UpToDate already on signatures\n");
}

TEST_F(AutoUpdateLoopTest, AgeOfTheRecordAndTheSettingDecide) {
  const std::uint64_t now = static_cast<std::uint64_t>(kNowMs / 1000);
  struct Case {
    const char* name;
    bool setting;
    std::optional<std::uint64_t> installed_at;
    bool runs;
  };
  // The limit of 86400 seconds is inclusive: exactly that age runs, one second less does not. A
  // record dated 5 seconds ahead counts as recent; the times are unsigned, so a bare subtraction
  // would wrap to a huge age and start a run.
  const Case cases[] = {
      {"no record", true, std::nullopt, true},
      {"a day old", true, now - 86400, true},
      {"a second short of a day", true, now - 86399, false},
      {"from the future", true, now + 5, false},
      {"setting off", false, std::nullopt, false},
  };
  // A recent record of a database other than the installed one (an update stopped before it was
  // recorded) is no recent update.
  {
    auto_update(true);
    testing::write_text(dir / "data/signatures.bin", "swapped in");
    // The record is 5 seconds old but names the digest of other bytes than those in the file, so
    // its age must not hold the update back.
    write_meta(app, UpdateMeta{now - 5, sha_of("installed"), "u", 1});
    EXPECT_EQ(runs_in(1), 1);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto_update(c.setting);
    std::filesystem::remove(dir / "data/signature_meta.json");
    // Puts back the bytes whose digest the records below name; otherwise the mismatch from the
    // block above would make the recent cases run too.
    testing::write_text(dir / "data/signatures.bin", "installed");
    if (c.installed_at) write_meta(app, UpdateMeta{*c.installed_at, sha_of("installed"), "u", 1});
    EXPECT_EQ(runs_in(1), c.runs ? 1 : 0);
  }
}

TEST_F(AutoUpdateLoopTest, TurningTheSettingOnCountsAtTheNextWakeUp) {
  auto_update(false);
  // The callback refers to the sleeper it is passed to. That works because it is first called from
  // sleep_for, when the object has long been built.
  CountingSleeper sleeper(2, [&] {
    // Between the first and second round the user turns updates on.
    if (sleeper.waits.size() == 2) auto_update(true);
  });
  int runs = 0;
  run_auto_update_loop(
      app, sleeper, clock,
      [&] {
        ++runs;
        return UpdateOutcome{};
      },
      log);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace korvanel::signatures::updater
