// The boot-time scan: 30 seconds after start, a quick scan job when the user has boot scans on,
// the last one is at least six hours old and no other scan is in flight.
//
// Runs once per process on a thread of its own and makes one decision. The clock, the wait and
// the scan starter are injected so tests need not wait.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "app_handle.h"
#include "tray.h"
#include "util/clock.h"

namespace korvanel {

inline constexpr std::chrono::seconds kBootScanDelay{30};
inline constexpr std::int64_t kBootScanSpacingSecs = 21'600;

struct BootScanContext {
  std::shared_ptr<AppHandle> app;
  StartScanJob start_scan_job;
  const Clock* clock = nullptr;                  // the system clock when null
  const std::atomic<bool>* in_flight = nullptr;  // SCAN_IN_FLIGHT when null
  // Waits; false when the wait was cut short (the program is ending), which ends the scan too.
  std::function<bool(std::chrono::milliseconds)> sleep;
  // One line for standard error (without its line break).
  std::function<void(std::string_view line)> report;
};

// The thread's body.
void boot_scan(const BootScanContext& context);

}  // namespace korvanel
