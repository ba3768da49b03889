// The engine commands as the front end calls them, through the dispatcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "api/dispatch_helpers.h"
#include "api/reputation.h"
#include "api/signature_status.h"
#include "fake_cloud.h"
#include "records/settings.h"
#include "scan_in_flight.h"
#include "scanner/file_hash.h"
#include "signatures/signature_db.h"
#include "signatures/updater.h"
#include "support/test_support.h"

namespace korvanel::api {
namespace {

using testing::call;
using ::testing::HasSubstr;

// Each test gets its own temporary folder and an app handle whose data lives under it, and talks
// to the engine by command name and JSON text. The environment, the in-flight flag, the loaded
// signature database and the reputation store belong to the whole process, so tests that run in
// one process share them.
class EngineCommandsTest : public ::testing::Test {
 protected:
  // The handle's data folder is built from `dir`, so `dir` has to be constructed first; that
  // follows from the order of the member declarations, not from this initialiser.
  EngineCommandsTest() : app(std::make_shared<HeadlessAppHandle>(dir / "data")) {}
  // Undoes the process-wide changes a test may have made, even when an ASSERT ended it early. A
  // cloud address left set would point later tests at a fake server that is gone.
  ~EngineCommandsTest() override {
    ::unsetenv("KORVANEL_CLOUD_BASE_URL");
    // A flag left true would make the next triggered scan in this process answer "a scan is
    // already in flight".
    SCAN_IN_FLIGHT = false;
  }

  // Runs one command with its arguments as JSON text. A name the dispatcher does not know gives no
  // reply; that is recorded as a failure and a default Answer is returned, so the caller's checks
  // go on without touching an empty optional.
  testing::Answer answer(const std::string& name, const std::string& args = "{}") {
    const auto reply = call(app, name, args);
    EXPECT_TRUE(reply) << name << " is not in the catalogue";
    return reply.value_or(testing::Answer{});
  }

  // Keep this above `app`: members are built in this order and destroyed in reverse, so the
  // fixture lets go of its handle before the folder goes.
  testing::TempDir dir;
  std::shared_ptr<HeadlessAppHandle> app;
};

TEST_F(EngineCommandsTest, LongRunningCommandsRunAsTasks) {
  std::map<std::string_view, Mode> modes;
  for (const Command& command : command_table()) modes[command.name] = command.mode;
  // `at` throws for a name that is not in the table, so a renamed or removed command fails here
  // instead of comparing against a default Mode.
  EXPECT_EQ(modes.at("update_signatures_now"), Mode::Task);
  EXPECT_EQ(modes.at("check_file_reputation"), Mode::Task);
  EXPECT_EQ(modes.at("run_self_test_now"), Mode::Task);
  for (const char* name : {"get_signature_meta", "get_signature_status", "clear_reputation_cache",
                           "get_next_scheduled_run", "trigger_scheduled_scan_now"}) {
    EXPECT_EQ(modes.at(name), Mode::Inline) << name;
  }
}

TEST_F(EngineCommandsTest, SignatureMetaIsNullUntilAnUpdateIsRecorded) {
  EXPECT_EQ(answer("get_signature_meta").text, "null");
  // The record of the installed database: the one whose digest it names.
  const auto installed = *signatures::app_data_signatures_path(*app);
  // The digest below is taken over these same bytes, which is what makes the record describe the
  // installed file.
  testing::write_text(installed, "database");
  scanner::Sha256 hasher;
  // The 8 is the length of "database" without its terminating NUL; change it together with the
  // text.
  hasher.update(std::span(reinterpret_cast<const std::uint8_t*>("database"), 8));
  const std::string digest = scanner::digest_hex(hasher.finish());
  signatures::updater::write_meta(*app, {1700000000, digest, "https://x/b.bin", 3});
  // The answer is compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(answer("get_signature_meta").text,
            R"({"last_updated_unix":1700000000,"installed_sha256":")" + digest +
                R"(","source_url":"https://x/b.bin","total_signatures":3})");
  // One of another database is not shown as the installed one's.
  testing::write_text(installed, "swapped in");
  // The record is unchanged, but its digest no longer matches the file's content, so the answer is
  // a message instead of the stale count of 3.
  EXPECT_THAT(answer("get_signature_meta").text,
              ::testing::HasSubstr("describes another signature database than the installed one"));
}

// The count and the load error are the engine's own, whatever the last update recorded: a
// damaged database file is told, with the built-in entry alone in use.
TEST_F(EngineCommandsTest, SignatureStatusIsTheLoadedDatabase) {
  // A record that disagrees with the engine on purpose: its digest is just 64 letters and its
  // count is 3. None of it may show up in the status.
  signatures::updater::write_meta(*app, {1700000000, std::string(64, 'a'), "https://x/b.bin", 3});
  // The expected text is made from the database in use now, so the check holds whatever this
  // process has loaded.
  EXPECT_EQ(answer("get_signature_status").text,
            signature_status_json(*signatures::current_db()).dump());

  const std::filesystem::path file = dir / "signatures.bin";
  {
    // The inner block closes the stream, so the bytes are on disk before the loader opens the
    // file.
    std::ofstream out(file, std::ios::binary);
    out << "not a signature database";
  }
  std::ostringstream errors;
  const auto damaged = signature_status_json(*signatures::load_db_from(
      file, [] { return std::filesystem::path("/nonexistent"); }, errors, 1));
  EXPECT_EQ(damaged["entry_count"], 1) << "only the built-in entry is in use";
  // An ASSERT, since reading a null `load_error` as a string below would throw.
  ASSERT_TRUE(damaged["load_error"].is_string()) << damaged.dump();
  EXPECT_THAT(damaged["load_error"].get<std::string>(), HasSubstr("bad magic"));

  // A file that does not exist is no load error, unlike one that exists and cannot be parsed.
  const auto missing = signature_status_json(*signatures::load_db_from(
      dir / "absent.bin", [] { return std::filesystem::path("/nonexistent"); }, errors, 1));
  EXPECT_TRUE(missing["load_error"].is_null()) << missing.dump();
}

TEST_F(EngineCommandsTest, ReputationAsksTheCloudNamedByTheEnvironment) {
  testing::FakeCloud cloud;
  const std::string hash(64, 'c');
  // The canned answer leaves out `first_seen` and `family`; the command is expected to return both
  // as null.
  cloud.set("/api/reputation/" + hash, 200,
            R"({"hash":")" + hash +
                R"(","verdict":"clean","detection_count":0,"engines_total":12,"sources":["x"]})");
  ::setenv("KORVANEL_CLOUD_BASE_URL", cloud.base_url().c_str(), 1);

  const testing::Answer reply = answer("check_file_reputation", R"({"hash":")" + hash + "\"}");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.text, R"({"hash":")" + hash +
                            R"(","verdict":"clean","detection_count":0,"engines_total":12,)"
                            R"("first_seen":null,"family":null,"sources":["x"]})");

  // With the default arguments `{}` the required key is absent, and the refusal names both the key
  // and the command.
  const testing::Answer missing = answer("check_file_reputation");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text,
            "invalid args `hash` for command `check_file_reputation`: command "
            "check_file_reputation missing required key hash");
}

// The signature update goes where the reputation lookup goes: one variable moves every cloud
// request, so a test that presses "Update now" never reaches the real service.
TEST_F(EngineCommandsTest, SignatureUpdatesAskTheCloudNamedByTheEnvironment) {
  testing::FakeCloud cloud;
  // A failing manifest ends the update at its first request, so the fake needs no database to
  // serve.
  cloud.set("/api/manifest", 503, "down for maintenance");
  ::setenv("KORVANEL_CLOUD_BASE_URL", cloud.base_url().c_str(), 1);

  const testing::Answer reply = answer("update_signatures_now");
  // The command itself succeeds although the service answered 503; the failed address is told in
  // the reply's text.
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(cloud.hits("/api/manifest"), 1);
  EXPECT_THAT(reply.text, HasSubstr(cloud.base_url() + "/api/manifest"));
}

TEST_F(EngineCommandsTest, ClearingTheReputationCacheNeedsTheStore) {
  // The store is opened once per process, so the uninitialised answer can be checked only if
  // nothing has opened it before this test.
  if (reputation::REPUTATION_DB.find() == nullptr) {
    const testing::Answer before = answer("clear_reputation_cache");
    EXPECT_FALSE(before.ok);
    EXPECT_EQ(before.text, "reputation DB not initialised");
    reputation::init_db(*app);
  }
  // The store is open by now on either path, so this call has to throw; if it returned, FAIL would
  // end the test at once.
  try {
    reputation::init_db(*app);
    FAIL() << "a second init must fail";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "reputation DB already initialised");
  }
  // Puts one row in, so that the count of 0 below shows a deletion and not a table that was empty
  // all along. The temporary lock ends with the statement, before the command needs the store.
  reputation::REPUTATION_DB.get().lock()->execute_batch(
      "INSERT OR REPLACE INTO reputation_cache VALUES ('h', 'v', 1, 2, NULL, 3);");
  const testing::Answer cleared = answer("clear_reputation_cache");
  EXPECT_TRUE(cleared.ok);
  EXPECT_EQ(cleared.text, "null");
  EXPECT_EQ(
      reputation::REPUTATION_DB.get().lock()->query_int64("SELECT COUNT(*) FROM reputation_cache"),
      0);
}

TEST_F(EngineCommandsTest, SelfTestAnswersItsReport) {
  const testing::Answer reply = answer("run_self_test_now");
  ASSERT_TRUE(reply.ok) << reply.text;
  const Json report = reply.json();
  EXPECT_EQ(report["tests_total"], 6);
  // One detail entry for each test counted in `tests_total`.
  EXPECT_EQ(report["details"].size(), 6u);
  EXPECT_EQ(report["model_version"], "heuristic-v2");
  EXPECT_TRUE(report["eicar_detected"].get<bool>());
}

TEST_F(EngineCommandsTest, NextScheduledRunFollowsTheSettings) {
  // Nothing has been saved in this test's data folder yet, and without an enabled schedule there
  // is no next run.
  EXPECT_EQ(answer("get_next_scheduled_run").text, "null");
  Settings s = Settings::defaults();
  s.schedule_enabled = true;
  s.schedule_kind = "weekly";
  s.schedule_scan_type = "full";
  settings::save_settings_sync(*app, s);
  const Json next = answer("get_next_scheduled_run").json();
  std::vector<std::string> keys;
  for (const auto& item : next.items()) keys.push_back(item.key());
  // The keys are compared in the order they are written, which is not alphabetical.
  EXPECT_EQ(keys, (std::vector<std::string>{"iso", "seconds_from_now", "kind", "scan_type"}));
  EXPECT_GT(next["seconds_from_now"].get<std::int64_t>(), 0);
  // A weekly run is at most 7 * 86400 = 604800 seconds away, and the check above rules out one
  // that is due now or past.
  EXPECT_LE(next["seconds_from_now"].get<std::int64_t>(), 7 * 86400);
  EXPECT_EQ(next["kind"], "weekly");
  EXPECT_EQ(next["scan_type"], "full");
}

TEST_F(EngineCommandsTest, TriggerStartsAScanJobUnlessOneIsInFlight) {
  Settings s = Settings::defaults();
  // The scan type here is a folder path, and the folder is empty, so the triggered job has next to
  // nothing to scan.
  s.schedule_scan_type = (dir / "empty").string();
  std::filesystem::create_directories(dir / "empty");
  settings::save_settings_sync(*app, s);

  // Setting the flag by hand plays the part of a running scan, with no job to time.
  SCAN_IN_FLIGHT = true;
  const testing::Answer refused = answer("trigger_scheduled_scan_now");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "a scan is already in flight");
  // A refused trigger must not count as a run, so the stored time stays at 0.
  EXPECT_EQ(settings::load_settings(*app).last_scheduled_run, 0);

  SCAN_IN_FLIGHT = false;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  // Listens before the trigger, so a job that ends quickly is not missed, and to both endings, so
  // a failed scan ends the wait too.
  for (const char* event : {"scan-complete", "scan-error"}) {
    app->listen(event, [&](const Json&) {
      std::lock_guard lock(mutex);
      done = true;
      ended.notify_all();
    });
  }
  const testing::Answer started = answer("trigger_scheduled_scan_now");
  EXPECT_TRUE(started.ok) << started.text;
  EXPECT_EQ(started.text, "null");
  // The run time is already stored when the command answers; the job need not have ended.
  EXPECT_GT(settings::load_settings(*app).last_scheduled_run, 0);
  // The job runs by itself; let it finish before the test's folders go.
  std::unique_lock lock(mutex);
  // The predicate covers a job that ended before this wait began, when its notification found
  // nobody waiting.
  EXPECT_TRUE(ended.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
  lock.unlock();
  // `done` is set by an error as well, so this is what shows that the scan completed, and only
  // once.
  EXPECT_EQ(app->events_named("scan-complete").size(), 1u);
}

}  // namespace
}  // namespace korvanel::api
