/*
 * Exercises thread start-up, guarded calls and the Runtime through their visible effects: text on
 * stderr, atomics and a task log. The stderr tests capture first, run bodies that throw, then
 * match the whole report. The Runtime tests keep their results outside an inner scope, because
 * leaving it destroys the Runtime, and the final counts are read after that.
 */
#include "util/thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/runtime.h"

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
  // An int carries no message, so the report stops after line and column, without the colon and
  // text that Error("boom") gets.
  EXPECT_THAT(err, ::testing::MatchesRegex("PANIC: panicked at tests/util/thread_test.cpp:[0-9]+:[0-9]+\n"));
}

}  // namespace
TEST(Runtime, OrderedTasksRunOneAtATimeInTheirOrderOffTheCallersThread) {
  std::vector<int> order;  // touched by the ordered thread only, read after shutdown
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> on_caller{false};
  const auto caller = std::this_thread::get_id();
  {
    Runtime runtime(4);
    for (int i = 0; i < 50; ++i) {
      runtime.spawn_ordered([&, i] {
        // fetch_add returns the count before the increment, so anything but 0 means another task
        // has not yet reached its fetch_sub.
        if (running.fetch_add(1) != 0) overlapped = true;
        if (std::this_thread::get_id() == caller) on_caller = true;
        // Tasks 0, 10, 20, 30 and 40 linger, which gives a later task the chance to overtake if
        // ordering fails.
        if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        order.push_back(i);
        running.fetch_sub(1);
      });
    }
  }
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(on_caller.load());
}

// Loops that wait for the runtime's end each hold a thread of their own: a pool of one thread
// still runs its tasks while they wait, and shutting down ends and joins them.
TEST(Runtime, LoopsDoNotHoldPoolThreads) {
  std::atomic<int> loops_ended{0};
  {
    Runtime runtime(1);
    for (const char* name : {"loop-a", "loop-b"}) {
      runtime.spawn_loop(name, [&runtime, &loops_ended] {
        // The loop ends when sleep_for returns false; with an hour per sleep, the test finishes
        // promptly only if shutdown cuts the sleep short.
        while (runtime.sleeper().sleep_for(std::chrono::hours(1))) {
        }
        ++loops_ended;
      });
    }
    std::promise<void> ran;
    runtime.spawn([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_EQ(loops_ended.load(), 2);
}

}  // namespace korvanel
