/*
 * Checks argument reading, the responder's single answer and the dispatch of commands, largely by
 * comparing exact texts. The argument tests build a request by hand and catch the error a reader
 * throws. The Dispatch tests send commands by name to an app handle on a new temporary folder and
 * wait for the answers. Commands within one test share that handle, so their order matters: an
 * exclusion added by one call is listed by a later one.
 */
#include "api/dispatcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/dispatch_helpers.h"
#include "support/test_support.h"

namespace korvanel::api {
namespace {

using testing::Answer;
using testing::call;
using testing::LocaleEnv;
using testing::PendingAnswer;

// The app handle is null, which is enough as long as the request is only read through Args and not
// dispatched.
CommandRequest request_with(const std::string& args, PendingAnswer& pending,
                            bool bytes = false) {
  return CommandRequest{"cmd", json::parse(args), bytes, pending.responder(), nullptr};
}

// Turns both outcomes into text for comparison: the message of the Error that `read` throws, or
// "(read)" when it returns. Any other exception is not caught here and fails the test.
std::string arg_error(const std::string& args, const std::function<void(const Args&)>& read,
                      bool bytes = false) {
  PendingAnswer pending;
  const CommandRequest request = request_with(args, pending, bytes);
  try {
    // Messages name the command given here, not the request's own "cmd", which is why the expected
    // texts say get_alerts.
    read(Args("get_alerts", request));
  } catch (const Error& e) {
    return e.what();
  }
  return "(read)";
}

// `error` is only the part after the prefix that the cases share, the one naming the argument and
// the command.
struct ArgCase {
  const char* args;
  const char* error;
};

TEST(Args, UnsignedIntegersAreReadExactly) {
  const auto u32 = [](const Args& a) { a.u32("limit"); };
  const std::string prefix = "invalid args `limit` for command `get_alerts`: ";
  // 4294967296 is one past the largest u32 and counts as a wrong value, as does -1. A number
  // written with a point or an exponent is a wrong type even when it is whole: 5.0 and 5e0 are
  // both refused and both shown as 5.0.
  const ArgCase cases[] = {
      {R"({})", "command get_alerts missing required key limit"},
      {R"({"limit": null})", "invalid type: null, expected u32"},
      {R"({"limit": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"limit": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"limit": 2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"limit": 5.0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"limit": 5e0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"limit": "20"})", "invalid type: string \"20\", expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(arg_error(c.args, u32), prefix + c.error) << c.args;
  // Both ends of the range are read, 0 here and 4294967295 below, and the unknown key foo is
  // ignored.
  EXPECT_EQ(arg_error(R"({"limit": 0, "foo": 1})", u32), "(read)");
  EXPECT_EQ(arg_error(R"({"limit": 4294967295})", u32), "(read)");
}

TEST(Args, OtherKinds) {
  const std::string prefix = "invalid args `id` for command `get_alerts`: ";
  const auto i64 = [](const Args& a) { a.i64("id"); };
  // The smallest 64-bit integer is read, while 9223372036854775808, one past the largest, is
  // refused with its digits shown exactly.
  EXPECT_EQ(arg_error(R"({"id": -9223372036854775808})", i64), "(read)");
  EXPECT_EQ(arg_error(R"({"id": 9223372036854775808})", i64),
            prefix + "invalid value: integer `9223372036854775808`, expected i64");
  // The checks run inside the reader, so one lambda serves both calls below: a missing key and an
  // explicit null each have to come out as nullopt.
  const auto optional = [](const Args& a) {
    EXPECT_EQ(a.optional_text("target"), std::nullopt);
    EXPECT_EQ(a.optional_boolean("force"), std::nullopt);
  };
  EXPECT_EQ(arg_error(R"({})", optional), "(read)");
  EXPECT_EQ(arg_error(R"({"target": null, "force": null})", optional), "(read)");
  // Optional covers only a missing or null value; a present one must have the right type, so 1
  // does not pass for true.
  EXPECT_EQ(arg_error(R"({"force": 1})", [](const Args& a) { a.optional_boolean("force"); }),
            "invalid args `force` for command `get_alerts`: invalid type: integer `1`, expected "
            "a boolean");
  // raw() hands a null on as it is, where a typed read such as u32 refuses it.
  EXPECT_EQ(arg_error(R"({"s": null})", [](const Args& a) { EXPECT_TRUE(a.raw("s").is_null()); }),
            "(read)");
  // The arguments are empty as well, yet the message is about the bytes payload and not about a
  // missing key: the kind of payload is checked first.
  EXPECT_EQ(arg_error("{}", [](const Args& a) { a.text("path"); }, true),
            "invalid args `path` for command `get_alerts`: command get_alerts expected a value "
            "for key path but the IPC call used a bytes payload");
}

TEST(Responder, AnswersOnlyOnce) {
  int calls = 0;
  Responder responder([&](bool, std::string) { ++calls; });
  // Copies share the mark that an answer was given. The reject through the copy comes after the
  // resolve and is dropped, and the copy counts as answered though it answered nothing itself.
  const Responder copy = responder;
  responder.resolve(nullptr);
  copy.reject("late");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(copy.answered());
}

class Dispatch : public ::testing::Test {
 protected:
  // Declared before the handle, which is built from its path and is destroyed before it.
  korvanel::testing::TempDir dir;
  std::shared_ptr<HeadlessAppHandle> app = std::make_shared<HeadlessAppHandle>(dir / "data");
};

TEST_F(Dispatch, DeclinesNamesOutsideTheCatalogue) {
  // A name has to match in full and in case: another case, a shortened name and a lengthened one
  // are declined. Declined means no answer at all, not an error text.
  for (const char* name : {"Get_settings", "get_setting", "get_settingsx", "", "plugin:app|version"}) {
    EXPECT_FALSE(call(app, name).has_value()) << name;
  }
}

TEST_F(Dispatch, AnswersSettingsAndExclusionCommands) {
  const auto settings = call(app, "get_settings");
  ASSERT_TRUE(settings && settings->ok);
  EXPECT_EQ(settings->json()["theme"], "dark");
  // The order of keys is part of the answer. An object that sorted its keys would put `language`
  // ahead of this one.
  EXPECT_EQ(settings->json().begin().key(), "realtime_protection");

  const auto saved = call(app, "save_settings", R"({"s": {"theme": "light"}})");
  ASSERT_TRUE(saved && saved->ok);
  EXPECT_EQ(saved->text, "null");

  // The accepted spelling is high_critical. Unlike the field errors of complete_onboarding, this
  // message carries no prefix naming the argument.
  const auto bad = call(app, "save_settings", R"({"s": {"auto_quarantine_policy": "HighCritical"}})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->text,
            "unknown variant `HighCritical`, expected one of `off`, `high_critical`, "
            "`by_severity`, `aggressive`");

  // Both arguments are missing, but only `kind` is named: it is read first and its error ends the
  // command.
  EXPECT_EQ(call(app, "add_exclusion", "{}")->text,
            "invalid args `kind` for command `add_exclusion`: command add_exclusion missing "
            "required key kind");
  EXPECT_EQ(call(app, "add_exclusion", R"({"kind": "Path", "value": "/x"})")->text,
            "unknown kind: Path");
  // The extension is stored in one form, lower case with a leading dot: EXE becomes .exe, and the
  // removal below uses that form.
  EXPECT_TRUE(call(app, "add_exclusion", R"({"kind": "extension", "value": "EXE"})")->ok);
  EXPECT_EQ(call(app, "get_exclusions")->text,
            R"({"paths":[],"hashes":[],"extensions":[".exe"]})");
  EXPECT_TRUE(call(app, "remove_exclusion", R"({"kind": "extension", "value": ".exe"})")->ok);
}

TEST_F(Dispatch, SettingsAnswerTheSystemsLanguageUntilTheUserPicksOne) {
  // Stays in scope to the end of the test, so each answer below is asked under the same locale.
  const LocaleEnv spanish("es_ES.UTF-8");
  EXPECT_EQ(call(app, "get_settings")->json()["language"], "es");
  // A record that some background writer saved before any choice still follows the system.
  ASSERT_TRUE(call(app, "save_settings", R"({"s": {"last_boot_scan": 5}})")->ok);
  EXPECT_EQ(call(app, "get_settings")->json()["language"], "es");
  // From here on a choice of the user is stored, and it wins although the locale is still Spanish.
  ASSERT_TRUE(call(app, "save_settings", R"({"s": {"language": "en"}})")->ok);
  EXPECT_EQ(call(app, "get_settings")->json()["language"], "en");
}

TEST_F(Dispatch, RefusesAFolderAsAPathExclusion) {
  std::filesystem::create_directories(dir / "folder");
  korvanel::testing::write_text(dir / "file.txt", "x");
  // One folder in three spellings: plain, with a closing slash and with leading blanks. The last
  // one needs trimming before the check, since untrimmed it would be a relative path to nothing,
  // and paths that don't exist are accepted.
  for (const std::string& folder : {(dir / "folder").string(), (dir / "folder").string() + "/",
                                   "  " + (dir / "folder").string()}) {
    const auto refused = call(app, "add_exclusion", Json{{"kind", "path"}, {"value", folder}}.dump());
    ASSERT_TRUE(refused) << folder;
    EXPECT_FALSE(refused->ok) << folder;
    EXPECT_EQ(refused->text, "path is a folder: a path exclusion matches one file") << folder;
  }
  // Files, and paths not there (yet), are taken.
  for (const std::string& path : {(dir / "file.txt").string(), (dir / "gone.txt").string()}) {
    EXPECT_TRUE(call(app, "add_exclusion", Json{{"kind", "path"}, {"value", path}}.dump())->ok) << path;
  }
  // Just the file and the missing path: the three refused spellings left nothing in the list.
  EXPECT_EQ(call(app, "get_exclusions")->json()["paths"].size(), 2u);
  // A blank path is no path at all, not the working folder it would name to the file system.
  for (const std::string blank : {"", "   "}) {
    const auto refused = call(app, "add_exclusion", Json{{"kind", "path"}, {"value", blank}}.dump());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text, "empty path") << '"' << blank << '"';
  }
}

TEST_F(Dispatch, OnboardingRecordErrorsCarryTheArgumentPrefix) {
  // The missing field lies inside the `preferences` record, so the message names the outer
  // argument first and then the field.
  const auto missing = call(app, "complete_onboarding",
                            R"({"preferences": {"realtime_enabled": true,
                                "ransomware_protection_enabled": true}})");
  EXPECT_EQ(missing->text,
            "invalid args `preferences` for command `complete_onboarding`: missing field "
            "`schedule_preset`");
  const auto ok = call(app, "complete_onboarding",
                       R"({"preferences": {"realtime_enabled": false,
                           "ransomware_protection_enabled": true, "schedule_preset": "daily"}})");
  EXPECT_TRUE(ok->ok);
  // The preset is carried over into the settings: after `daily` the schedule is switched on.
  EXPECT_EQ(call(app, "get_settings")->json()["schedule_enabled"], true);
}

}  // namespace
}  // namespace korvanel::api

namespace korvanel::api {
namespace {

// No store is opened in this test binary, so the store commands answer their not-initialised
// texts; their arguments are still read first.
TEST_F(Dispatch, StoreCommandsReadArgumentsThenAnswerTheStoresTexts) {
  EXPECT_EQ(call(app, "get_alerts", R"({"limit": "20", "offset": 0, "unackOnly": false})")->text,
            "invalid args `limit` for command `get_alerts`: invalid type: string \"20\", expected "
            "u32");
  // These arguments are valid and the extra key x is ignored, so the command gets as far as the
  // store.
  EXPECT_EQ(call(app, "get_alerts", R"({"limit": 20, "offset": 0, "unackOnly": false, "x": 1})")->text,
            "alerts DB not initialised");
  EXPECT_EQ(call(app, "unread_alerts_count")->text, "alerts DB not initialised");
  EXPECT_EQ(call(app, "get_scan_history", R"({"limit": 5})")->text, "history DB not initialised");
  // An origin it does not know is refused, not taken for every row.
  EXPECT_EQ(call(app, "get_scan_history", R"({"limit": 5, "origin": "scan"})")->text,
            "history DB not initialised");
  EXPECT_EQ(call(app, "get_scan_history", R"({"limit": 5, "origin": null})")->text,
            "history DB not initialised");
  // Case counts, so `Scan` is not `scan`. That the argument error appears, and not the store's
  // text, shows it is found before the store is asked for.
  const auto unknown = call(app, "get_scan_history", R"({"limit": 5, "origin": "Scan"})");
  EXPECT_FALSE(unknown->ok);
  EXPECT_EQ(unknown->text,
            "invalid args `origin` for command `get_scan_history`: expected \"scan\" or "
            "\"realtime\"");
  // scanId is given but path is not, and again the argument's error comes before the store's.
  EXPECT_EQ(call(app, "save_report_to_file", R"({"scanId": 1})")->text,
            "invalid args `path` for command `save_report_to_file`: command save_report_to_file "
            "missing required key path");
  EXPECT_EQ(call(app, "get_scan_cache_stats")->text, "scan_cache DB not initialised");
}

}  // namespace
}  // namespace korvanel::api

namespace korvanel::api {
namespace {

struct NulPathCase {
  const char* command;
  const char* args;  // JSON; "VICTIM" stands for the folder's victim file
};

// "victim.conf\u0000.html" passes an extension check on the whole text; what the OS would see
// is "victim.conf". No command that takes a path may reach the file system with it.
TEST_F(Dispatch, PathsWithANulByteAreRefusedByEveryCommandThatTakesOne) {
  const auto victim = dir / "victim.conf";
  korvanel::testing::write_text(victim, "keep");
  // The doubled backslash puts the six characters of a JSON escape into the text; the parser turns
  // them into one NUL byte within the path.
  const std::string nul_path = victim.native() + "\\u0000.html";
  const NulPathCase cases[] = {
      {"save_report_to_file", R"({"scanId": 1, "path": "VICTIM"})"},
      {"analyze_file", R"({"path": "VICTIM"})"},
      {"scan_path", R"({"path": "VICTIM"})"},
      {"start_scan", R"({"path": "VICTIM"})"},
  };
  for (const auto& c : cases) {
    std::string args = c.args;
    // 6 is the length of VICTIM. The word has to occur in each case's args, as replace throws when
    // find comes back with npos.
    args.replace(args.find("VICTIM"), 6, nul_path);
    const auto answer = call(app, c.command, args);
    ASSERT_TRUE(answer) << c.command;
    EXPECT_FALSE(answer->ok) << c.command;
    EXPECT_EQ(answer->text, std::string("invalid args `path` for command `") + c.command +
                                "`: path contains a NUL byte");
    // If the path had been cut at the NUL, the report would have been written over this file.
    EXPECT_EQ(korvanel::testing::read_text(victim), "keep") << c.command;
  }
}

// The shell dispatches on the window's thread: an inline body must not run there, and bodies
// must still run and answer in the order the page sent them.
TEST_F(Dispatch, InlineCommandsRunOffTheCallersThreadInArrivalOrder) {
  const auto caller = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::thread::id> answered_on;
  std::vector<std::string> answers;
  // Twenty requests that add /p0 to /p19, followed by one that lists them.
  std::vector<PendingAnswer> pending(21);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const bool last = i + 1 == pending.size();
    const std::string args =
        last ? "{}" : R"({"kind": "path", "value": "/p)" + std::to_string(i) + R"("})";
    // Stands between the command and its PendingAnswer: it notes the thread and the text first and
    // only then passes the answer on. Once a wait returns, that request's notes are therefore
    // already in place.
    api::Responder responder([&, sink = pending[i].responder()](bool ok, std::string text) {
      {
        std::lock_guard lock(mutex);
        answered_on.push_back(std::this_thread::get_id());
        answers.push_back(text);
      }
      ok ? sink.resolve(Json::parse(text)) : sink.reject(text);
    });
    // Dispatched directly, because call() waits for each answer before the next request and would
    // bring about the order that is to be tested.
    CommandRequest request{last ? "get_exclusions" : "add_exclusion", json::parse(args), false,
                           responder, app};
    ASSERT_TRUE(dispatch_command(std::move(request)));
  }
  // The responders hold the mutex and both vectors by reference, so every request must have
  // answered before these are read and go out of scope.
  for (auto& p : pending) ASSERT_TRUE(p.wait().has_value());
  std::lock_guard lock(mutex);
  for (const auto id : answered_on) EXPECT_NE(id, caller);
  Json paths = Json::array();
  for (std::size_t i = 0; i + 1 < pending.size(); ++i) paths.push_back("/p" + std::to_string(i));
  // The last text noted is the list only if it was answered last, and its paths match only if the
  // additions ran in the order they were sent.
  EXPECT_EQ(Json::parse(answers.back())["paths"], paths);
}

TEST_F(Dispatch, StartAtLogInCommands) {
  EXPECT_EQ(call(app, "set_autostart", R"({"enabled": "yes"})")->text,
            "invalid args `enabled` for command `set_autostart`: invalid type: string \"yes\", "
            "expected a boolean");
  // Still off: the refused value above changed nothing.
  EXPECT_EQ(call(app, "get_autostart")->text, "false");
  EXPECT_TRUE(call(app, "set_autostart", R"({"enabled": true})")->ok);
  EXPECT_EQ(call(app, "get_autostart")->text, "true");
  EXPECT_TRUE(call(app, "set_autostart", R"({"enabled": false})")->ok);
  // Turning off what is not registered is the file system's not-found error.
  EXPECT_EQ(call(app, "set_autostart", R"({"enabled": false})")->text,
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace korvanel::api
