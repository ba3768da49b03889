/*
 * Runs the engine's self-test against a throwaway folder tree and compares its report line by
 * line. A shared fixture supplies a rule folder, a temporary folder and a signature database; most
 * failure tests spoil one of these, run the self-test and look at the detail line of the affected
 * check. The position in `details` is part of the contract: 0 signature database, 1 temporary
 * file, 2 hash, 3 scanner verdict, 4 YARA rules, 5 model. The start-up tests extend the same
 * fixture with a headless app, store settings first, then run the task with a sleeper that returns
 * at once and read the notifications and events it left.
 */
#include "api/self_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "records/alerts.h"
#include "records/settings.h"
#include "scanner/file_hash.h"
#include "scanner/scan_fixtures.h"
#include "support/test_support.h"

namespace korvanel::api::self_test {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Finds test files the self-test left behind, by the name prefix it gives them. The walk does not
// go into sub-folders, and it throws when the folder is missing, so callers pass the `tmp` folder
// the fixture has made.
std::vector<std::string> leftovers(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("korvanel-selftest-")) names.push_back(name);
  }
  return names;
}

// A minimal healthy installation in its own temporary folder. Tests start from it and break one
// thing, so a changed result can be put down to that change.
class SelfTestTest : public ::testing::Test {
 protected:
  SelfTestTest() {
    // The self-test does not create its temporary folder: a missing one fails the file check, as a
    // later test shows.
    std::filesystem::create_directories(dir / "tmp");
    // Two rules in one file, so a count of files (1) and a count of rules (2) cannot be mistaken
    // for each other.
    testing::write_text(dir / "rules/base.yar",
                        "rule a { condition: true }\nrule b { condition: false }");
  }

  // Without a database it supplies a default one, which holds just the built-in EICAR entry and so
  // counts 1. No compiled rule set is passed, which leaves the self-test to compile the `rules`
  // folder itself.
  Environment environment(std::shared_ptr<const signatures::SignatureDb> db = nullptr) const {
    if (!db) db = std::make_shared<const signatures::SignatureDb>();
    return Environment{std::move(db), dir / "rules", dir / "tmp"};
  }

  // Built before the constructor body runs, and before the members of derived fixtures, so all of
  // them can form paths from it.
  testing::TempDir dir;
};

TEST(EicarTest, TheTestFileIsTheCanonicalOne) {
  const std::string eicar = eicar_bytes();
  // The length is asserted first: a wrong size explains a wrong digest better than two differing
  // hex strings would.
  ASSERT_EQ(eicar.size(), 68u);
  scanner::Sha256 hasher;
  hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(eicar.data()), eicar.size()));
  EXPECT_EQ(scanner::digest_hex(hasher.finish()), signatures::kEicarSha256);
}

// Pins the complete report of a passing run, wording included, so a changed detail text has to be
// changed here as well.
TEST_F(SelfTestTest, AHealthyEnginePassesAllSixChecks) {
  const SelfTestReport report = run_self_test(environment());

  EXPECT_EQ(report.engine_status, "OK");
  EXPECT_TRUE(report.eicar_detected);
  EXPECT_EQ(report.signature_db_count, 1u);
  EXPECT_EQ(report.yara_rule_count, 2u) << "the rules, not the one file holding them";
  EXPECT_EQ(report.tests_passed, 6u);
  EXPECT_EQ(report.tests_total, 6u);
  const std::string tmp = (dir / "tmp").string();
  // The temporary file's name is the prefix plus a random version 4 UUID, which is why the third
  // group must begin with 4 and the fourth with 8, 9, a or b. The other five lines are compared
  // literally.
  EXPECT_THAT(report.details,
              ElementsAre("PASS  signature DB has EICAR signature (1 total signatures loaded)",
                          MatchesRegex("PASS  EICAR written to " + tmp +
                                       "/korvanel-selftest-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                       "[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.com and hashed"),
                          "PASS  EICAR hash matches canonical SHA-256",
                          "PASS  scanner detected EICAR as 'EICAR-Test-File'",
                          "PASS  YARA rule corpus loaded (2 rules)",
                          "PASS  ML classifier model loaded: heuristic-v2"));
  // A run removes the file it wrote, so repeated self-tests do not fill the folder.
  EXPECT_TRUE(leftovers(dir / "tmp").empty());

  const Json json = report.to_json();
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  // ElementsAre compares in sequence, so this fixes the order of the keys as well as their names.
  EXPECT_THAT(
      keys, ElementsAre("engine_status", "eicar_detected", "signature_db_count", "yara_rule_count",
                        "model_version", "tests_passed", "tests_total", "details"));
}

TEST_F(SelfTestTest, TheShippedResourcesPass) {
  const std::filesystem::path rules_dir =
      std::filesystem::path(KORVANEL_SOURCE_RESOURCES) / "rules";
  std::ostringstream errors;
  // Compiled ahead and handed over by address, so `rules` has to outlive the run. `errors`
  // collects what the compiler complains about and must still be empty at the end.
  const yara::RuleSet rules = yara::compile_rules_from(rules_dir, errors);
  const SelfTestReport report = run_self_test(Environment{
      std::make_shared<const signatures::SignatureDb>(), rules_dir, dir / "tmp", &rules});
  EXPECT_EQ(report.engine_status, "OK");
  EXPECT_EQ(report.tests_passed, report.tests_total);
  EXPECT_EQ(errors.str(), "");
  // The starter file alone holds several rules.
  EXPECT_GT(report.yara_rule_count, count_rule_files(rules_dir));
}

TEST_F(SelfTestTest, NoRuleFilesFailsCheckFive) {
  std::filesystem::remove_all(dir / "rules");
  // The compile falls back to the built-in rules, so scanning works and the other five checks
  // pass. One failed check is enough to turn the whole status to FAIL.
  const SelfTestReport report = run_self_test(environment());
  // The scans then use the built-in rules, and the count says so.
  EXPECT_EQ(report.yara_rule_count, yara::builtin_rules().size());
  EXPECT_EQ(report.details[4], "FAIL  no YARA rules found on disk");
  EXPECT_EQ(report.tests_passed, 5u);
  EXPECT_EQ(report.engine_status, "FAIL");
}

// Files that are there but could not be loaded leave the engine blind to what they hold: the
// self-test names them and fails, though the built-in test entry and rules still answer.
TEST_F(SelfTestTest, SignaturesOrRuleFilesThatCouldNotBeReadFailTheirCheck) {
  const std::string unloaded = "/data/signatures.bin: Input/output error (os error 5)";
  Environment lost_db = environment(
      std::make_shared<const signatures::SignatureDb>(signatures::SignatureDb::unloaded(unloaded)));
  // A rule set with no compiled rules that still remembers one unreadable file, as a pair of path
  // and reason. Both parts reappear in the expected detail line.
  const yara::RuleSet lost_rules(nullptr,
                                 {{"/rules/droppers.yar", "Too many open files (os error 24)"}});
  Environment given_rules = environment();
  given_rules.rules = &lost_rules;
  // Covers the other route to the same failure: no rule set is given, so the unreadable file is
  // met while the self-test compiles the folder itself.
  Environment compiled_rules = environment();
  compiled_rules.rules_dir = dir / "piped";
  testing::write_text(dir / "piped/base.yar", "rule a { condition: true }");
  // A named pipe carries a rule file's name but is no regular file. It is reported as an invalid
  // argument, while base.yar beside it can still be read.
  ASSERT_EQ(::mkfifo((dir / "piped/pipe.yar").c_str(), 0600), 0);
  struct Case {
    const char* what;
    // A reference, not a copy: the environments above must stay alive for as long as the table is
    // used.
    const Environment& environment;
    // Index into `details` of the one check expected to fail; the other five must pass.
    std::size_t check;
    std::string detail;
  };
  const Case cases[] = {
      {"signature file", lost_db, 0,
       "FAIL  signature DB not loaded (" + unloaded + "); only the built-in EICAR entry is in use"},
      {"rule set", given_rules, 4,
       "FAIL  YARA rule files could not be read, their rules are not applied: "
       "/rules/droppers.yar (Too many open files (os error 24))"},
      {"rules compiled for the run", compiled_rules, 4,
       "FAIL  YARA rule files could not be read, their rules are not applied: " +
           (dir / "piped/pipe.yar").string() + " (Invalid argument (os error 22))"},
  };
  for (const Case& c : cases) {
    const SelfTestReport report = run_self_test(c.environment);
    // Asserted before the indexing below, since a vector's operator[] does not check its range.
    ASSERT_EQ(report.details.size(), 6u) << c.what;
    EXPECT_EQ(report.details[c.check], c.detail) << c.what;
    EXPECT_EQ(report.tests_passed, 5u) << c.what;
    EXPECT_EQ(report.engine_status, "FAIL") << c.what;
  }
}

TEST_F(SelfTestTest, RuleFilesAreCountedInSubFoldersInAnyLetterCase) {
  const std::filesystem::path rules = dir / "corpus";
  // Both extensions count, in any letter case and at any depth. These are the four files expected
  // below.
  for (const char* name : {"a.yar", "deep/er/RULE.YAR", "b.yara", "deep/c.YaRa"}) {
    testing::write_text(rules / name, "rule x { condition: true }");
  }
  // Near misses. `yar` and `.yar` have no extension at all, `a.yar.bak` and `a.yarx` have a
  // different one, and `folder.yar` is a folder whose one file is plain text.
  for (const char* name : {"README.md", "yar", ".yar", "a.yar.bak", "a.yarx", "folder.yar/x.txt"}) {
    testing::write_text(rules / name, "not a rule");
  }
  // A link to a folder is not followed: the walk would otherwise see the same files twice.
  std::filesystem::create_directory_symlink(rules / "deep", rules / "again");
  // Following the `again` link would find the two files under `deep` a second time and give 6.
  EXPECT_EQ(count_rule_files(rules), 4u);
  EXPECT_EQ(count_rule_files(dir / "missing"), 0u);
  EXPECT_EQ(count_rule_files(rules / "a.yar"), 0u) << "a file is no rule folder";
}

// The file round trip did not happen: its check fails, and the hashing and the lookup are still
// checked on the bytes in memory.
TEST_F(SelfTestTest, AnUnwritableTemporaryFolderFailsTheFileCheckAndStillHashesInMemory) {
  Environment env = environment();
  // The folder does not exist, so creating the file fails with ENOENT, which holds for root too,
  // unlike a folder that is merely write-protected.
  env.temp_dir = dir / "no-such-folder";
  const SelfTestReport report = run_self_test(env);
  EXPECT_EQ(report.details[1],
            "FAIL  could not write temp EICAR (No such file or directory (os error 2)); hashed "
            "in-memory instead");
  // Still passes because the bytes in memory are hashed in place of the file, so one check of six
  // is lost and not three.
  EXPECT_EQ(report.details[2], "PASS  EICAR hash matches canonical SHA-256");
  EXPECT_EQ(report.details[3], "PASS  scanner detected EICAR as 'EICAR-Test-File'");
  EXPECT_EQ(report.tests_passed, 5u);
  EXPECT_EQ(report.engine_status, "FAIL");
}

TEST_F(SelfTestTest, AFileRecordWithoutEicarInItsNameFailsTheScannerCheck) {
  // A database image that holds one record: the EICAR digest under the name `Test.File`. The
  // digest will match, but the name will not say EICAR.
  std::vector<std::uint8_t> bytes = {'K', 'V', 'S', 'I', 'G', 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  const auto digest = *signatures::parse_sha256_hex(signatures::kEicarSha256);
  bytes.insert(bytes.end(), digest.begin(), digest.end());
  bytes.push_back(0);
  for (char c : std::string_view("Test.File")) bytes.push_back(static_cast<std::uint8_t>(c));
  bytes.push_back(0);
  // The buffer is moved into the database, so `bytes` must not be used after this.
  auto db = std::make_shared<const signatures::SignatureDb>(
      signatures::SignatureDb::from_bytes(std::move(bytes)));

  const SelfTestReport report = run_self_test(environment(db));

  // The record from the file is counted beside the built-in entry even though both have the same
  // digest: 1 + 1 = 2.
  EXPECT_EQ(report.signature_db_count, 2u);
  EXPECT_EQ(report.details[0],
            "PASS  signature DB has EICAR signature (2 total signatures loaded)");
  // The name from the file is reported ahead of the built-in one. A hit alone is not enough for
  // this check; the reported name has to mention EICAR.
  EXPECT_EQ(report.details[3],
            "FAIL  scanner reported the EICAR test file as 'Test.File', not as EICAR");
  EXPECT_FALSE(report.eicar_detected);
  EXPECT_EQ(report.engine_status, "FAIL");
}

// The detection check is the verdict a scan gives the test file: a layer that cannot finish on it
// leaves the engine unproven, though its digest is the database's.
TEST_F(SelfTestTest, ATestFileTheScansCannotJudgeWholeFailsTheScannerCheck) {
  testing::write_text(dir / "endless/endless.yar", testing::kEndlessRule);
  std::ostringstream errors;
  const yara::RuleSet endless = yara::compile_rules_from(dir / "endless", errors);
  // If the rule did not compile there would be nothing to run endlessly and the test would prove
  // nothing, so it stops here and shows the compiler's messages.
  ASSERT_NE(endless.get(), nullptr) << errors.str();
  Environment env = environment();
  env.rules = &endless;
  const SelfTestReport report = run_self_test(env);
  // The hash is right, which shows that the failure below comes from the scan and not from the
  // file's contents.
  EXPECT_EQ(report.details[2], "PASS  EICAR hash matches canonical SHA-256");
  EXPECT_EQ(report.details[3],
            "FAIL  scanner could not judge the EICAR test file: a layer could not finish");
  EXPECT_FALSE(report.eicar_detected);
  EXPECT_EQ(report.engine_status, "FAIL");
  // The temporary file is removed on this failing path too.
  EXPECT_TRUE(leftovers(dir / "tmp").empty());
}

// Records the waits it is asked for; `keep_going` false makes the first wait end early.
class RecordingSleeper final : public Sleeper {
 public:
  explicit RecordingSleeper(bool keep_going = true) : keep_going_(keep_going) {}
  // Returns at once, so a start-up test does not sit through the real delay. The result tells the
  // caller whether to go on (true) or to end the task (false).
  bool sleep_for(std::chrono::milliseconds duration) override {
    waits.push_back(duration);
    return keep_going_;
  }
  // There is no blocked wait to wake, so stopping needs no work.
  void stop() override {}
  std::vector<std::chrono::milliseconds> waits;

 private:
  bool keep_going_;
};

// Adds what the start-up task needs beyond the engine: an app with stored settings, and a record
// of its notifications and events.
class StartupSelfTestTest : public SelfTestTest {
 protected:
  // The app's data folder lies inside the test's own temporary folder, so settings saved by one
  // test are not seen by the next.
  StartupSelfTestTest() : app(dir / "data") {
    // The alert store of this test process, opened once.
    static const bool opened = [] {
      // A function-local static runs its initialiser once per process, however many tests build
      // this fixture. The store therefore lives under the process-wide test home; a folder owned
      // by one test would vanish with it.
      HeadlessAppHandle process_app(testing::test_home() / "alerts-data");
      alerts::init_db(process_app);
      return true;
    }();
    (void)opened;
  }

  // Saves a full set of default settings with two fields replaced. It has to come before run(),
  // which reads them back through the app.
  void self_test_on_startup(bool on, std::string language = "") {
    Settings s = Settings::defaults();
    s.self_test_on_startup = on;
    s.language = std::move(language);
    settings::save_settings_sync(app, s);
  }

  void run(RecordingSleeper& sleeper) {
    // The environment is passed as a callback, so it is put together when the task asks for it,
    // after anything the test has changed in the folders.
    run_startup_self_test(app, sleeper, [this] { return environment(); });
  }

  HeadlessAppHandle app;
};

TEST_F(StartupSelfTestTest, OffMeansNothingAtAll) {
  self_test_on_startup(false);
  RecordingSleeper sleeper;
  run(sleeper);
  // The single 60 second wait is made even when the self-test is off, so the setting is not
  // consulted before the wait. Switching it off while the wait runs would still count.
  EXPECT_EQ(sleeper.waits, std::vector<std::chrono::milliseconds>{std::chrono::seconds(60)});
  EXPECT_TRUE(app.notifications().empty());
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(leftovers(dir / "tmp").empty());
}

TEST_F(StartupSelfTestTest, AStopDuringTheWaitEndsTheTask) {
  self_test_on_startup(true);
  // The setting is on, so the missing notification can come just from the wait that ended early.
  RecordingSleeper sleeper(false);
  run(sleeper);
  EXPECT_TRUE(app.notifications().empty());
}

TEST_F(StartupSelfTestTest, APassIsNotifiedWithoutAnAlert) {
  self_test_on_startup(true);
  RecordingSleeper sleeper;
  run(sleeper);
  ASSERT_EQ(app.notifications().size(), 1u);
  EXPECT_EQ(app.notifications()[0].title, "Korvanel self-test passed");
  // The counts follow from the fixture: one built-in signature and the two rules of base.yar.
  EXPECT_EQ(app.notifications()[0].body,
            "1 sigs \u00b7 2 YARA rules \u00b7 model heuristic-v2 \u00b7 6/6 tests");
  EXPECT_TRUE(app.events_named("new-alert").empty());
}

TEST_F(StartupSelfTestTest, ThePassIsToldInTheWindowsLanguage) {
  self_test_on_startup(true, "es");
  RecordingSleeper sleeper;
  run(sleeper);
  ASSERT_EQ(app.notifications().size(), 1u);
  // The title and the words around the figures are translated; the figures and the model name stay
  // as they are.
  EXPECT_EQ(app.notifications()[0].title, "Autoprueba de Korvanel superada");
  EXPECT_EQ(app.notifications()[0].body,
            "1 firmas \u00b7 2 reglas YARA \u00b7 modelo heuristic-v2 \u00b7 6/6 pruebas");
}

TEST_F(StartupSelfTestTest, AFailureIsNotifiedAndRecordedAsACriticalAlert) {
  self_test_on_startup(true);
  // Removed after the fixture made it and before the run, so the rule check fails while the other
  // five still pass.
  std::filesystem::remove_all(dir / "rules");
  RecordingSleeper sleeper;
  run(sleeper);

  // No rule file: the scans fall back to the five built-in rules, and the check fails.
  const std::string body = "1 sigs \u00b7 5 YARA rules \u00b7 model heuristic-v2 \u00b7 5/6 tests";
  ASSERT_EQ(app.notifications().size(), 1u);
  EXPECT_EQ(app.notifications()[0].title, "Korvanel self-test FAILED");
  EXPECT_EQ(app.notifications()[0].body, body);

  const auto alerts = app.events_named("new-alert");
  ASSERT_EQ(alerts.size(), 1u);
  // Refers into the local `alerts` vector, which lives until the end of the test.
  const Json& alert = alerts[0].payload;
  EXPECT_EQ(alert["kind"], "self_test_failed");
  EXPECT_EQ(alert["severity"], "Critical");
  EXPECT_EQ(alert["title"], "Engine self-test failed on startup");
  EXPECT_EQ(alert["message"], body);
  EXPECT_EQ(alert["auto_action_taken"], "logged");
  // The metadata travels as a string that itself holds JSON, so it needs a parse of its own after
  // the payload's.
  const Json metadata = Json::parse(alert["metadata_json"].get<std::string>());
  std::vector<std::string> keys;
  for (const auto& item : metadata.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("tests_passed", "tests_total", "signature_db_count",
                                "yara_rule_count", "model_version", "details"));
  EXPECT_EQ(metadata["tests_passed"], 5);
  // All six lines are stored, the passing ones included, so the alert shows what still worked.
  EXPECT_EQ(metadata["details"].size(), 6u);
  EXPECT_EQ(metadata["details"][4], "FAIL  no YARA rules found on disk");
}

}  // namespace
}  // namespace korvanel::api::self_test
