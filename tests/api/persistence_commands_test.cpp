#include <gtest/gtest.h>

#include "api/dispatch_helpers.h"
#include "support/test_support.h"

namespace korvanel::api {
namespace {

TEST(PersistenceCommands, ScanAnswersAListThenRefusesWithTheRateLimitText) {
  const auto app = std::make_shared<testing::NoAppDataHandle>();
  // The program's one limit: only an earlier run of this test in the process (--gtest_repeat) may
  // have taken it, and then the first call is refused as well (or passes, 30 s later).
  static bool ran_before = false;
  const auto first = testing::call(app, "scan_persistence_now");
  ASSERT_TRUE(first.has_value());
  if (ran_before && !first->ok) {
    EXPECT_TRUE(first->text.starts_with("persistence scan rate-limited; try again in "))
        << first->text;
  } else {
    ASSERT_TRUE(first->ok) << first->text;
    EXPECT_TRUE(first->json().is_array());
  }
  ran_before = true;

  const auto second = testing::call(app, "scan_persistence_now");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->ok);
  EXPECT_TRUE(second->text == "persistence scan rate-limited; try again in 29s" ||
              second->text == "persistence scan rate-limited; try again in 30s")
      << second->text;
}

TEST(PersistenceCommands, ProcessAnalysisAnswersAList) {
  const auto app = std::make_shared<testing::NoAppDataHandle>();
  const auto answer = testing::call(app, "analyze_processes_now");
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok) << answer->text;
  EXPECT_TRUE(answer->json().is_array());
}

}  // namespace
}  // namespace korvanel::api
