#include "boot_scan.h"

#include <fmt/format.h>

#include "records/settings.h"
#include "scan_in_flight.h"

namespace korvanel {

void boot_scan(const BootScanContext& context) {
  if (context.sleep && !context.sleep(kBootScanDelay)) return;
  Settings settings;
  try {
    settings = settings::load_settings(*context.app);
  } catch (const std::exception& e) {
    // Whether the user wants it, and when it last ran, are unknown: the next start decides.
    context.report(fmt::format("boot scan: settings could not be read: {}", e.what()));
    return;
  }
  if (!settings.boot_scan_enabled) return;
  const Clock& clock = context.clock != nullptr ? *context.clock : system_clock();
  const auto now = static_cast<std::int64_t>(clock.unix_secs());
  // A last run in the future (the clock was turned back) also lands here.
  if (now - settings.last_boot_scan < kBootScanSpacingSecs) return;
  const std::atomic<bool>& in_flight =
      context.in_flight != nullptr ? *context.in_flight : SCAN_IN_FLIGHT;
  if (in_flight.load()) {
    context.report("[korvanel] boot scan: skipping, another scan is in flight");
    return;
  }
  context.report("[korvanel] running boot-time quick scan");
  if (context.start_scan_job) context.start_scan_job("quick", context.app);
  try {
    settings::update_settings(*context.app, [now](Settings& s) { s.last_boot_scan = now; });
  } catch (const std::exception& e) {
    context.report(fmt::format("boot scan settings save failed: {}", e.what()));
  }
}

}  // namespace korvanel
