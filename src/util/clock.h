// Wall-clock time as the stores and records keep it.
//
// Components that stamp records take a Clock so tests can fix the time; the free functions read
// the system clock. Times before 1970 read as 0 in the unsigned forms.
#pragma once

#include <cstdint>

namespace korvanel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 UTC; negative before it.
  virtual std::int64_t unix_ms() const = 0;

  // Whole seconds since 1970, 0 before it.
  std::uint64_t unix_secs() const;
};

class SystemClock final : public Clock {
 public:
  std::int64_t unix_ms() const override;
};

// A clock that stays where a test puts it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t unix_ms) : now_ms_(unix_ms) {}
  std::int64_t unix_ms() const override { return now_ms_; }
  void set_unix_ms(std::int64_t unix_ms) { now_ms_ = unix_ms; }
  void advance_ms(std::int64_t ms) { now_ms_ += ms; }

 private:
  std::int64_t now_ms_;
};

// The process's system clock.
const Clock& system_clock();

// Unix milliseconds of the system clock (0 before 1970).
std::int64_t now_unix_ms();

// Unix seconds of the system clock (0 before 1970).
std::uint64_t now_unix_secs();

}  // namespace korvanel
