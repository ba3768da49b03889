/*
 * Covers the commands behind URL protection, from sampling the blocklist and storing block reports
 * to changing the hosts file. A process with rights writes the file itself from the blocklist; one
 * without them calls an elevation function, whose real form starts a helper through pkexec. Tests
 * of the first kind work on a hosts file in a temporary folder, and tests of the second put a
 * shell script in pkexec's place and check which error text comes out. Several of those need root
 * or a helper that root alone can change, and skip themselves otherwise. The last tests go through
 * the command dispatcher and share the process-wide API token.
 */
#include "api/url_protection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "api/local_server.h"
#include "dispatch_helpers.h"
#include "paths.h"
#include "platform/file_lock.h"
#include "platform/system_admin.h"
#include "support/test_support.h"
#include "util/text.h"

namespace korvanel::api::url_protection {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Builds a list straight from names, with no file or download involved. Order does not matter to
// callers, since samples come out sorted.
network::Blocklist make_list(std::vector<std::string_view> hosts) {
  return network::Blocklist::from_texts(hosts);
}

TEST(BlocklistSample, ClampsTheLimitAndFiltersByLowerCaseQuery) {
  std::vector<std::string> names;
  // host0000 to host1199 plus one more name make 1201 entries, enough to go past the 1000 cap
  // tested below.
  for (int i = 0; i < 1200; ++i) names.push_back(fmt::format("host{:04}.test", i));
  names.push_back("evil.example");
  // The views point into the strings of `names`, so they are taken after its last push_back, which
  // might have moved them.
  const std::vector<std::string_view> views(names.begin(), names.end());
  const network::Blocklist list = make_list(views);

  struct Case {
    std::uint32_t limit;
    std::optional<std::string> query;
    std::size_t count;
    const char* first;
  };
  // A limit of 0 is raised to 1 and 5000 is cut to 1000. `HOST11` is lowered and matches host1100
  // to host1199, of which the limit keeps 10. An empty query filters nothing, while a leading
  // space is kept as part of the query and so matches nothing.
  const Case cases[] = {
      {0, std::nullopt, 1, "evil.example"},
      {5000, std::nullopt, 1000, "evil.example"},
      {3, std::string(""), 3, "evil.example"},
      {10, std::string("HOST11"), 10, "host1100.test"},
      {10, std::string("host11"), 10, "host1100.test"},
      {10, std::string(" host"), 0, nullptr},
      {10, std::string("nowhere"), 0, nullptr},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> got = sample(list, c.limit, c.query);
    EXPECT_EQ(got.size(), c.count) << c.limit << " " << c.query.value_or("(none)");
    // The size check before this does not stop the loop, so the emptiness test guards front().
    if (c.first && !got.empty()) {
      EXPECT_EQ(got.front(), c.first);
    }
  }
  // The raised limit of 1 is an upper bound; an empty list still gives nothing.
  EXPECT_TRUE(sample(network::Blocklist(), 0, std::nullopt).empty());
}

TEST(BlocklistSample, ListsOnlyTheNamesAHostsFileCanBlock) {
  // Addresses sort first: a sample that kept them would show hardly a name.
  const network::Blocklist list =
      make_list({"1.2.3.4", "10.0.0.1", "evil.example", "192.168.7.7", "bad.test", "x1.test"});
  EXPECT_EQ(sample(list, 10, std::nullopt),
            (std::vector<std::string>{"bad.test", "evil.example", "x1.test"}));
  // Three addresses contain a 1 as well, but a query does not bring them back.
  EXPECT_EQ(sample(list, 10, std::string("1")), (std::vector<std::string>{"x1.test"}));
  EXPECT_EQ(sample(list, 1, std::nullopt), (std::vector<std::string>{"bad.test"}));
}

TEST(BlocklistStatus, SaysHowManyEntriesAHostsFileCanAndCannotBlock) {
  const network::Blocklist list = make_list({"1.2.3.4", "10.0.0.1", "evil.example", "bad.test"});
  network::hosts::UrlProtectionStatus status;
  // Set by hand, as no hosts file is involved: `blocked_domains` comes from the status, whereas
  // the two list counts are worked out from `list`.
  status.blocked_domains = 2;
  EXPECT_EQ(json::dump_compact(status_json(status, list)),
            R"({"enabled":false,"blocked_domains":2,"last_updated":0,"requires_admin":false,)"
            R"("list_names":2,"list_addresses":2})");
}

TEST(BlockReport, OneReportStoresABoundedUrlAndSaysWhenItWasCut) {
  const local_server::BlockReport plain = block_report("http://a.example/x", "");
  // An empty source is replaced by the default `browser-extension`.
  EXPECT_EQ(plain.message, "http://a.example/x (source: browser-extension)");
  EXPECT_EQ(plain.metadata.dump(),
            R"({"url":"http://a.example/x","source":"browser-extension","reason":"urlhaus"})");

  // 100 KB reports used to be stored whole, alert after alert.
  const std::string huge = "http://evil.example/" + std::string(100 * 1024, 'a');
  const local_server::BlockReport cut = block_report(huge, std::string(1000, 's'));
  const std::string kept = huge.substr(0, REPORTED_URL_MAX);
  EXPECT_EQ(cut.metadata["url"], kept);
  // The original length is kept beside the cut URL: 20 bytes of prefix and 102400 of filler make
  // 102420. The plain report above has no such key, so its presence marks a cut.
  EXPECT_EQ(cut.metadata["url_bytes"], huge.size());
  EXPECT_EQ(cut.metadata["source"], std::string(REPORTED_SOURCE_MAX, 's'));
  EXPECT_EQ(cut.message, fmt::format("{}… (source: {}; URL cut to 2048 of {} bytes)", kept,
                                     std::string(REPORTED_SOURCE_MAX, 's'), huge.size()));
  // The URL is stored twice, in the message and in the metadata, which takes 2 × 2048 = 4096
  // bytes. The bound leaves about 400 for both copies of the source and the fixed text.
  EXPECT_LT(cut.message.size() + cut.metadata.dump().size(), 4500u);

  // The cut never splits a character.
  const std::string wide = "http://e.example/" + std::string(3000, 'x').replace(2030, 2, "\xc3\xa9");
  const std::string stored = block_report(wide, "").metadata["url"];
  // The prefix is 17 bytes, so the two-byte character sits at offsets 2047 and 2048. A plain cut
  // at 2048 would keep its first half; the cut steps back to 2047 instead.
  EXPECT_EQ(stored.size(), REPORTED_URL_MAX - 1);
  EXPECT_TRUE(text::is_valid_utf8(stored));
}

// Runs enable, disable and status on a hosts file inside a temporary folder, with the writers'
// lock beside it, so /etc/hosts is not touched.
class UrlProtectionTest : public ::testing::Test {
 protected:
  // `admin` sets the answer of the rights probe. That lets a test act as an unprivileged process
  // without changing its user.
  network::hosts::HostsFile hosts(bool admin = true) const {
    return network::hosts::HostsFile(path, {dir / "writers.lock"}, [admin] { return admin; });
  }

  TempDir dir;
  // Members are initialised in the order they are declared, so `dir` has to stay above this one.
  std::filesystem::path path = dir / "hosts";
  network::Blocklist list = make_list({"a.test", "b.test", "c.test"});
  // Returns a reference to the `list` member, so a test that assigns a new list changes what later
  // calls see.
  ListSource source = [this]() -> const network::Blocklist& { return list; };
};

TEST_F(UrlProtectionTest, EnableTwiceAnswersTheSameStatusAndFile) {
  write_text(path, "127.0.0.1 localhost\n");
  const Json first = enable(hosts(), source).to_json();
  const std::string written = read_text(path);
  EXPECT_EQ(first["enabled"], true);
  EXPECT_EQ(first["blocked_domains"], 3);
  EXPECT_EQ(first["requires_admin"], false);
  // A second enable has to replace the block rather than add another one; the unchanged file below
  // proves it.
  EXPECT_EQ(enable(hosts(), source).to_json()["blocked_domains"], first["blocked_domains"]);
  EXPECT_EQ(read_text(path), written);

  // The status counts the block as written, also once the list has changed.
  list = make_list({"a.test"});
  // The list now has 1 name, but the file still holds the 3 that were written. While protection is
  // on, the file is what counts.
  EXPECT_EQ(status(hosts(), source).to_json()["blocked_domains"], 3);
  disable(hosts());
  // Disabling restores the earlier text exactly and leaves no stray blank line or marker behind.
  EXPECT_EQ(read_text(path), "127.0.0.1 localhost\n");
  EXPECT_EQ(status(hosts(), source).to_json()["enabled"], false);
  EXPECT_EQ(status(hosts(), source).to_json()["blocked_domains"], 1) << "the list's size";
}

TEST_F(UrlProtectionTest, WithoutRightsTheHelperWritesAndTheListIsNotLoaded) {
  write_text(path, "A\n");
  // Fails the test if it is called. It still has to return a reference, so it gives out a static
  // empty list that outlives the call.
  const ListSource untouchable = []() -> const network::Blocklist& {
    ADD_FAILURE() << "the list was loaded";
    static const network::Blocklist none;
    return none;
  };
  std::vector<std::string> actions;
  // Stands in for the helper: it writes the block into the test's file.
  const Elevate helper = [&](std::string_view action) {
    actions.emplace_back(action);
    if (action == "enable") {
      // Writes two names where the fixture's list has three, so the 2 expected below must have
      // been read back from the file.
      hosts(true).enable(std::vector<std::string_view>{"a.test", "b.test"});
    } else {
      hosts(true).disable();
    }
  };
  const Json enabled = enable(hosts(false), untouchable, helper).to_json();
  EXPECT_EQ(enabled["enabled"], true);
  EXPECT_EQ(enabled["blocked_domains"], 2);
  // The block is in place, yet this process still lacks rights, so the next change will need the
  // helper again.
  EXPECT_EQ(enabled["requires_admin"], true);
  disable(hosts(false), helper);
  EXPECT_EQ(actions, (std::vector<std::string>{"enable", "disable"}));
  EXPECT_EQ(read_text(path), "A\n");

  const Elevate refused = [](std::string_view) {
    // An error from the elevation step must reach the caller, and no fallback may write the file.
    throw Error("authentication was cancelled — /etc/hosts is unchanged");
  };
  EXPECT_THROW((void)enable(hosts(false), untouchable, refused), Error);
  EXPECT_EQ(read_text(path), "A\n");
}

// A pkexec of the test's own, run by its path: it notes its arguments beside itself and answers
// as the real one would.
class FakePkexecTest : public ::testing::Test {
 protected:
  // Writes a script that stores its arguments, one per line, in `pkexec.args` beside itself; the
  // file's existence is how tests tell that pkexec ran. The error line is placed in single quotes,
  // so it must not contain one.
  void pkexec_answers(int status, std::string_view error_line) const {
    write_text(dir / "bin/pkexec",
               fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n{}exit {}\n",
                           error_line.empty() ? "" : fmt::format("echo '{}' >&2\n", error_line),
                           status));
    // Owner rights alone make the script executable and keep it closed to group and others, which
    // the check on pkexec itself demands.
    std::filesystem::permissions(dir / "bin/pkexec", std::filesystem::perms::owner_all);
  }
  // A pkexec that runs `body` (shell lines) instead.
  void pkexec_runs(std::string_view body) const {
    write_text(dir / "bin/pkexec", fmt::format("#!/bin/sh\n{}\n", body));
    std::filesystem::permissions(dir / "bin/pkexec", std::filesystem::perms::owner_all);
  }
  std::filesystem::path pkexec() const { return dir / "bin/pkexec"; }
  // The error text of a run, empty when it succeeded.
  std::string failure(const std::filesystem::path& helper = {},
                      std::chrono::milliseconds limit = HELPER_TIME_LIMIT) const {
    try {
      // An empty `helper` selects the build's own helper. Errors of other types are not caught
      // here and so fail the test instead of passing as a reason.
      run_hosts_helper("enable", pkexec(), helper, limit);
    } catch (const Error& e) {
      return e.what();
    }
    return {};
  }

  TempDir dir;
};

TEST_F(FakePkexecTest, TheHelperRunsThroughPkexecAndItsAnswerBecomesTheReason) {
  ASSERT_TRUE(std::filesystem::exists(hosts_helper_path())) << hosts_helper_path();
  // A helper that others could change is refused before pkexec starts, so none of the answers
  // below could be observed.
  if (const auto problem = platform::root_only_problem(hosts_helper_path())) {
    GTEST_SKIP() << "the build's helper is not root's alone, so it is never run: " << *problem;
  }
  pkexec_answers(0, "");
  EXPECT_NO_THROW(run_hosts_helper("enable", pkexec()));
  EXPECT_EQ(read_text(dir / "bin/pkexec.args"), hosts_helper_path().string() + "\nenable\n")
      << "the helper by its full path, then the action and nothing else";
  EXPECT_NO_THROW(run_hosts_helper("disable", pkexec()));
  EXPECT_EQ(read_text(dir / "bin/pkexec.args"), hosts_helper_path().string() + "\ndisable\n");

  // 126 is pkexec's status for a dismissed prompt and 127 for a refused authorisation, whose text
  // is quoted in brackets. For other statuses the helper's own message is used without its program
  // name, or the bare status when it printed nothing.
  const std::tuple<int, const char*, const char*> cases[] = {
      {126, "", "authentication was cancelled — /etc/hosts is unchanged"},
      {127, "Error executing command as another user: Not authorized",
       "not authorised to change /etc/hosts (Error executing command as another user: Not "
       "authorized)"},
      {1,
       "korvanel-hosts-helper: unmatched end marker at line 1 of /etc/hosts — refusing to change "
       "it",
       "unmatched end marker at line 1 of /etc/hosts — refusing to change it"},
      {3, "", "the hosts helper failed (exit status 3)"},
  };
  for (const auto& [status, error_line, reason] : cases) {
    pkexec_answers(status, error_line);
    try {
      run_hosts_helper("enable", pkexec());
      ADD_FAILURE() << "accepted exit status " << status;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), reason);
    }
  }
}

// A prompt left unanswered and a helper that runs too long are told apart by the helper's first
// line, which it prints only once pkexec let it run.
TEST_F(FakePkexecTest, TellsAnUnansweredPromptFromASlowOrFailingHelper) {
  if (const auto problem = platform::root_only_problem(hosts_helper_path())) {
    GTEST_SKIP() << "the build's helper is not root's alone, so it is never run: " << *problem;
  }
  // Printing this line is how a script plays a helper that has got past the prompt.
  const std::string started = fmt::format("echo '{}'", HELPER_STARTED_LINE);
  struct Case {
    std::string body;
    const char* failure;
  };
  // Status 126 has two meanings: before the started line it is pkexec's cancelled prompt, after it
  // the helper's own exit status. The two sleeps differ in the same way. `exec` turns the shell
  // itself into sleep, so no second process keeps the output pipes open once the first is ended.
  const Case cases[] = {
      {"exec sleep 30", "no answer at the authentication prompt within 1 second — /etc/hosts is "
                        "unchanged"},
      {started + "\nexec sleep 30", "the hosts helper did not finish within 1 second after you "
                                    "authenticated"},
      {started + "\nexit 126", "the hosts helper failed (exit status 126)"},
      {started + "\nexit 0", ""},
      {"exit 126", "authentication was cancelled — /etc/hosts is unchanged"},
  };
  for (const Case& c : cases) {
    pkexec_runs(c.body);
    // One second keeps the two sleeping cases short, and it is also the figure quoted in their
    // messages.
    EXPECT_EQ(failure({}, std::chrono::seconds(1)), c.failure) << c.body;
  }
}

// The build's own helper, run as root through a pkexec that gives it a private /etc and /run, and
// held up on the writers' lock: its own first line must tell the window that the prompt is over,
// so the long wait is put down to the helper and not to an unanswered prompt.
TEST_F(FakePkexecTest, TheRealHelpersFirstLineTellsASlowHelperFromAnUnansweredPrompt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helper past its own check";
  if (const auto problem = platform::root_only_problem(hosts_helper_path())) {
    GTEST_SKIP() << "the build's helper is not root's alone, so it is never run: " << *problem;
  }
  write_text(dir / "etc/hosts", "127.0.0.1 localhost\n");
  std::error_code ec;
  // The private /etc will hide the real one, and with it the cache the dynamic loader uses to find
  // the helper's libraries. The error code keeps a failed copy from ending the test.
  std::filesystem::copy_file("/etc/ld.so.cache", dir / "etc/ld.so.cache", ec);
  std::filesystem::create_directories(dir / "run");
  const std::filesystem::path unshared = dir / "unshared";
  // Inside a mount namespace of its own, the script lays the test's etc and run folders over the
  // real ones, then creates `unshared` and becomes the helper with the arguments pkexec was given.
  // Private propagation keeps the mounts from reaching the host. The && chain means the helper
  // does not start unless both mounts worked.
  pkexec_runs(
      fmt::format("exec unshare -m --propagation private sh -c 'mount --bind \"$0/etc\" /etc && "
                  "mount --bind \"$0/run\" /run && : > \"$0/unshared\" && exec \"$@\"' '{}' \"$@\"",
                  dir.path().string()));
  // Takes the lock under the name the helper will look for once this folder is its /run. It is
  // held until the test ends, so the helper starts, prints its line and then waits past the one
  // second limit.
  const platform::FileLock writer = platform::FileLock::private_file(
      dir / "run" / platform::hosts_lock_path().filename(), std::chrono::milliseconds(0));
  const std::string text = failure({}, std::chrono::seconds(1));
  // Without the marker the mounts were not made, as in a container that forbids them, and the
  // error text says nothing about the helper.
  if (!std::filesystem::exists(unshared)) {
    GTEST_SKIP() << "no private mount namespace here: " << text;
  }
  EXPECT_EQ(text, "the hosts helper did not finish within 1 second after you authenticated");
  // The helper did not get the lock, so it must not have written.
  EXPECT_EQ(read_text(dir / "etc/hosts"), "127.0.0.1 localhost\n");
}

// pkexec gives the helper root's rights: one that anyone but root could change is never run.
TEST_F(FakePkexecTest, RunsOnlyAHelperRootAloneCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of root and of another user";
  pkexec_answers(0, "");
  // Two folders deep, so a case can loosen the helper's parent folder without touching the test's
  // root.
  const std::filesystem::path helper = dir / "libexec/korvanel/korvanel-hosts-helper";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* problem;
  };
  // The four ways cover the file's mode, its owner, the folder around it and a symbolic link.
  // lchown changes the link itself: its target still belongs to root, so the link's owner has to
  // be checked as well.
  const Case cases[] = {
      {"writable by its group", [&] { std::filesystem::permissions(helper, std::filesystem::perms(0775)); },
       "others can write to "},
      {"owned by another user", [&] { ASSERT_EQ(::chown(helper.c_str(), 65534, 65534), 0); },
       "belongs to uid 65534, not to root"},
      {"in a folder others can write", [&] {
         std::filesystem::permissions(helper.parent_path(), std::filesystem::perms(0777));
       }, "others can write to "},
      {"a link another user made", [&] {
         std::filesystem::rename(helper, helper.string() + ".real");
         std::filesystem::create_symlink(helper.string() + ".real", helper);
         ASSERT_EQ(::lchown(helper.c_str(), 65534, 65534), 0);
       }, "belongs to uid 65534, not to root"},
  };
  for (const Case& c : cases) {
    // Rebuilt for every case, so damage done by one does not carry over to the next.
    std::filesystem::remove_all(dir / "libexec");
    std::filesystem::create_directories(helper.parent_path());
    std::filesystem::copy_file(hosts_helper_path(), helper);
    // The modes are set outright, because the ones given at creation depend on the umask.
    std::filesystem::permissions(helper, std::filesystem::perms(0755));
    std::filesystem::permissions(helper.parent_path(), std::filesystem::perms(0755));
    std::filesystem::permissions(helper.parent_path().parent_path(), std::filesystem::perms(0755));
    // The same copy is accepted before it is spoilt, so the refusal below is due to `spoil` and
    // nothing else.
    EXPECT_EQ(failure(helper), "") << "the unspoilt copy";
    // The accepted run has just left this file. With it gone, finding it later would mean pkexec
    // ran a second time.
    std::filesystem::remove(dir / "bin/pkexec.args");
    c.spoil();
    const std::string text = failure(helper);
    EXPECT_TRUE(text.starts_with("the hosts helper is not safe to run as root: ")) << c.name << ": "
                                                                                  << text;
    EXPECT_NE(text.find(c.problem), std::string::npos) << c.name << ": " << text;
    EXPECT_FALSE(std::filesystem::exists(dir / "bin/pkexec.args")) << c.name << ": pkexec ran";
  }
}

// pkexec sees the password typed at its prompt and starts what runs as root: one that anyone but
// root could change, or that sits in a folder others can write to, is never run.
TEST_F(FakePkexecTest, APkexecOthersCouldChangeIsNotRun) {
  // With such a helper the run would be refused on the helper's account and would say nothing
  // about pkexec.
  if (const auto problem = platform::root_only_problem(hosts_helper_path())) {
    GTEST_SKIP() << "the build's helper is not root's alone, so it is never run: " << *problem;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "a pkexec of root's own needs root";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string problem;
  };
  // The script keeps its strict mode in the first two cases. The open folder alone is enough for a
  // refusal, since whoever can write there could replace the file.
  const Case cases[] = {
      {"its folder is open to all",
       [&] { std::filesystem::permissions(dir / "bin", std::filesystem::perms(0777)); },
       "others can write to " + (dir / "bin").string() + " (mode 0777)"},
      {"its folder is open to its group",
       [&] { std::filesystem::permissions(dir / "bin", std::filesystem::perms(0775)); },
       "others can write to " + (dir / "bin").string() + " (mode 0775)"},
      {"it is another user's", [&] { ASSERT_EQ(::chown(pkexec().c_str(), 65534, 65534), 0); },
       pkexec().string() + " belongs to uid 65534, not to root"},
  };
  for (const Case& c : cases) {
    // Removes the loosened folder together with any old argument file, so the last check of this
    // round starts from nothing.
    std::filesystem::remove_all(dir / "bin");
    pkexec_answers(0, "");
    c.spoil();
    const std::string text = failure();
    EXPECT_TRUE(text.starts_with("pkexec is not safe to run: ")) << c.name << ": " << text;
    EXPECT_NE(text.find(c.problem), std::string::npos) << c.name << ": " << text;
    EXPECT_FALSE(std::filesystem::exists(dir / "bin/pkexec.args")) << c.name << ": pkexec ran";
  }
}

TEST_F(FakePkexecTest, WithoutPkexecTheReasonSaysWhatToInstall) {
  // The folder exists but is empty, so the missing program is the one thing wrong.
  std::filesystem::create_directories(dir / "bin");
  try {
    run_hosts_helper("enable", pkexec());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("pkexec was not found")) << e.what();
  }
}

TEST(StatusAnswer, TheLocalApiStateComesLast) {
  network::hosts::UrlProtectionStatus status;
  status.enabled = true;
  status.blocked_domains = 3;
  const network::Blocklist list = make_list({"1.2.3.4", "evil.example"});
  // The last argument describes the local API: whether it listens, its address, and the problem if
  // there is one.
  const Json down = status_answer(
      status, list,
      {false, "http://127.0.0.1:21420",
       "failed to bind 127.0.0.1:21420: Address already in use (os error 98)"});
  // Dumped as text to pin the order of the keys, with `local_api` at the end. One piece uses the
  // delimiter `j`, since its `)"` would close a plain raw string too early.
  EXPECT_EQ(
      down.dump(),
      R"({"enabled":true,"blocked_domains":3,"last_updated":0,"requires_admin":false,)"
      R"("list_names":1,"list_addresses":1,"local_api":{"listening":false,"url":"http://127.0.0.1:21420",)"
      R"j("problem":"failed to bind 127.0.0.1:21420: Address already in use (os error 98)",)j"
      R"("previous_copy_closing":false}})");
  // With no problem the key stays and holds null, so a reader need not test whether it is there.
  EXPECT_EQ(
      status_answer(status, list, {true, "http://127.0.0.1:21420", std::nullopt})["local_api"].dump(),
      R"({"listening":true,"url":"http://127.0.0.1:21420","problem":null,"previous_copy_closing":false})");
}

TEST(PairingCommands, AnswerTheAddressAndTheMissingToken) {
  const auto app = std::make_shared<HeadlessAppHandle>(TempDir().path());
  const auto url = testing::call(app, "get_extension_api_url");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->ok);
  EXPECT_EQ(url->json(), "http://127.0.0.1:21420");
  // The process's token is set once and for good: only the first run in a process sees it unset.
  if (!api::local_server::local_api_token()) {
    const auto token = testing::call(app, "get_extension_pairing_token");
    ASSERT_TRUE(token);
    EXPECT_FALSE(token->ok);
    EXPECT_EQ(token->text, "local server not initialised");
    // Set here so the comparison below has a token, whichever test of the process comes first.
    api::local_server::set_local_api_token("ABCDEFGHIJ0123456789");
  }
  // Compared with the stored value and not with the literal above, because another test in the
  // same process may have set the token earlier.
  EXPECT_EQ(testing::call(app, "get_extension_pairing_token")->json(),
            *api::local_server::local_api_token());
}

TEST(UrlCommands, ReadTheirArguments) {
  const auto app = std::make_shared<HeadlessAppHandle>(TempDir().path());
  EXPECT_EQ(testing::call(app, "check_url", R"({"url":"http://10.0.0.1/"})")->json(), false);
  // `query` may be null, so the complaint has to be about the absent `limit`.
  const auto missing = testing::call(app, "list_blocklist_sample", R"({"query":null})");
  EXPECT_FALSE(missing->ok);
  EXPECT_TRUE(missing->text.starts_with("invalid args `limit` for command `list_blocklist_sample`"))
      << missing->text;
  // Leaving `query` out altogether is accepted just as null is.
  EXPECT_TRUE(testing::call(app, "list_blocklist_sample", R"({"limit":5})")->ok);
}

}  // namespace
}  // namespace korvanel::api::url_protection
