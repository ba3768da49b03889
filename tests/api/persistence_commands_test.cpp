#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "api/dispatch_helpers.h"
#include "support/test_support.h"

namespace korvanel::api {
namespace {

TEST(PersistenceCommands, ScanAnswersAListThenRefusesWithTheRateLimitText) {
  const auto app = std::make_shared<testing::NoAppDataHandle>();
  // The program's one limit: only an earlier run of this test in the process (--gtest_repeat) may
  // have taken it, and then the first call is refused as well (or passes, 30 s later).
  static bool ran_before = false;
  const auto started = std::chrono::steady_clock::now();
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
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->ok);
  // The seconds left are 30 less the time since the first scan started, in whole seconds: the
  // first is a real scan of this system, which takes over a second under the sanitizers.
  const std::string prefix = "persistence scan rate-limited; try again in ";
  ASSERT_TRUE(second->text.starts_with(prefix) && second->text.ends_with("s")) << second->text;
  const int left = std::stoi(second->text.substr(prefix.size()));
  const auto fewest = 30 - std::chrono::ceil<std::chrono::seconds>(elapsed).count();
  EXPECT_GE(left, std::max<std::int64_t>(fewest, 1)) << second->text;
  EXPECT_LE(left, 30) << second->text;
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
