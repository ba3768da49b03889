/*
 * Checks the text built for a panic and where it goes: standard error with or without a logger,
 * and the logger too while one is set.
 */
#include "panic_hook.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvanel {
namespace {

TEST(PanicReport, FormsTheLocationAndMessage) {
  EXPECT_EQ(panic_report({"src/lib.rs", 12, 5, "boom"}), "panicked at src/lib.rs:12:5:\nboom");
  EXPECT_EQ(panic_report({"src/lib.rs", 12, 5, ""}), "panicked at src/lib.rs:12:5:\n");
  // An empty message still ends in ":\n", while nullopt stops after the column.
  EXPECT_EQ(panic_report({"src/lib.rs", 12, 5, std::nullopt}), "panicked at src/lib.rs:12:5");
}

TEST(PanicHook, WritesStandardErrorAndTheLoggerOnceInstalled) {
  std::vector<std::string> logged;
  ::testing::internal::CaptureStderr();
  panic_hook({"src/a.cpp", 1, 2, "before"});
  set_panic_logger([&](std::string_view line) { logged.emplace_back(line); });
  panic_hook({"src/a.cpp", 3, 4, "after"});
  // The lambda holds logged by reference, so it is cleared before that vector goes out of scope.
  set_panic_logger({});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "PANIC: panicked at src/a.cpp:1:2:\nbefore\nPANIC: panicked at src/a.cpp:3:4:\nafter\n");
  EXPECT_EQ(logged, std::vector<std::string>{"PANIC: panicked at src/a.cpp:3:4:\nafter"});
}

TEST(PanicHook, NonTextPayloadsEndAfterTheColumn) {
  ::testing::internal::CaptureStderr();
  report_panic(std::make_exception_ptr(7), std::source_location::current());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // rfind from position 0 can match only at the start, making this a prefix check.
  EXPECT_EQ(err.rfind("PANIC: panicked at tests/app/panic_hook_test.cpp:", 0), 0u) << err;
  EXPECT_EQ(err.find(":\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace korvanel
