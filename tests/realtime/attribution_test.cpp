/*
 * Checks how a burst of file changes is traced to the one process behind it, or to none.
 * Hand-built tables cover the decisions: evidence_of turns two looks at a process into a
 * WriterEvidence, attribute_writer weighs one such record per suspect, and is_protected_process
 * tells which programs count as the system's. Forked children that really hold and write a file
 * then put attribute_pid and process_files to work on the live process table. Start ticks run
 * through both kinds of test, because a pid alone may be reused and does not identify a process.
 */
#include "realtime/attribution.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/spawned_process.h"
#include "support/test_support.h"

namespace korvanel::realtime::ransomware {
namespace {

// The pid passed to attribute_writer as our own; a suspect carrying it must be left out even with
// full evidence.
constexpr std::uint32_t kSelf = 4000;
constexpr std::uint32_t kUser = 1000;

// The defaults describe an ordinary program of kUser, run from a file that user owns, so a case
// spells out only what makes it differ.
platform::ProcessInfo proc(std::uint32_t pid, std::string name,
                           std::string image = "/opt/app/bin/app",
                           std::optional<std::uint32_t> image_owner = kUser,
                           std::uint32_t uid = kUser) {
  platform::ProcessInfo p;
  p.image_owner = image_owner;
  p.uid = uid;
  p.pid = pid;
  p.parent_pid = 1;
  p.name = std::move(name);
  p.cpu_usage = 0;
  p.start_time = 1'700'000'000;
  // Derived from the pid so that the table can work out the expected ticks: pid 501 gives 5010.
  p.start_ticks = pid * 10;
  p.image_path = std::move(image);
  return p;
}

// On Linux, kernel threads are children of pid 2, so the parent marks one here, not its name.
platform::ProcessInfo kernel_thread(platform::ProcessInfo p) {
  p.parent_pid = 2;
  return p;
}

// The fields are files open in the folders, whether the process works there, and bytes written
// between the looks. 4096 is simply a count above zero.
WriterEvidence open_and_writing(std::size_t files = 1) { return {files, false, 4096}; }

// A process is named only on evidence that it changed files where the burst was, and only when it
// is the user's own and the only one showing that evidence; how busy or new it is counts for
// nothing.
TEST(Attribution, AWriterIsNamedOnlyOnEvidence) {
  platform::ProcessInfo busy = proc(600, "build", "/tmp/build");
  busy.cpu_usage = 100;  // busy, just started, from /tmp: everything the old guess blamed
  // A pid of 0 with "low" means nobody is named, and signals then holds the single reason for that
  // instead of the evidence.
  const struct Case {
    const char* name;
    std::vector<Suspect> suspects;
    std::uint32_t pid;
    const char* confidence;
    std::vector<std::string> signals;
  } cases[] = {
      {"files open there while writing",
       {{proc(500, "encryptor"), open_and_writing(3)}, {busy, {}}},
       500,
       "high",
       {"3 files open in the protected folder", "writing files"}},
      {"a file open there, no write seen",
       {{proc(500, "editor"), {1, false, 0}}},
       500,
       "medium",
       {"a file open in the protected folder"}},
      {"working there while writing",
       {{proc(500, "sh"), {0, true, 10}}},
       500,
       "medium",
       {"working in the protected folder", "writing files"}},
      {"working there without writing is no evidence",
       {{proc(500, "sh"), {0, true, 0}}},
       0,
       "low",
       {"no process of this user was seen changing these files: the writer is unknown, perhaps "
        "another user's"}},
      {"writing elsewhere is no evidence",
       {{proc(500, "logger"), {0, false, 1 << 20}}, {busy, {}}},
       0,
       "low",
       {"no process of this user was seen changing these files: the writer is unknown, perhaps "
        "another user's"}},
      {"another user's process is never named",
       {{proc(500, "hers", "/home/her/x", 1001, 1001), open_and_writing()}, {busy, {}}},
       0,
       "low",
       {"the files are held open by another user's process"}},
      {"two with the same evidence: the writer cannot be told",
       {{proc(500, "a"), open_and_writing()}, {proc(501, "b"), open_and_writing()}},
       0,
       "low",
       {"several processes of this user have files open there: the writer cannot be told"}},
      {"the stronger evidence wins",
       {{proc(500, "viewer"), {1, false, 0}}, {proc(501, "encryptor"), open_and_writing(2)}},
       501,
       "high",
       {"2 files open in the protected folder", "writing files"}},
      {"low ids, ourselves and system programs are left out",
       {{proc(99, "early"), open_and_writing()},
        {proc(kSelf, "korvanel"), open_and_writing()},
        {proc(502, "anything", "/usr/lib/systemd/systemd", 0), open_and_writing()},
        {kernel_thread(proc(504, "kworker/u16:3", "", {})), open_and_writing()},
        {proc(506, "gnome-shell", "/usr/bin/gnome-shell", 0), open_and_writing()}},
       0,
       "low",
       {"no process of this user was seen changing these files: the writer is unknown, perhaps "
        "another user's"}},
      {"a system program's name on another file is named",
       {{proc(501, "systemd", "/tmp/systemd"), open_and_writing()}},
       501,
       "high",
       {"a file open in the protected folder", "writing files"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The systemd and gnome-shell suspects keep kUser as their uid, so what leaves them out is
    // their root-owned executable, not a difference of user.
    const PidAttribution result = attribute_writer(c.suspects, kSelf, kUser);
    EXPECT_EQ(result.pid, c.pid);
    EXPECT_EQ(result.confidence, c.confidence);
    // The whole list is compared, order and wording included: one file reads "a file open", two
    // read "2 files open".
    EXPECT_EQ(result.signals, c.signals);
    // An unnamed result must carry zero ticks as well, since 0 * 10 is 0; ticks left over from a
    // rejected suspect would fail here.
    EXPECT_EQ(result.start_ticks, c.pid * 10);
  }
}

// Each case gives two looks at one process, taken in order. Open files are joined over both, while
// writing is the growth of the byte counter from the first to the second.
TEST(Attribution, EvidenceIsWhatLiesUnderTheBurstsFolders) {
  const auto look = [](std::vector<std::string> open, std::string cwd,
                       std::optional<std::uint64_t> written) {
    platform::ProcessFiles files;
    files.open_files = std::move(open);
    files.working_folder = std::move(cwd);
    files.bytes_written = written;
    return files;
  };
  // One folder ends in a slash and the other does not; files below either must count.
  const std::vector<std::string> folders = {"/home/u/Documents", "/srv/shared/"};
  const struct Case {
    const char* name;
    platform::ProcessFiles first;
    platform::ProcessFiles second;
    WriterEvidence expected;
  } cases[] = {
      {"files below, counted once over both looks",
       look({"/home/u/Documents/a.doc", "/home/u/Documents/sub/b.doc"}, "/", 100),
       look({"/home/u/Documents/a.doc", "/srv/shared/c.txt"}, "/", 150),
       {3, false, 50}},
      {"a sibling with a longer name is not below",
       look({"/home/u/Documents2/a.doc", "/home/u/Doc"}, "/home/u/Documents2", 1),
       look({}, "/home/u", 1),
       {0, false, 0}},
      {"the working folder itself, in either look",
       look({}, "/home/u", 0),
       look({}, "/home/u/Documents", 10),
       {0, true, 10}},
      {"unreadable or falling counts are no writes",
       look({}, "/", std::nullopt),
       look({}, "/", 5),
       {0, false, 0}},
      {"a counter that went back is no write", look({}, "/", 9), look({}, "/", 5), {0, false, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the first case a.doc appears in both looks and counts once, so with b.doc and c.txt there
    // are 3 files, and 150 - 100 gives 50 bytes. A counter going from 9 to 5 must give 0, where a
    // plain unsigned subtraction would wrap to a huge number.
    const WriterEvidence got = evidence_of(c.first, c.second, folders);
    EXPECT_EQ(got.open_files, c.expected.open_files);
    EXPECT_EQ(got.works_there, c.expected.works_there);
    EXPECT_EQ(got.written, c.expected.written);
  }
}

// A child of the test that keeps a file in `folder` open and writes to it until it is ended,
// calling itself `name` as any program may.
class WriterChild : public korvanel::testing::ForkedChild {
 public:
  WriterChild(const std::filesystem::path& folder, const std::string& name)
      : ForkedChild([&, file = (folder / "held.locked").native()](const Ready& ready) {
          ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
          const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          const char block[512] = {};
          // The parent is told only after the first write succeeds, so by then the file is open
          // and holds data. Writing goes on at offset 0, which keeps the file at 512 bytes while
          // the process's written count keeps growing, so later looks still see writes.
          for (bool told = false;; told = true) {
            // A failed open or write ends the child before it reports ready. _exit skips the exit
            // handlers and stdio buffers copied from the test process by the fork.
            if (fd < 0 || ::pwrite(fd, block, sizeof block, 0) < 0) ::_exit(1);
            if (!told) ready();
            ::usleep(1000);
          }
        }) {}
};

// The real process table: the child writing in the folder is named, not the busy child beside
// it, whatever name it gives itself; with no writer there, the busy child is not named either.
TEST(Attribution, TheRealWriterIsNamedAndABusyNonWriterIsNot) {
  korvanel::testing::TempDir dir;
  // The kernel reports open files by their resolved paths, so a temporary folder reached through a
  // symbolic link would not match them.
  const std::filesystem::path folder = std::filesystem::canonical(dir.path());
  const std::vector<std::string> folders = {folder.native()};
  korvanel::testing::RenamedProcess busy("busy-build");
  ASSERT_GT(busy.pid(), 0);
  {
    // Runs before any writer exists, with only the busy child started by this test.
    const PidAttribution nobody = attribute_pid(folders);
    EXPECT_EQ(nobody.pid, 0u);
    EXPECT_EQ(nobody.confidence, "low");
  }
  // Several of these names belong to system programs, but the child still runs the test's own
  // executable, so the name must not shield it. The writer is local to one pass: two writing at
  // once would show equal evidence, and neither would be named.
  for (const char* name : {"encryptor", "systemd", "Xorg", "kworker/0:1", "gnome-shell"}) {
    SCOPED_TRACE(name);
    WriterChild writer(folder, name);
    ASSERT_GT(writer.pid(), 0);
    const PidAttribution found = attribute_pid(folders);
    EXPECT_EQ(found.pid, static_cast<std::uint32_t>(writer.pid()));
    EXPECT_EQ(found.confidence, "high");
    EXPECT_EQ(found.start_ticks, platform::process_start_ticks(found.pid).value_or(0));
  }
}

// A look is tied to the process by its start: one with other ticks (an id taken over) is nothing.
TEST(Attribution, ALookAtAnotherStartOfTheIdYieldsNothing) {
  korvanel::testing::TempDir dir;
  WriterChild writer(std::filesystem::canonical(dir.path()), "writer");
  ASSERT_GT(writer.pid(), 0);
  const auto pid = static_cast<std::uint32_t>(writer.pid());
  const auto ticks = platform::process_start_ticks(pid);
  ASSERT_TRUE(ticks);
  const auto files = platform::process_files(pid, *ticks);
  ASSERT_TRUE(files);
  EXPECT_TRUE(std::any_of(files->open_files.begin(), files->open_files.end(),
                          [](const std::string& f) { return f.ends_with("/held.locked"); }));
  EXPECT_TRUE(files->bytes_written.has_value());
  // The child is still running, so the changed ticks are the only difference from the successful
  // call above.
  EXPECT_FALSE(platform::process_files(pid, *ticks + 1));
}

// A process is expected to be protected if it is a kernel thread, if it runs a listed executable
// owned by root, or if its executable cannot be read and it runs as root. Its name alone decides
// nothing.
TEST(Attribution, ProtectedProcessesAreToldByTheirExecutableNotTheirName) {
  // An empty owner or uid stands for a value that could not be read. The kworker case leaves
  // kernel false, so its protection rests on uid 0 with an unreadable image; the same gap under
  // uid 1000 is not protected.
  const auto identity = [](std::string name, std::string image, std::optional<std::uint32_t> owner,
                           std::optional<std::uint32_t> uid, bool kernel = false) {
    platform::ProcessIdentity p;
    p.name = std::move(name);
    p.image_path = std::move(image);
    p.image_owner = owner;
    p.uid = uid;
    p.kernel_thread = kernel;
    return p;
  };
  const struct Case {
    const char* what;
    platform::ProcessIdentity process;
    bool is_protected;
  } cases[] = {
      {"kernel thread", identity("anything", "", {}, 0, true), true},
      {"display server", identity("Xorg", "/usr/lib/xorg/Xorg", 0, 1000), true},
      {"compositor named otherwise", identity("gnome-shell-x", "/usr/bin/gnome-shell", 0, 1000),
       true},
      {"init", identity("systemd", "/usr/lib/systemd/systemd", 0, 0), true},
      {"a root process this user may not read", identity("Xorg", "", {}, 0), true},
      {"kernel worker name of a root process", identity("kworker/u16:3", "", {}, 0), true},
      {"renamed user program", identity("systemd", "/home/u/bin/tool", 1000, 1000), false},
      {"a listed name on a user's file", identity("Xorg", "/home/u/Xorg", 1000, 1000), false},
      {"a listed file owned by the user", identity("Xorg", "/usr/local/bin/Xorg", 1000, 1000),
       false},
      {"a deleted system program", identity("Xorg", "/usr/bin/Xorg (deleted)", {}, 1000), false},
      {"an unreadable program of this user", identity("systemd", "", {}, 1000), false},
      {"an unlisted system program", identity("python3", "/usr/bin/python3", 0, 1000), false},
      {"a listed name's longer cousin", identity("x", "/usr/bin/systemd-helper", 0, 0), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_protected_process(c.process), c.is_protected) << c.what;
  }
}

}  // namespace
}  // namespace korvanel::realtime::ransomware
