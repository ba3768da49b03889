// The inotify watcher against real temporary folders.
#include "platform/file_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include "platform/watch_limit.h"
#include "support/test_support.h"

namespace korvanel::platform {
namespace {

using namespace std::chrono_literals;
using korvanel::testing::TempDir;
using korvanel::testing::write_text;
namespace fs = std::filesystem;
using Kind = WatchEventKind;
using Received = FileWatcher::Received;

struct Seen {
  std::vector<std::pair<Kind, std::string>> events;
  std::vector<std::string> errors;

  bool has(Kind kind, const fs::path& path) const {
    for (const auto& [k, p] : events) {
      if (k == kind && p == path.native()) return true;
    }
    return false;
  }
  bool names(const fs::path& path) const {
    for (const auto& e : events) {
      if (e.second == path.native()) return true;
    }
    return false;
  }
};

// Everything that arrives until `seen` holds what `expected` waits for and the queue has then
// been quiet for `quiet`; a minute at most, as a loaded machine may be slow to deliver.
Seen drain_until(FileWatcher& watcher, const std::function<bool(const Seen&)>& expected,
                 std::chrono::milliseconds quiet = 300ms) {
  Seen seen;
  const auto until = std::chrono::steady_clock::now() + 1min;
  for (;;) {
    auto item = watcher.pop(quiet);
    if (item.what == Received::Event) {
      for (const auto& path : item.event.paths) seen.events.emplace_back(item.event.kind, path);
    } else if (item.what == Received::Error) {
      seen.errors.push_back(item.error);
    } else if (expected(seen) || std::chrono::steady_clock::now() > until) {
      return seen;
    }
  }
}

// Everything that arrives until the queue has been quiet for `quiet`: for what must not come,
// and to clear what came before.
Seen drain(FileWatcher& watcher, std::chrono::milliseconds quiet = 300ms) {
  return drain_until(watcher, [](const Seen&) { return true; }, quiet);
}

class FileWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root);
    watcher.watch(root);
  }
  TempDir dir;
  fs::path root = dir / "watched";
  FileWatcher watcher;
};

TEST_F(FileWatcherTest, ANewFileIsReportedLastWhenItsWriterClosesIt) {
  write_text(root / "a.txt", "hello");
  const Seen seen =
      drain_until(watcher, [&](const Seen& s) { return s.has(Kind::Modified, root / "a.txt"); });
  // Its creation shows only when the drain already saw content; the close always comes last.
  ASSERT_FALSE(seen.events.empty());
  EXPECT_EQ(seen.events.back(), std::make_pair(Kind::Modified, (root / "a.txt").native()));
}

// Its writes were followed by the close well within the hold, so the close alone reports them
// and the file is scanned once; the hold is long, so a busy machine cannot make this flaky.
TEST(FileWatcherOpenWrites, AFileClosedAfterItsWritesIsReportedOnceByItsClose) {
  TempDir dir;
  WatcherOptions options;
  options.first_write_hold = 5000ms;
  options.open_write_interval = 5000ms;
  FileWatcher watcher(options);
  watcher.watch(dir.path());
  write_text(dir / "a.txt", "hello");
  const Seen seen =
      drain_until(watcher, [&](const Seen& s) { return s.has(Kind::Modified, dir / "a.txt"); });
  EXPECT_EQ(std::count(seen.events.begin(), seen.events.end(),
                       std::make_pair(Kind::Modified, (dir / "a.txt").native())),
            1);
}

TEST_F(FileWatcherTest, ReadingAFileReportsNothing) {
  write_text(root / "a.txt", "hello");
  drain(watcher);
  EXPECT_EQ(korvanel::testing::read_text(root / "a.txt"), "hello");
  EXPECT_TRUE(drain(watcher).events.empty());
}

// A writer that keeps its file open is seen while it writes, at most once a second, and its last
// write is always reported even when it came within that second.
TEST_F(FileWatcherTest, AFileKeptOpenForWritingIsReportedWhileOpen) {
  const fs::path path = root / "payload.bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> reports;
  bool after_last_write = false;
  const auto write_part = [&] { ASSERT_EQ(::write(fd, "part", 4), 4); };
  // Writes every 20 ms for 1.5 s, then none; the file stays open throughout.
  for (int i = 0; i < 75; ++i) {
    write_part();
    while (true) {
      auto item = watcher.pop(0ms);
      if (item.what != Received::Event) break;
      EXPECT_EQ(item.event.paths, std::vector<fs::path>{path});
      // Its creation shows when the drain already saw data; only the writes count here.
      if (item.event.kind == Kind::Created) continue;
      EXPECT_EQ(item.event.kind, Kind::Modified);
      reports.push_back(std::chrono::steady_clock::now() - start);
    }
    std::this_thread::sleep_for(20ms);
  }
  const auto last_write = std::chrono::steady_clock::now() - start;
  for (auto item = watcher.pop(1500ms); item.what == Received::Event; item = watcher.pop(300ms)) {
    reports.push_back(std::chrono::steady_clock::now() - start);
    after_last_write = after_last_write || reports.back() > last_write;
  }
  ::close(fd);
  ASSERT_FALSE(reports.empty()) << "nothing reported while the file stayed open";
  EXPECT_LT(reports.front(), last_write) << "a write is reported while the writes go on";
  EXPECT_TRUE(after_last_write) << "the last write is reported";
  // At most one report a second while writing, and the one after the last write: 75 writes make
  // no more reports than the seconds they took, however long a loaded machine stretched them.
  // (When each report is read is the test's timing, not the watcher's, so it is not measured.)
  const auto writing = std::chrono::duration_cast<std::chrono::seconds>(last_write).count();
  EXPECT_LE(reports.size(), static_cast<std::size_t>(writing) + 2);
  // The close is reported as before.
  EXPECT_TRUE(drain_until(watcher, [&](const Seen& s) { return s.has(Kind::Modified, path); })
                  .has(Kind::Modified, path));
}

TEST_F(FileWatcherTest, ReadingAFileOpenForWritingReportsNothing) {
  write_text(root / "a.txt", "hello");
  drain(watcher);
  const int fd = ::open((root / "a.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buffer[8];
  EXPECT_EQ(::read(fd, buffer, sizeof buffer), 5);
  EXPECT_TRUE(drain(watcher, 1200ms).events.empty());
  ::close(fd);
}

TEST(FileWatcherOpenWrites, CanBeLeftToTheClose) {
  TempDir dir;
  WatcherOptions options;
  options.report_open_writes = false;
  FileWatcher watcher(options);
  watcher.watch(dir.path());
  const int fd = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "data", 4), 4);
  // Its creation may show, once the drain saw the data; its writes do not.
  EXPECT_FALSE(drain(watcher, 1200ms).has(Kind::Modified, dir / "f"));
  ::close(fd);
  EXPECT_TRUE(drain_until(watcher, [&](const Seen& s) {
                return s.has(Kind::Modified, dir / "f");
              }).has(Kind::Modified, dir / "f"));
}

TEST_F(FileWatcherTest, RemovalsAndBothNamesOfARename) {
  write_text(root / "a.txt", "x");
  drain(watcher);
  fs::rename(root / "a.txt", root / "b.txt");
  fs::remove(root / "b.txt");
  const Seen seen = drain_until(watcher, [&](const Seen& s) {
    return s.has(Kind::Modified, root / "a.txt") && s.has(Kind::Modified, root / "b.txt") &&
           s.has(Kind::Removed, root / "b.txt");
  });
  EXPECT_TRUE(seen.has(Kind::Modified, root / "a.txt"));
  EXPECT_TRUE(seen.has(Kind::Modified, root / "b.txt"));
  EXPECT_TRUE(seen.has(Kind::Removed, root / "b.txt"));
}

TEST_F(FileWatcherTest, ANewSubfolderIsWatchedAndAFileInItReported) {
  fs::create_directories(root / "sub/deeper");
  write_text(root / "sub/deeper/f.bin", "data");
  drain(watcher);
  write_text(root / "sub/deeper/g.bin", "more");
  const Seen seen = drain_until(
      watcher, [&](const Seen& s) { return s.has(Kind::Modified, root / "sub/deeper/g.bin"); });
  EXPECT_TRUE(seen.has(Kind::Modified, root / "sub/deeper/g.bin"));
}

TEST_F(FileWatcherTest, AFolderMovedInIsWatchedAndWhatItHoldsReportedAsCreated) {
  write_text(dir / "outside/tree/x.bin", "x");
  write_text(dir / "outside/tree/inner/y.bin", "y");
  fs::rename(dir / "outside/tree", root / "tree");
  Seen seen = drain_until(watcher, [&](const Seen& s) {
    return s.has(Kind::Modified, root / "tree") && s.has(Kind::Created, root / "tree/x.bin") &&
           s.has(Kind::Created, root / "tree/inner/y.bin");
  });
  EXPECT_TRUE(seen.has(Kind::Modified, root / "tree"));
  EXPECT_TRUE(seen.has(Kind::Created, root / "tree/x.bin"));
  EXPECT_TRUE(seen.has(Kind::Created, root / "tree/inner/y.bin"));

  write_text(root / "tree/inner/z.bin", "z");
  seen = drain(watcher);
  EXPECT_TRUE(seen.has(Kind::Modified, root / "tree/inner/z.bin"));
}

TEST_F(FileWatcherTest, AFolderRenamedInsideKeepsReportingUnderItsNewName) {
  fs::create_directories(root / "a/b");
  drain(watcher);
  fs::rename(root / "a", root / "renamed");
  drain(watcher);
  write_text(root / "renamed/b/f.txt", "f");
  const Seen seen = drain_until(
      watcher, [&](const Seen& s) { return s.has(Kind::Modified, root / "renamed/b/f.txt"); });
  EXPECT_TRUE(seen.has(Kind::Modified, root / "renamed/b/f.txt"));
  EXPECT_FALSE(seen.names(root / "a/b/f.txt"));
}

TEST_F(FileWatcherTest, AFolderMovedOutIsNoLongerReported) {
  fs::create_directories(root / "gone");
  drain(watcher);
  fs::rename(root / "gone", dir / "elsewhere");
  drain(watcher);
  write_text(dir / "elsewhere/f.txt", "f");
  EXPECT_TRUE(drain(watcher).events.empty());
}

TEST_F(FileWatcherTest, AnEmptyNewFileIsReportedByItsCloseAndAFifoByItsCreation) {
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  write_text(root / "empty", "");
  const Seen seen = drain_until(watcher, [&](const Seen& s) {
    return s.has(Kind::Created, root / "pipe") && s.has(Kind::Modified, root / "empty");
  });
  EXPECT_TRUE(seen.has(Kind::Created, root / "pipe"));
  EXPECT_FALSE(seen.has(Kind::Created, root / "empty"));
  EXPECT_TRUE(seen.has(Kind::Modified, root / "empty"));
}

TEST(FileWatcherQueue, AFullQueueIsReportedAndTheTreesRescanned) {
  TempDir dir;
  fs::create_directories(dir / "w");
  WatcherOptions options;
  options.queue_limit = 5;
  FileWatcher watcher(options);
  watcher.watch(dir / "w");
  for (int i = 0; i < 12; ++i) write_text(dir / "w" / ("f" + std::to_string(i)), "x");
  Seen seen = drain_until(watcher, [](const Seen& s) { return !s.errors.empty(); }, 600ms);
  ASSERT_FALSE(seen.errors.empty());
  EXPECT_EQ(seen.errors[0], "file event queue full; events were lost");
  std::set<std::string> named;
  for (const auto& e : seen.events) named.insert(e.second);
  // The rescan may itself fill the small queue again; each round reports more.
  for (int round = 0; round < 5 && named.size() < 12; ++round) {
    seen = drain(watcher, 600ms);
    for (const auto& e : seen.events) named.insert(e.second);
  }
  EXPECT_EQ(named.size(), 12u);
}

// The report of lost events says so in its flag, so a consumer can look at its folders again.
TEST(FileWatcherQueue, TheReportOfAFullQueueIsMarkedAsLostEvents) {
  TempDir dir;
  fs::create_directories(dir / "w");
  WatcherOptions options;
  options.queue_limit = 2;
  options.rescan_on_overflow = false;
  FileWatcher watcher(options);
  watcher.watch(dir / "w");
  for (int i = 0; i < 8; ++i) write_text(dir / "w" / ("f" + std::to_string(i)), "x");
  std::optional<FileWatcher::Item> error;
  for (int i = 0; i < 50 && !error; ++i) {
    FileWatcher::Item item = watcher.pop(5s);
    if (item.what == Received::Error) error = std::move(item);
    if (item.what == Received::Timeout) break;
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error, "file event queue full; events were lost");
  EXPECT_TRUE(error->events_lost);
}

// The loss is told as soon as the queue has room for it, behind what waits: a consumer reading
// everything waiting learns of it before it finds the queue empty.
TEST(FileWatcherQueue, ALossIsToldBeforeTheQueueIsFoundEmpty) {
  TempDir dir;
  fs::create_directories(dir / "w");
  WatcherOptions options;
  options.queue_limit = 2;
  options.rescan_on_overflow = false;
  FileWatcher watcher(options);
  watcher.watch(dir / "w");
  for (int i = 0; i < 8; ++i) write_text(dir / "w" / ("f" + std::to_string(i)), "x");
  // Until the queue is full and every event was read (those past the first two are lost).
  const auto read_all = [&] {
    return watcher.queued() == 2 && korvanel::testing::inotify_bytes_waiting() == 0;
  };
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!read_all() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_TRUE(read_all());
  std::vector<Received> got;
  for (FileWatcher::Item item = watcher.pop(0ms); item.what != Received::Timeout;
       item = watcher.pop(0ms)) {
    got.push_back(item.what);
    if (item.what == Received::Error) {
      EXPECT_TRUE(item.events_lost);
    }
  }
  EXPECT_EQ(got, (std::vector<Received>{Received::Event, Received::Event, Received::Error}));
}

// A tree with a budget takes no more watches than it allows: it is incomplete, said once, while
// a tree beside it without one is complete; once it fits its budget it is complete again.
TEST(FileWatcherLimit, ATreeTakesNoMoreWatchesThanItsBudget) {
  TempDir dir;
  for (const char* folder : {"shared/1", "shared/2", "shared/3", "shared/4", "own/1", "own/2"}) {
    fs::create_directories(dir / folder);
  }
  FileWatcher watcher;
  watcher.watch(dir / "own");
  watcher.watch(dir / "shared", false, 3);  // the root and two of its folders
  EXPECT_EQ(watcher.incomplete(), std::vector<fs::path>{dir / "shared"});
  FileWatcher::Item item = watcher.pop(5s);
  ASSERT_EQ(item.what, Received::Error);
  EXPECT_TRUE(
      item.error.starts_with("watch budget reached (3 folders for this tree, so that it "
                             "leaves the watches other folders need): " +
                             (dir / "shared").native() + " is not fully watched"))
      << item.error;
  EXPECT_FALSE(item.events_lost);

  for (const char* folder : {"shared/1", "shared/2", "shared/3"}) fs::remove_all(dir / folder);
  for (int i = 0; i < 1000 && !watcher.incomplete().empty(); ++i) (void)watcher.pop(10ms);
  EXPECT_TRUE(watcher.incomplete().empty());
}

// At the watch limit, what can be watched is, the tree that cannot is reported once and listed as
// incomplete, and once watches free up it is watched and what it holds reported.
TEST(FileWatcherLimit, AnIncompleteTreeIsReportedOnceAndWatchedWhenWatchesFreeUp) {
  TempDir dir;
  for (const char* folder : {"a/1", "a/2", "a/3", "b/1", "b/2", "b/3"}) {
    fs::create_directories(dir / folder);
  }
  write_text(dir / "b/2/old.txt", "old");
  const auto answer = korvanel::testing::with_watch_limit(5, [&]() -> std::string {
    std::string failures;
    const auto check = [&](bool ok, std::string_view what) {
      if (!ok) failures += std::string(what) + "\n";
    };
    FileWatcher watcher;
    watcher.watch(dir / "a");
    watcher.watch(dir / "b");  // b itself is the fifth watch; b/1 finds the limit
    check(watcher.incomplete() == std::vector<fs::path>{dir / "b"}, "b is listed as incomplete");
    write_text(dir / "a/1/f.txt", "f");
    Seen seen = drain_until(watcher, [&](const Seen& s) {
      return s.has(Kind::Modified, dir / "a/1/f.txt") && !s.errors.empty();
    });
    check(seen.has(Kind::Modified, dir / "a/1/f.txt"), "a is watched");
    check(seen.errors.size() == 1, "one error");
    // Which of b's folders comes first depends on the order the folder lists them in.
    const std::string error = seen.errors.empty() ? std::string() : seen.errors[0];
    check(error.starts_with("inotify watch limit reached (user.max_inotify_watches = 5): " +
                            (dir / "b").native() + " is not fully watched, " +
                            (dir / "b").native() + "/") &&
              error.ends_with(" and the folders below it are not; they are watched as soon as "
                              "watches free up"),
          "the error names the limit that applied: " + error);

    // One watch freed is not enough for b's three folders: still incomplete, nothing logged again.
    fs::remove_all(dir / "a/1");
    seen = drain(watcher, 1000ms);
    check(seen.errors.empty(), "no second error");
    check(watcher.incomplete() == std::vector<fs::path>{dir / "b"}, "b is still incomplete");
    const std::uint64_t changes = watcher.coverage_changes();

    fs::remove_all(dir / "a/2");
    fs::remove_all(dir / "a/3");
    for (int i = 0; i < 2000 && !watcher.incomplete().empty(); ++i) {
      std::this_thread::sleep_for(30ms);
    }
    check(watcher.incomplete().empty(), "b is complete once watches free up");
    check(watcher.coverage_changes() == changes + 1, "the change is counted");
    write_text(dir / "b/3/new.txt", "new");
    seen = drain_until(watcher, [&](const Seen& s) {
      return s.has(Kind::Created, dir / "b/2/old.txt") && s.has(Kind::Modified, dir / "b/3/new.txt");
    });
    check(seen.has(Kind::Created, dir / "b/2/old.txt"), "what b held meanwhile is reported");
    check(seen.has(Kind::Modified, dir / "b/3/new.txt"), "b is watched");
    check(seen.errors.empty(), "no error after the retry");
    return failures;
  });
  if (!answer) GTEST_SKIP() << "no user namespace of our own to set a watch limit in";
  EXPECT_EQ(*answer, "");
}

TEST(FileWatcherErrors, AFolderThatCannotBeWatchedIsAnError) {
  TempDir dir;
  FileWatcher watcher;
  EXPECT_THROW(watcher.watch(dir / "missing"), Error);
  write_text(dir / "file", "x");
  EXPECT_THROW(watcher.watch(dir / "file"), Error);
}

TEST(FileWatcherStop, TheDrainThreadStopsPromptly) {
  TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  {
    FileWatcher watcher;
    watcher.watch(dir.path());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace korvanel::platform
