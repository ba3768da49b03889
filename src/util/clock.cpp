/*
 * Reads the system clock as Unix milliseconds or whole seconds.
 */
#include "util/clock.h"

#include <chrono>

namespace korvanel {

std::uint64_t Clock::unix_secs() const {
  const std::int64_t ms = unix_ms();
  // The sign is tested before the cast, which would turn a negative time into a huge unsigned
  // number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

std::int64_t SystemClock::unix_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

std::int64_t now_unix_ms() {
  const std::int64_t ms = system_clock().unix_ms();
  return ms < 0 ? 0 : ms;
}

std::uint64_t now_unix_secs() { return system_clock().unix_secs(); }

}  // namespace korvanel
