/*
 * Runs the quarantine commands by name with JSON arguments and checks the exact answer texts
 * against what is left on disk. Most tests go through the dispatcher with an app handle whose data
 * folder is in the test's own temporary folder, so the commands of one test share one store and
 * key file. The read-only test instead calls the command table directly, inside a private mount
 * namespace, and brings its findings back as text.
 */
#include <gtest/gtest.h>

#include "api/command_table.h"
#include "api/dispatch_helpers.h"
#include "records/exclusions.h"
#include "support/test_support.h"
#include "util/text.h"

namespace korvanel::api {
namespace {

namespace fs = std::filesystem;
using testing::call;

class QuarantineCommandsTest : public ::testing::Test {
 protected:
  // A missing answer is recorded as a failure and replaced by a default one, so the test can go
  // on. An answer that is not ok is no failure here: callers check `ok` themselves.
  testing::Answer run(const std::string& name, const Json& args = Json::object()) {
    auto answer = call(app_, name, args.dump());
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(testing::Answer{});
  }
  // The signature is made from the file's name, so "c.exe" is taken in as "Sig.c.exe". Gives the
  // new entry's id, or -1 after a recorded failure.
  std::int64_t quarantine(const std::string& name, const std::string& severity,
                          const std::string& hash = "") {
    testing::write_text(files_ / name, "bytes of " + name);
    const auto answer = run("quarantine_threat", {{"path", (files_ / name).string()},
                                                  {"signatureName", "Sig." + name},
                                                  {"severity", severity},
                                                  {"fileHash", hash}});
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.ok ? answer.json().get<std::int64_t>() : -1;
  }

  // Must stay first: `files_` and `app_` are initialised from it.
  testing::TempDir dir_;
  fs::path files_ = dir_ / "files";
  std::shared_ptr<AppHandle> app_ = std::make_shared<HeadlessAppHandle>(dir_ / "app-data");
};

TEST_F(QuarantineCommandsTest, QuarantineListRestoreAndDeleteThroughTheDispatcher) {
  const auto critical = quarantine("c.exe", "Critical");
  const auto high = quarantine("h.exe", "High");
  EXPECT_FALSE(fs::exists(files_ / "c.exe"));

  const auto list = run("list_quarantined");
  ASSERT_TRUE(list.ok) << list.text;
  const Json entries = list.json();
  ASSERT_EQ(entries.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : entries[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "original_path", "signature_name", "severity",
                                            "file_hash", "quarantined_at", "encrypted_path",
                                            "original_size", "status"}));
  EXPECT_EQ(entries[0]["file_hash"].get<std::string>().size(), 64u);  // computed when none came

  // Leaving out `force` and sending false give the same refusal; an explicit true brings the
  // Critical file back. A null target means the original path, as the read of c.exe shows.
  const auto refused = run("restore_quarantined", {{"id", critical}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "refusing to restore Critical threat without explicit force");
  EXPECT_EQ(run("restore_quarantined", {{"id", critical}, {"force", false}}).text, refused.text);
  const auto restored =
      run("restore_quarantined", {{"id", critical}, {"target", nullptr}, {"force", true}});
  EXPECT_TRUE(restored.ok) << restored.text;
  EXPECT_EQ(restored.text, "null");
  EXPECT_EQ(testing::read_text(files_ / "c.exe"), "bytes of c.exe");

  EXPECT_EQ(run("delete_quarantined", {{"id", high}}).text, "null");
  EXPECT_EQ(run("delete_quarantined", {{"id", high}}).text, "null");  // already deleted
  // Restored and deleted entries both drop out of the list: c.exe went the first way, h.exe the
  // second.
  EXPECT_EQ(run("list_quarantined").text, "[]");

  // A blob that cannot be removed (a folder took its name) keeps its entry, and the answer says
  // which and why.
  quarantine("c", "High");
  quarantine("d", "High");
  const auto kept = run("list_quarantined").json()[0];
  const fs::path blob =
      dir_ / "app-data" / "quarantine_store" / kept["encrypted_path"].get<std::string>();
  fs::remove(blob);
  // Unlinking a folder fails with EISDIR (21), and the child inside keeps a call that removes
  // empty folders from succeeding either.
  fs::create_directories(blob / "inside");
  const auto partly = run("empty_quarantine");
  EXPECT_FALSE(partly.ok);
  EXPECT_EQ(partly.text,
            "1 entry could not be emptied, 1 deleted: " + kept["original_path"].get<std::string>() +
                " (remove blob " + kept["encrypted_path"].get<std::string>() +
                ": Is a directory (os error 21))");
  const auto left = run("list_quarantined").json();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], kept["id"]);
}

TEST_F(QuarantineCommandsTest, EmptyQuarantineCountsWhatItDeleted) {
  EXPECT_EQ(run("empty_quarantine").text, "0");
  quarantine("a", "High");
  quarantine("b", "Low");
  const auto list = run("list_quarantined").json();
  // A blob that is already gone still counts as deleted: two entries with one blob left give 2.
  fs::remove(dir_ / "app-data" / "quarantine_store" / list[0]["encrypted_path"].get<std::string>());
  EXPECT_EQ(run("empty_quarantine").text, "2");
  EXPECT_EQ(run("list_quarantined").text, "[]");
}

TEST_F(QuarantineCommandsTest, ANameThatIsNotUtf8IsFoundThroughTheBytesTheScanCarried) {
  // The two names differ only in the order of two bytes that are not valid UTF-8, so the shown
  // text alone cannot tell which file is meant.
  const fs::path evil = files_ / "evil\xff\xfe.com";
  const fs::path other = files_ / "evil\xfe\xff.com";  // the same lossy text
  testing::write_text(evil, "evil");
  testing::write_text(other, "other");
  const std::string shown = text::lossy_utf8(evil.native());
  ASSERT_EQ(shown, text::lossy_utf8(other.native()));
  // The cast keeps high bytes positive where char is signed: 0xff becomes 255, not -1.
  const auto bytes_of = [](const std::string& raw) {
    Json bytes = Json::array();
    for (const char c : raw) bytes.push_back(static_cast<unsigned char>(c));
    return bytes;
  };
  const Json request = {
      {"path", shown}, {"signatureName", "S"}, {"severity", "High"}, {"fileHash", ""}};

  // Without `pathBytes` the shown text itself is taken as the path, and no file has that name.
  EXPECT_EQ(run("quarantine_threat", request).text,
            "read source " + shown + ": No such file or directory (os error 2)");
  // The bytes must give the same lossy text as `path`; otherwise a request could show one file and
  // move another.
  Json wrong = request;
  wrong["pathBytes"] = bytes_of((files_ / "elsewhere.com").native());
  EXPECT_EQ(run("quarantine_threat", wrong).text,
            "invalid args `pathBytes` for command `quarantine_threat`: the bytes are not the "
            "path that `path` shows");
  Json with_bytes = request;
  with_bytes["pathBytes"] = bytes_of(evil.native());
  const auto taken = run("quarantine_threat", with_bytes);
  ASSERT_TRUE(taken.ok) << taken.text;
  EXPECT_FALSE(fs::exists(evil));
  EXPECT_EQ(testing::read_text(other), "other");  // never the other file of the same text
  // 47 is a slash, but 300 does not fit in a byte; the array is refused rather than wrapped round
  // to 44.
  Json not_bytes = request;
  not_bytes["pathBytes"] = Json::array({47, 300});
  EXPECT_FALSE(run("quarantine_threat", not_bytes).ok);
}

TEST_F(QuarantineCommandsTest, FailuresAnswerWithTheirTexts) {
  EXPECT_EQ(run("restore_quarantined", {{"id", 5}, {"target", "//unc/x"}}).text,
            "quarantine entry 5 not found");
  // An empty `fileHash` is accepted in other tests, but leaving the key out is an error.
  const auto missing =
      run("quarantine_threat", {{"path", "/nope"}, {"signatureName", "s"}, {"severity", "High"}});
  EXPECT_EQ(missing.text,
            "invalid args `fileHash` for command `quarantine_threat`: command quarantine_threat "
            "missing required key fileHash");
  // Written after the app handle has already served commands: the next one goes by the key file as
  // it is on disk now.
  testing::write_text(dir_ / "app-data" / ".qkey", "bad");
  EXPECT_EQ(run("list_quarantined").text,
            "decode .qkey: .qkey has wrong length (3 bytes); expected 32");
  auto lost = std::make_shared<testing::NoAppDataHandle>();
  EXPECT_EQ(call(lost, "list_quarantined")->text, "app_data_dir: unknown path");
}

// Runs a quarantine command on the calling thread, without the dispatcher, as a child process
// (where no other thread runs) needs it; its answer's text, or the error's.
std::string run_here(const std::shared_ptr<AppHandle>& app, std::string_view name,
                     const Json& args) {
  // The command's return value is the answer, so the request carries a responder that does
  // nothing.
  const CommandRequest request{std::string(name), json::parse(args.dump()), false,
                               Responder([](bool, const std::string&) {}), app};
  const Args read(name, request);
  for (const Command& command : quarantine_commands()) {
    if (command.name != name) continue;
    try {
      return command.run({*app, app, read}).dump();
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
  return "no such command";
}

TEST_F(QuarantineCommandsTest, AReadOnlyFolderWithoutAStoreListsNothingAndRefusesToQuarantine) {
  // The body reports by text, because an expectation that fails in a child process is lost to this
  // one. Empty text means all went well; no value means the namespace could not be had.
  const auto answer = testing::in_private_mount_namespace([&]() -> std::string {
    const fs::path data = dir_ / "app-data";
    if (auto failed = testing::mount_small_disk(data, 1u << 20); !failed.empty()) return failed;
    testing::write_text(files_ / "a", "a");
    // Remounted before any command has run, so there is no store to open and none can be made.
    // `files_` lies outside this mount, so a read-only disk is not what keeps the source file in
    // place.
    if (auto failed = testing::remount_read_only(data); !failed.empty()) return failed;
    std::string failures;
    const std::string listed = run_here(app_, "list_quarantined", Json::object());
    if (listed != "[]") failures += "list: " + listed + "; ";
    const std::string refused = run_here(app_, "quarantine_threat",
                                         {{"path", (files_ / "a").string()},
                                          {"signatureName", "S"},
                                          {"severity", "High"},
                                          {"fileHash", ""}});
    if (!refused.starts_with("error: ")) failures += "quarantined: " + refused + "; ";
    if (!fs::exists(files_ / "a")) failures += "the file is gone; ";
    return failures;
  });
  if (!answer) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_EQ(*answer, "");
}

// A policy's move ("automatic") never takes a file the user excluded, by path, extension or
// digest, nor any while the exclusions cannot be read; the user's own move still does.
TEST_F(QuarantineCommandsTest, AnAutomaticMoveLeavesExcludedFilesWhereTheyAre) {
  // Clears the shared cache however the test ends, so later tests do not see these exclusions.
  struct Restore {
    ~Restore() { EXCLUSIONS_CACHE.forget(); }
  } restore;
  // Not the real digest of the file written below: the refusal of by-digest.exe rests on the hash
  // in the request.
  const std::string digest(64, 'd');
  EXCLUSIONS_CACHE.replace({{(files_ / "by-path.exe").string()}, {digest}, {".skipme"}});
  const auto automatic = [&](const std::string& name, const std::string& hash) {
    testing::write_text(files_ / name, "bytes of " + name);
    return run("quarantine_threat", {{"path", (files_ / name).string()},
                                     {"signatureName", "Sig"},
                                     {"severity", "High"},
                                     {"fileHash", hash},
                                     {"automatic", true}});
  };
  // One file for each kind of exclusion. The rule ".skipme" also catches tool.SKIPME, so case does
  // not matter in extensions.
  for (const auto& [name, hash] : std::vector<std::pair<std::string, std::string>>{
           {"by-path.exe", ""}, {"tool.SKIPME", ""}, {"by-digest.exe", digest}}) {
    const auto refused = automatic(name, hash);
    EXPECT_FALSE(refused.ok) << name;
    EXPECT_EQ(refused.text, (files_ / name).string() + " is excluded");
    EXPECT_TRUE(fs::exists(files_ / name)) << name;
  }
  EXPECT_TRUE(automatic("other.exe", "").ok);
  EXPECT_FALSE(fs::exists(files_ / "other.exe"));
  // The user's own choice is theirs.
  EXPECT_GE(quarantine("by-path.exe", "High"), 0);

  // Exclusions that cannot be read are not "none".
  EXCLUSIONS_CACHE.forget();
  // The first JSON value ends at column 2 and a second begins at column 4, where the parser
  // complains. With the cache forgotten, the next automatic move has to read this file.
  testing::write_text(dir_ / "app-data/exclusions.json", "{} {}");
  const auto unknown = automatic("unknown.exe", "");
  EXPECT_EQ(unknown.text,
            "the exclusions could not be read: trailing characters at line 1 column 4");
  EXPECT_TRUE(fs::exists(files_ / "unknown.exe"));
}

}  // namespace
}  // namespace korvanel::api
