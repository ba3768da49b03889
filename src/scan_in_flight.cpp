/*
 * Holds one process-wide flag that event listeners set and clear, ignoring their payloads.
 */
#include "scan_in_flight.h"

namespace korvanel {

std::atomic<bool> SCAN_IN_FLIGHT{false};

void mark_scan_in_flight(const Json&) { SCAN_IN_FLIGHT.store(true); }

void clear_scan_in_flight(const Json&) { SCAN_IN_FLIGHT.store(false); }

}  // namespace korvanel
