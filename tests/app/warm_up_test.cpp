/*
 * Checks the text form of durations and that a warm-up reports two lines, the signature database
 * before the YARA engine.
 */
#include "warm_up.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvanel {
namespace {

TEST(DurationNotation, PicksTheLargestWholeUnit) {
  using std::chrono::nanoseconds;
  // 999'999'999 ns falls short of one second, so it stays in milliseconds; the remainder becomes a
  // fraction without trailing zeros.
  const std::pair<std::int64_t, const char*> cases[] = {
      {2'000'000'000, "2s"},      {1'500'000'000, "1.5s"},        {12'345'678, "12.345678ms"},
      {250'000, "250\xC2\xB5s"},  {870, "870ns"},                 {0, "0ns"},
      {1'000'000, "1ms"},         {1'000'000'001, "1.000000001s"}, {999'999'999, "999.999999ms"},
      {1'001, "1.001\xC2\xB5s"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(duration_notation(nanoseconds(ns)), text) << ns;
}

TEST(WarmUp, LogsBothTimings) {
  std::vector<std::string> lines;
  warm_up([&](std::string_view line) { lines.emplace_back(line); });
  // Stops the test here, since indexing a missing line below would be undefined.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("warm: signature DB ready in ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("warm: YARA engine ready in ")) << lines[1];
}

}  // namespace
}  // namespace korvanel
