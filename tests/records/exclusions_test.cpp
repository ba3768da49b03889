/*
 * Checks the lists of paths, hashes and extensions that exempt files, first as an ExclusionSet in
 * memory and then through the commands that keep them in exclusions.json. A command reads the
 * file, changes the lists, writes them back and brings EXCLUSIONS_CACHE, the copy that is_excluded
 * asks, into line. The tests therefore often compare both the file and the cache. That cache is
 * shared by the whole process, so the fixture empties it before each test. The later tests make
 * single system calls fail or fill the disk, and expect the stored lists to survive.
 */
#include "records/exclusions.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/injected_faults.h"
#include "support/test_support.h"
#include "util/error.h"
#include "util/os_error.h"

namespace korvanel {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A hash of nullopt stands for a file whose hash is not given, so only its path and extension can
// match.
struct MatchCase {
  const char* path;
  std::optional<std::string_view> hash;
  bool excluded;
};

TEST(ExclusionSetTest, MatchesWholePathsExtensionsAndHashes) {
  ExclusionSet set;
  // The lists go in as paths, hashes, extensions, already in lower case where case does not count.
  // The set lowers what it is asked about: "ABCDEF" meets "abcdef" and setup.EXE meets ".exe".
  set.replace({{"/home/a/Downloads", "/tmp/x.bin"}, {"abcdef"}, {".exe", "."}});
  const MatchCase cases[] = {
      {"/home/a/Downloads", std::nullopt, true},
      {"/home/a/Downloads/x.dat", std::nullopt, false},  // a folder does not cover its content
      {"/home/a/downloads", std::nullopt, false},        // names are case-sensitive here
      {"/tmp/x.bin", std::nullopt, true},
      {"/tmp/setup.EXE", std::nullopt, true},
      {"/tmp/archive.exe.txt", std::nullopt, false},
      {"/tmp/dir.exe/file", std::nullopt, false},
      {"/tmp/name.", std::nullopt, true},  // the empty extension matches only the lone dot
      {"/tmp/.exe", std::nullopt, false},  // a leading dot is not an extension
      {"/tmp/file", std::string_view("ABCDEF"), true},
      {"/tmp/file", std::string_view("abcde"), false},
      {"/tmp/file", std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(set.is_excluded(c.path, c.hash), c.excluded) << c.path;
}

TEST(ExclusionSetTest, EmptyUntilFilled) {
  ExclusionSet set;
  EXPECT_FALSE(set.is_excluded("/anything.exe", std::string_view("00")));
}

TEST(ExclusionNormalising, TrimsStripsAndLowers) {
  // Trimming gives "..TAR.GZ", dropping the leading dots "TAR.GZ", lowering "tar.gz", and one dot
  // is put back in front. If nothing is left after the dots, the result is empty and not ".".
  EXPECT_EQ(exclusions::normalize_extension("  ..TAR.GZ "), ".tar.gz");
  EXPECT_EQ(exclusions::normalize_extension("   .EXE"), ".exe");
  EXPECT_EQ(exclusions::normalize_extension("."), "");
  EXPECT_EQ(exclusions::normalize_extension("..."), "");
  EXPECT_EQ(exclusions::normalize_extension(""), "");
  EXPECT_EQ(exclusions::normalize_path("  /Tmp/A B \t"), "/Tmp/A B");
  // The two bytes C3 89 are a capital E with acute accent in UTF-8 and become C3 A9, so lowering
  // goes beyond ASCII.
  EXPECT_EQ(exclusions::normalize_hash(" ABC\xC3\x89 "), "abc\xC3\xA9");
}

class ExclusionCommands : public ::testing::Test {
 protected:
  void SetUp() override { EXCLUSIONS_CACHE.replace({}); }
  TempDir dir;
  // Declared after dir because its initialiser uses dir. Members are built in order of
  // declaration.
  HeadlessAppHandle app{dir / "data"};
  std::filesystem::path file() { return exclusions::exclusions_path(app); }

  // Catches Error alone. An exception of another type escapes and fails the test instead of being
  // taken for an answer.
  std::string error_of(const std::function<void()>& command) {
    try {
      command();
    } catch (const Error& e) {
      return e.what();
    }
    return "(ok)";
  }
};

TEST_F(ExclusionCommands, AddNormalisesDeduplicatesAndRewrites) {
  // This value and the next both normalise to ".exe" and are stored once. Paths keep their case,
  // so the two that differ in it below stay two entries.
  exclusions::add_exclusion(app, "extension", "  ..EXE");
  exclusions::add_exclusion(app, "extension", ".Exe");
  exclusions::add_exclusion(app, "hash", "  " + std::string(64, 'A') + " ");
  exclusions::add_exclusion(app, "path", " /Tmp/a.exe ");
  exclusions::add_exclusion(app, "path", "/tmp/a.exe");  // another file here
  const Exclusions expected{{"/Tmp/a.exe", "/tmp/a.exe"}, {std::string(64, 'a')}, {".exe"}};
  EXPECT_EQ(exclusions::load_exclusions(app), expected);
  EXPECT_EQ(EXCLUSIONS_CACHE.snapshot(), expected);
  // The whole text is compared, which fixes the field order, the indent of two spaces and the
  // absence of a final line break.
  EXPECT_EQ(read_text(file()), R"({
  "paths": [
    "/Tmp/a.exe",
    "/tmp/a.exe"
  ],
  "hashes": [
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
  ],
  "extensions": [
    ".exe"
  ]
})");
  EXPECT_TRUE(is_excluded("/x/setup.EXE", std::nullopt));
}

TEST_F(ExclusionCommands, RefusalsWriteNothing) {
  EXPECT_EQ(error_of([&] { exclusions::add_exclusion(app, "hash", "   "); }), "empty hash");
  EXPECT_EQ(error_of([&] { exclusions::add_exclusion(app, "path", " \t"); }), "empty path");
  EXPECT_EQ(error_of([&] { exclusions::add_exclusion(app, "extension", "..."); }),
            "empty extension");
  // Kinds are matched with their case, so "Path" is as unknown as "dir".
  EXPECT_EQ(error_of([&] { exclusions::add_exclusion(app, "Path", "/x"); }), "unknown kind: Path");
  EXPECT_EQ(error_of([&] { exclusions::remove_exclusion(app, "dir", "/x"); }), "unknown kind: dir");
  EXPECT_FALSE(std::filesystem::exists(file()));
  // Removing an empty value is allowed and rewrites the file.
  exclusions::remove_exclusion(app, "hash", "   ");
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(ExclusionCommands, RemoveTakesEveryEqualEntry) {
  // Written by hand to hold duplicates and capitals that the add command would not store. Removing
  // "Ab" takes both hashes and "exe" takes ".EXE", while the path "/tmp/a" stays because case
  // counts there.
  write_text(file(), R"({"paths": ["/tmp/A", "/tmp/a", "/tmp/A"], "hashes": ["AB", "ab"],
                        "extensions": [".EXE"]})");
  exclusions::remove_exclusion(app, "path", "  /tmp/A ");
  exclusions::remove_exclusion(app, "hash", "Ab");
  exclusions::remove_exclusion(app, "extension", "exe");
  EXPECT_EQ(exclusions::load_exclusions(app), (Exclusions{{"/tmp/a"}, {}, {}}));
  EXPECT_EQ(EXCLUSIONS_CACHE.snapshot(), (Exclusions{{"/tmp/a"}, {}, {}}));
}

TEST_F(ExclusionCommands, GetRefreshesTheCacheAndCreatesNoFile) {
  EXPECT_EQ(exclusions::get_exclusions(app), Exclusions{});
  EXPECT_FALSE(std::filesystem::exists(file()));
  // Lists that are absent read as empty and an unknown field is accepted. It does not survive the
  // next rewrite, as the last check shows.
  write_text(file(), R"({"extensions": [".js"], "other": true})");
  EXPECT_EQ(exclusions::get_exclusions(app), (Exclusions{{}, {}, {".js"}}));
  EXPECT_TRUE(is_excluded("/a/b.js", std::nullopt));
  exclusions::add_exclusion(app, "hash", "ff");
  EXPECT_EQ(read_text(file()).find("other"), std::string::npos);
}

struct BadFileCase {
  const char* text;
  const char* error;
};

TEST_F(ExclusionCommands, BrokenFilesFailEveryCommandWithTheReadersText) {
  // Columns count from 1 and point at the last character read. In the first case the closing quote
  // of the second "paths" is character 21.
  const BadFileCase cases[] = {
      {R"({"paths": [], "paths": []})", "duplicate field `paths` at line 1 column 21"},
      {R"({"paths": "x"})", "invalid type: string \"x\", expected a sequence at line 1 column 13"},
      {R"({"paths": [1]})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct Exclusions at line 1 column 3"},
      {R"([["/p"], [], []])", "invalid type: sequence, expected struct Exclusions at line 1 column 16"},
      {"{\"paths\": [\"\xFF\"]}", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_text(file(), c.text);
    EXPECT_EQ(error_of([&] { exclusions::get_exclusions(app); }), c.error) << c.text;
    // The kind is wrong too, yet the file's error is the answer: the file is read before the kind
    // is judged.
    EXPECT_EQ(error_of([&] { exclusions::add_exclusion(app, "bogus", "x"); }), c.error) << c.text;
    EXPECT_EQ(error_of([&] { exclusions::init(app); }), c.error) << c.text;
    EXPECT_EQ(read_text(file()), c.text);
  }
}

TEST_F(ExclusionCommands, AddsFromSeveralProcessesAreNotLost) {
  // Four processes add 25 paths each, and the child's number keeps them distinct. If two read the
  // same old lists and both wrote, one path would vanish and the total would fall below 100.
  ASSERT_TRUE(testing::run_in_processes(4, [this](int child) {
    for (int i = 0; i < 25; ++i) {
      exclusions::add_exclusion(app, "path", "/c" + std::to_string(child) + "/" + std::to_string(i));
    }
  }));
  // Counted from the file, since the children's changes do not reach this process's cache.
  EXPECT_EQ(exclusions::load_exclusions(app).paths.size(), 100u);
}

TEST_F(ExclusionCommands, InitFillsTheCache) {
  write_text(file(), R"({"paths": ["/p"]})");
  exclusions::init(app);
  EXPECT_TRUE(is_excluded("/p", std::nullopt));
}

// One failed look at, open or read of exclusions.json (an I/O error, a descriptor limit),
// injected at that call: nothing takes it for "no exclusions", nothing is written over the file,
// and the scanner's copy keeps what it held.
TEST_F(ExclusionCommands, OneFailedStatOpenOrReadLosesNoExclusion) {
  const Exclusions mine{{"/p/one", "/p/two"}, {"ab"}, {".iso", ".vmdk"}};
  exclusions::save_exclusions(app, mine);
  const std::string before = read_text(file());
  // The path to remove is not in the lists, so a removal that succeeds leaves them equal to the
  // starting ones.
  const std::pair<const char*, std::function<void()>> uses[] = {
      {"add", [&] { exclusions::add_exclusion(app, "path", "/p/new"); }},
      {"remove", [&] { exclusions::remove_exclusion(app, "path", "/p/absent"); }},
      {"get", [&] { exclusions::get_exclusions(app); }},
      {"init", [&] { exclusions::init(app); }},
  };
  using testing::FaultCall;
  for (const FaultCall call : {FaultCall::Stat, FaultCall::Open, FaultCall::Read}) {
    for (const int error : {EIO, EMFILE}) {
      for (const auto& [name, use] : uses) {
        SCOPED_TRACE(std::string(name) + " " + std::to_string(static_cast<int>(call)) + " " +
                     std::to_string(error));
        // File and cache are put back before the fault is armed, so that rounds do not affect each
        // other and this write is not the call that fails.
        write_text(file(), before);
        EXCLUSIONS_CACHE.replace(mine);
        const testing::FaultScope faults;
        testing::fail_next(call, "/exclusions.json", error);
        const std::string answer = error_of(use);
        // A use need not make every kind of call. Where the fault did not fire, the command must
        // have succeeded, so the expected answer depends on this.
        const bool failed = testing::faults_fired() > 0;
        EXPECT_EQ(answer, failed ? os_error_text(error) : "(ok)");
        Exclusions stored = exclusions::load_exclusions(app);
        // An add that succeeded has stored this path. Taking it out lets one comparison serve for
        // all four uses.
        std::erase(stored.paths, "/p/new");
        EXPECT_EQ(stored, mine);
        if (failed) {
          EXPECT_EQ(read_text(file()), before);
          EXPECT_EQ(EXCLUSIONS_CACHE.snapshot(), mine);
        }
      }
    }
  }
}

// Exclusions that start-up could not read are not "none": the next one who needs them reads
// them again.
TEST_F(ExclusionCommands, ListsStartUpCouldNotReadAreReadWhenNeeded) {
  write_text(file(), R"({"paths": ["/p"]})");
  // The fixture's replace({}) stands for lists that are known to be empty. forget() returns the
  // cache to the state of not having been loaded.
  EXCLUSIONS_CACHE.forget();
  {
    const testing::FaultScope faults;
    testing::fail_next(testing::FaultCall::Open, "/exclusions.json", EIO);
    EXPECT_EQ(error_of([&] { exclusions::init(app); }), os_error_text(EIO));
    EXPECT_FALSE(EXCLUSIONS_CACHE.loaded());
    // An injected fault is used up by the call it hits, so it is armed again for the second
    // attempt.
    testing::fail_next(testing::FaultCall::Open, "/exclusions.json", EIO);
    EXPECT_EQ(error_of([&] { exclusions::ensure_loaded(app); }), os_error_text(EIO));
    EXPECT_FALSE(EXCLUSIONS_CACHE.loaded());
  }
  exclusions::ensure_loaded(app);
  EXPECT_TRUE(is_excluded("/p", std::nullopt));
}

// A full disk is told as the settings and the quarantine tell it, and the file stays whole.
TEST(ExclusionsOnAFullDisk, AddSaysTheDiskIsFullAndKeepsTheFile) {
  TempDir dir;
  const auto answer = testing::in_private_mount_namespace([&]() -> std::string {
    const std::filesystem::path disk = dir / "disk";
    if (auto failed = testing::mount_small_disk(disk, 1u << 20); !failed.empty()) return failed;
    HeadlessAppHandle app{disk / "data"};
    // Done while there is still room, so that a file with one entry exists whose survival can be
    // checked.
    exclusions::add_exclusion(app, "extension", "iso");
    const Exclusions stored = exclusions::load_exclusions(app);
    testing::fill_disk(disk);
    std::string failures;
    const std::string full = "the disk holding " + (disk / "data").string() + " is full";
    // The long path makes the new file over 4,000 bytes larger than the old one, so that it needs
    // room the full disk cannot give.
    const std::string added = testing::error_of(
        [&] { exclusions::add_exclusion(app, "path", "/p/" + std::string(4000, 'x')); });
    if (added != full) failures += "add: " + added + "; ";
    if (exclusions::load_exclusions(app) != stored) failures += "the lists changed; ";
    return failures;
  });
  if (!answer) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_EQ(*answer, "");
}

}  // namespace
}  // namespace korvanel
