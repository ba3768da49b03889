#include "util/thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "util/error.h"

namespace korvanel {
namespace {

TEST(Threads, AFailingBodyIsReportedAndEndsOnlyItsThread) {
  ::testing::internal::CaptureStderr();
  std::atomic<bool> after{false};
  auto failing = spawn_thread("failing", [] { throw Error("boom"); });
  failing.join();
  auto healthy = spawn_thread("healthy", [&] { after = true; });
  healthy.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(after);
  EXPECT_THAT(err, ::testing::MatchesRegex("PANIC: panicked at tests/util/thread_test.cpp:[0-9]+:[0-9]+:\nboom\n"));
}

TEST(Threads, RunGuardedReportsForeignExceptionsAtTheCallSite) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run_guarded([] { throw 42; }));
  EXPECT_TRUE(run_guarded([] {}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::MatchesRegex("PANIC: panicked at tests/util/thread_test.cpp:[0-9]+:[0-9]+\n"));
}

}  // namespace
}  // namespace korvanel
