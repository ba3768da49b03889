// SCAN_IN_FLIGHT: whether a scan job is running, as the scan jobs' own events tell it.
//
// Set on every "scan-progress" (and by the scheduler just before it starts a scan), cleared on
// "scan-complete" and "scan-error". It does not count jobs: with two jobs at once, the first to
// end clears it until the other's next progress event. Atomic; read and written from any thread.
#pragma once

#include <atomic>

#include "util/json.h"

namespace korvanel {

extern std::atomic<bool> SCAN_IN_FLIGHT;

// Listener for "scan-progress": sets the flag; the payload is not read.
void mark_scan_in_flight(const Json& payload);

// Listener for "scan-complete" and "scan-error": clears the flag.
void clear_scan_in_flight(const Json& payload);

}  // namespace korvanel
