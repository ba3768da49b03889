#include "instance_handover.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/single_instance.h"
#include "support/injected_faults.h"
#include "support/test_support.h"
#include "util/os_error.h"

namespace korvanel {
namespace {

using namespace std::chrono_literals;
using Outcome = StartClaim::Outcome;

TEST(InstanceHandover, OnlyTheExactRequestLinesAreRequests) {
  struct Case {
    std::string line;
    std::optional<HandoverRequest> expected;
  };
  const std::vector<Case> cases = {
      {"show\n", HandoverRequest::Show},
      {"ping\n", HandoverRequest::Ping},
      {"show", std::nullopt},
      {"show\r\n", std::nullopt},
      {"SHOW\n", std::nullopt},
      {" show\n", std::nullopt},
      {std::string("show\0\n", 6), std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_handover_request(c.line), c.expected);
  }
  for (const auto request : {HandoverRequest::Show, HandoverRequest::Ping}) {
    EXPECT_EQ(parse_handover_request(handover_request_text(request)), request);
  }
}

TEST(InstanceHandover, TheRunningCopyShowsOnlyForShow) {
  int shown = 0;
  const auto show = [&] { ++shown; };
  EXPECT_EQ(answer_handover("ping\n", show), kHandoverAnswer);
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(answer_handover("show\n", show), kHandoverAnswer);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(answer_handover("open /etc/passwd\n", show), "error\n");
  EXPECT_EQ(shown, 1);
}

// Far past what a loaded machine takes to start or end a copy: the claim ends as soon as it can.
constexpr std::chrono::milliseconds kPatient = std::chrono::minutes(1);

TEST(InstanceHandover, ASecondLaunchHandsOverAndTheFirstRaisesItsWindowUnlessMinimized) {
  testing::TempDir dir;
  std::atomic<int> shown{0};
  StartClaim first = claim_or_hand_over(dir.path(), HandoverRequest::Show, [&] { ++shown; }, kPatient);
  ASSERT_EQ(first.outcome, Outcome::Run);
  ASSERT_NE(first.lock, nullptr);
  EXPECT_EQ(first.error, "");

  const StartClaim second = claim_or_hand_over(dir.path(), HandoverRequest::Show, [] {}, kPatient);
  EXPECT_EQ(second.outcome, Outcome::HandedOver);
  EXPECT_EQ(second.lock, nullptr);
  EXPECT_EQ(shown.load(), 1);  // answered only after the show was handed on

  // The start-at-log-in launch: a copy runs, nothing pops up.
  const StartClaim autostart = claim_or_hand_over(dir.path(), HandoverRequest::Ping, [] {}, kPatient);
  EXPECT_EQ(autostart.outcome, Outcome::HandedOver);
  EXPECT_EQ(shown.load(), 1);
}

TEST(InstanceHandover, ALaunchRacingAStartingOrEndingCopyWaitsForIt) {
  testing::TempDir dir;
  {
    // The first copy holds the lock and opens its socket only a moment later.
    auto starting = platform::InstanceLock::try_acquire(dir.path());
    ASSERT_NE(starting, nullptr);
    std::thread late([&] {
      std::this_thread::sleep_for(300ms);
      starting->serve([](std::string_view) { return std::string(kHandoverAnswer); });
    });
    const StartClaim claim = claim_or_hand_over(dir.path(), HandoverRequest::Show, [] {}, kPatient);
    late.join();
    EXPECT_EQ(claim.outcome, Outcome::HandedOver);
  }
  {
    // The first copy is on its way out: its lock goes a moment later, and this launch runs.
    auto ending = platform::InstanceLock::try_acquire(dir.path());
    ASSERT_NE(ending, nullptr);
    std::thread release([&] {
      std::this_thread::sleep_for(300ms);
      ending.reset();
    });
    StartClaim claim = claim_or_hand_over(dir.path(), HandoverRequest::Show, [] {}, kPatient);
    release.join();
    EXPECT_EQ(claim.outcome, Outcome::Run);
    EXPECT_NE(claim.lock, nullptr);
  }
  {
    // Ending while still listening: it closes connections without a word until its lock goes.
    auto ending = platform::InstanceLock::try_acquire(dir.path());
    ASSERT_NE(ending, nullptr);
    ending->serve([](std::string_view) { return std::string(); });
    std::thread release([&] {
      std::this_thread::sleep_for(300ms);
      ending.reset();
    });
    StartClaim claim = claim_or_hand_over(dir.path(), HandoverRequest::Show, [] {}, kPatient);
    release.join();
    EXPECT_EQ(claim.outcome, Outcome::Run) << claim.error;
  }
}

TEST(InstanceHandover, ACopyThatNeverAnswersMakesTheLaunchFailWithAReason) {
  testing::TempDir dir;
  auto silent = platform::InstanceLock::try_acquire(dir.path());
  ASSERT_NE(silent, nullptr);
  const auto start = std::chrono::steady_clock::now();
  const StartClaim mute = claim_or_hand_over(
      dir.path(), HandoverRequest::Show, [] {}, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatient) << "it gives up";
  EXPECT_EQ(mute.outcome, Outcome::Unreachable);
  EXPECT_EQ(mute.error, "no answer within 300 ms");

  silent->serve([](std::string_view) { return std::string("busy\x01\n"); });
  const StartClaim odd = claim_or_hand_over(
      dir.path(), HandoverRequest::Show, [] {}, 300ms);
  EXPECT_EQ(odd.outcome, Outcome::Unreachable);
  EXPECT_EQ(odd.error, "unexpected answer \"busy??\"");
}

// A lock that cannot be taken for any reason but another copy holding it (one failed open of the
// lock file, a folder in its place) ends the start with the reason: it never runs unguarded.
TEST(InstanceHandover, ALockThatCannotBeTakenRefusesTheStart) {
  testing::TempDir dir;
  const std::string advice = ". Without the lock a second copy could run on the same settings and "
                             "records. Remove or rename what is in the place of " +
                             (dir / "instance.lock").string() +
                             ", or set XDG_DATA_HOME to a folder of your own, then start Korvanel "
                             "again.";
  for (const int error : {EMFILE, EIO}) {
    const testing::FaultScope faults;
    testing::fail_next(testing::FaultCall::Open, "instance.lock", error);
    const StartClaim claim = claim_or_hand_over(dir.path(), HandoverRequest::Show, [] {});
    EXPECT_EQ(claim.outcome, Outcome::Refused);
    EXPECT_EQ(claim.lock, nullptr);
    EXPECT_EQ(claim.error, "Korvanel cannot lock its data folder " + dir.path().string() + ": " +
                               os_error_text(error) + advice);
  }
  std::filesystem::remove(dir / "instance.lock");
  std::filesystem::create_directory(dir / "instance.lock");
  const StartClaim blocked = claim_or_hand_over(dir.path(), HandoverRequest::Show, [] {});
  EXPECT_EQ(blocked.outcome, Outcome::Refused);
  EXPECT_EQ(blocked.error, "Korvanel cannot lock its data folder " + dir.path().string() + ": " +
                               os_error_text(EISDIR) + advice);
}

// A data folder on a read-only file system is no reason to refuse the start: its contents can
// still be shown. The copy runs and says the folder is read-only, and a second launch is still
// kept from running beside it, with a lock file there from earlier and without one.
TEST(InstanceHandover, AReadOnlyDataFolderRunsAndSaysSo) {
  testing::TempDir dir;
  const auto answer = testing::in_private_mount_namespace([&]() -> std::string {
    const std::filesystem::path disk = dir / "disk";
    for (const bool lock_file_there : {true, false}) {
      if (auto failed = testing::mount_small_disk(disk, 1u << 20); !failed.empty()) return failed;
      if (lock_file_there) {
        claim_or_hand_over(disk, HandoverRequest::Show, [] {}).lock.reset();
      }
      if (auto failed = testing::remount_read_only(disk); !failed.empty()) return failed;
      StartClaim first = claim_or_hand_over(disk, HandoverRequest::Show, [] {});
      const std::string where = lock_file_there ? "with a lock file: " : "without one: ";
      if (first.outcome != Outcome::Run) return where + "refused: " + first.error;
      if (first.error.find("the data folder " + disk.string() + " is on a read-only file system") !=
          0) {
        return where + "said: " + first.error;
      }
      if (!platform::InstanceLock::try_acquire(disk)) {
        // Held: a second copy does not take it.
      } else {
        return where + "a second lock was taken beside the first";
      }
      first.lock.reset();
      if (!platform::InstanceLock::try_acquire(disk)) return where + "not given back";
      if (::umount(disk.c_str()) != 0) return "umount failed";
    }
    return {};
  });
  if (!answer) GTEST_SKIP() << "needs root and a mount namespace of its own";
  EXPECT_EQ(*answer, "");
}

}  // namespace
}  // namespace korvanel
