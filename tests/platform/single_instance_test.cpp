#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace korvanel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A handler that keeps every request it is given and answers with the request echoed.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> lines;  // guarded by mutex

  InstanceHandler handler(std::string tag = "got:") {
    return [this, tag](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
      return tag + std::string(line);
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// A connection to the folder's socket that the test drives byte by byte; -1 when refused.
int raw_connect(const fs::path& dir) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir / "instance.sock").native();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(InstanceLock, FirstHolderWinsAndAnswersLaterLaunchesOnceServing) {
  testing::TempDir dir;
  auto first = InstanceLock::try_acquire(dir.path());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(InstanceLock::try_acquire(dir.path()), nullptr);
  // Holding the lock but not listening yet, as a copy that is still starting.
  EXPECT_EQ(ask_running_instance(dir.path(), "show\n", 1s), std::nullopt);

  Recorder recorder;
  first->serve(recorder.handler());
  EXPECT_EQ(ask_running_instance(dir.path(), "show\n", 2s), "got:show\n");
  // Only the first line is the request.
  EXPECT_EQ(ask_running_instance(dir.path(), "ping\ntrailing bytes", 2s), "got:ping\n");
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"show\n", "ping\n"}));
  EXPECT_EQ(fs::status(dir / "instance.sock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(InstanceLock, DestroyingTheHolderRemovesItsSocketAndFreesTheFolder) {
  testing::TempDir dir;
  {
    auto holder = InstanceLock::try_acquire(dir.path());
    ASSERT_NE(holder, nullptr);
    Recorder recorder;
    holder->serve(recorder.handler());
    ASSERT_TRUE(fs::exists(dir / "instance.sock"));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "instance.sock")));
  EXPECT_EQ(ask_running_instance(dir.path(), "show\n", 1s), std::nullopt);
  EXPECT_NE(InstanceLock::try_acquire(dir.path()), nullptr);
}

TEST(InstanceLock, ACrashedHolderLeavesNeitherLockNorAnAnsweringSocket) {
  testing::TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto holder = InstanceLock::try_acquire(dir.path());
    if (!holder) std::_Exit(2);
    holder->serve([](std::string_view) { return std::string("child\n"); });
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) std::_Exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  EXPECT_EQ(InstanceLock::try_acquire(dir.path()), nullptr);
  EXPECT_EQ(ask_running_instance(dir.path(), "show\n", 2s), "child\n");

  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The killed copy's socket file stays behind and answers nobody.
  ASSERT_TRUE(fs::exists(fs::symlink_status(dir / "instance.sock")));
  EXPECT_EQ(ask_running_instance(dir.path(), "show\n", 1s), std::nullopt);

  auto next = InstanceLock::try_acquire(dir.path());
  ASSERT_NE(next, nullptr);
  next->serve([](std::string_view) { return std::string("next\n"); });
  EXPECT_EQ(ask_running_instance(dir.path(), "show\n", 2s), "next\n");
}

TEST(InstanceLock, FolderPathLongerThanASocketAddressHolds) {
  testing::TempDir dir;
  const fs::path deep = dir / std::string(200, 'a') / std::string(200, 'b');
  fs::create_directories(deep);
  ASSERT_GT((deep / "instance.sock").native().size(), sizeof(sockaddr_un::sun_path));

  auto holder = InstanceLock::try_acquire(deep);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(ask_running_instance(deep, "show\n", 1s), std::nullopt);
  Recorder recorder;
  holder->serve(recorder.handler());
  EXPECT_TRUE(fs::exists(deep / "instance.sock"));
  EXPECT_EQ(InstanceLock::try_acquire(deep), nullptr);
  EXPECT_EQ(ask_running_instance(deep, "show\n", 2s), "got:show\n");
}

TEST(InstanceLock, NoCopyListeningIsNoAnswerRatherThanAnError) {
  testing::TempDir dir;
  EXPECT_EQ(ask_running_instance(dir / "missing", "show\n", 1s), std::nullopt);
  EXPECT_EQ(ask_running_instance(dir.path(), "show\n", 1s), std::nullopt);
  // A socket file nobody accepts on, as a killed copy leaves it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir / "instance.sock").native();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  EXPECT_EQ(ask_running_instance(dir.path(), "show\n", 1s), std::nullopt);
}

TEST(InstanceLock, ACopyThatTakesTheRequestButNeverAnswersIsAnError) {
  testing::TempDir dir;
  auto holder = InstanceLock::try_acquire(dir.path());
  ASSERT_NE(holder, nullptr);
  holder->serve([](std::string_view) {
    std::this_thread::sleep_for(800ms);
    return std::string("late\n");
  });
  try {
    ask_running_instance(dir.path(), "show\n", 200ms);
    FAIL() << "expected no answer";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no answer within 200 ms");
  }
}

TEST(InstanceLock, PeersThatSendNothingOrNoLineDoNotHoldUpTheNextLaunch) {
  struct Peer {
    const char* name;
    std::string bytes;
  };
  const std::vector<Peer> peers = {
      {"silent", ""},
      {"half a line", "sho"},
      {"more than a request holds, no newline", std::string(4096, 'x')},
      {"a NUL before the newline", std::string("sh\0w\n", 5)},
  };
  testing::TempDir dir;
  auto holder = InstanceLock::try_acquire(dir.path());
  ASSERT_NE(holder, nullptr);
  Recorder recorder;
  holder->serve(recorder.handler(), 300ms);
  for (const Peer& peer : peers) {
    SCOPED_TRACE(peer.name);
    const int fd = raw_connect(dir.path());
    ASSERT_GE(fd, 0);
    if (!peer.bytes.empty()) {
      ASSERT_GT(::send(fd, peer.bytes.data(), peer.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask_running_instance(dir.path(), "show\n", 3s), "got:show\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ::close(fd);
  }
  // The line with a NUL is handed over as it came; only complete lines reach the handler.
  const auto seen = recorder.seen();
  for (const auto& line : seen) EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "show\n"), 4);
}

// A copy on its way out closes its socket with launches still queued on it, unread: a launch
// that reached it in that moment has nothing to hand over and tries again, as when the copy
// closes a connection without a word; it is not told the copy refused its request.
TEST(InstanceLock, ALaunchQueuedOnASocketThatClosesUnreadIsNoAnswer) {
  testing::TempDir dir;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir / "instance.sock").native();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  std::atomic<bool> stop{false};
  std::thread copies([&] {
    // One copy after another binds the socket, and ends without accepting what was queued.
    while (!stop.load()) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::unlink(path.c_str());
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(fd, 16) == 0) {
        std::this_thread::yield();
      }
      ::close(fd);
    }
  });
  int refused = 0;
  std::string why;
  for (int launch = 0; launch < 20000; ++launch) {
    try {
      const std::optional<std::string> answer = ask_running_instance(dir.path(), "show\n", 60s);
      EXPECT_TRUE(!answer || answer->empty());
    } catch (const Error& e) {
      ++refused;
      why = e.what();
    }
  }
  stop = true;
  copies.join();
  EXPECT_EQ(refused, 0) << why;
}

}  // namespace
}  // namespace korvanel::platform
