/*
 * Checks how milliseconds become whole seconds, on a manual clock and on the system's.
 */
#include "util/clock.h"

#include <gtest/gtest.h>

namespace korvanel {
namespace {

TEST(Clock, SecondsAreZeroBefore1970) {
  ManualClock clock(-5'000);
  EXPECT_EQ(clock.unix_secs(), 0u);
  clock.set_unix_ms(1'700'000'000'999);
  EXPECT_EQ(clock.unix_secs(), 1'700'000'000u);
}

TEST(Clock, SystemClockIsPlausible) {
  EXPECT_GT(now_unix_ms(), 1'600'000'000'000);
  // Two separate readings, so a second may turn between them.
  EXPECT_NEAR(static_cast<double>(now_unix_secs()), static_cast<double>(now_unix_ms() / 1000), 2);
}

}  // namespace
}  // namespace korvanel
