/*
 * Runs small bodies through run_on_large_stack and looks at what comes back. The call returns only
 * after the body has ended, so the tests read the locals the body filled, or the captured stderr,
 * straight afterwards.
 */
#include "shell/stack_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

namespace korvanel::shell {
namespace {

TEST(StackThread, RunsTheBodyOnANamedThreadWithTheLargeStack) {
  std::size_t stack = 0;
  // Linux limits a thread name to 16 bytes with its terminating null, so the 14 characters of
  // create-context fit whole.
  char name[16] = {};
  const bool ok = run_on_large_stack("create-context", kConfigStackBytes, [&] {
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
  });
  EXPECT_TRUE(ok);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_STREQ(name, "create-context");
}

TEST(StackThread, AFailingBodyIsReportedAndReturnsFalse) {
  ::testing::internal::CaptureStderr();
  const bool ok = run_on_large_stack("create-context", kConfigStackBytes,
                                     [] { throw std::runtime_error("no assets"); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_NE(err.find("PANIC: panicked at "), std::string::npos) << err;
  EXPECT_NE(err.find("no assets"), std::string::npos) << err;
}

}  // namespace
}  // namespace korvanel::shell
