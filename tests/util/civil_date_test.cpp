/*
 * Checks the conversion between dates and day numbers in both directions, with day 0 at
 * 1970-01-01, and division that rounds down.
 */
#include "util/civil_date.h"

#include <gtest/gtest.h>

namespace korvanel {
namespace {

TEST(CivilDate, DayNumbersRoundTripAcrossEpochsAndLeapDays) {
  const std::pair<std::int64_t, CivilDate> cases[] = {
      {0, {1970, 1, 1}},        {-1, {1969, 12, 31}},      {19'782, {2024, 2, 29}},
      {11'017, {2000, 3, 1}},   {-719'468, {0, 3, 1}},     {-719'469, {0, 2, 29}},
      {2'932'896, {9999, 12, 31}},
  };
  for (const auto& [days, date] : cases) {
    EXPECT_EQ(civil_from_days(days), date) << days;
    EXPECT_EQ(days_from_civil(date), days) << days;
  }
  // Steps of 997 days reach varied months and years without trying all 1.6 million days.
  for (std::int64_t days = -800'000; days < 800'000; days += 997) {
    EXPECT_EQ(days_from_civil(civil_from_days(days)), days);
  }
}

TEST(CivilDate, FloorDivisionRoundsDown) {
  // Plain C++ division would give 0 here, and -1 for -1001.
  EXPECT_EQ(floor_div(-1, 1000), -1);
  EXPECT_EQ(floor_div(-1000, 1000), -1);
  EXPECT_EQ(floor_div(-1001, 1000), -2);
  EXPECT_EQ(floor_div(999, 1000), 0);
}

}  // namespace
}  // namespace korvanel
