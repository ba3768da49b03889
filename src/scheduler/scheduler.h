// Scheduled scans: every day at a time of day, every week on a weekday at a time of day, or every
// so many hours. A loop looks at the schedule once a minute and starts an ordinary scan job when
// the next scheduled time has come; two commands show the next run and run the schedule at once.
//
// Times are instants (Unix seconds) read on the machine's local wall clock (the TZ rules of the
// C library, through localtime_r, with the system zone re-read before each computation so a
// change of zone counts at once). A local time of day that a daylight-saving change skips or
// repeats on the day in question gives no run for that day. Starting a scheduled scan claims the
// process-wide scan-in-flight flag with one compare-exchange, so a tick and the command can never
// both start one. The settings are read afresh on every tick and command; nothing else is kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_handle.h"
#include "records/settings.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/runtime.h"

namespace korvanel::scheduler {

// An instant with the local UTC offset in force at it.
struct LocalTime {
  std::int64_t unix_secs = 0;
  std::int32_t utc_offset_secs = 0;
  bool operator==(const LocalTime&) const = default;
};

// The instant on the local clock; none outside what the C library (and RFC 3339's four-digit
// years) can show.
std::optional<LocalTime> local_time_at(std::int64_t unix_secs);

// "2025-03-30T03:00:00+02:00"
std::string rfc3339(const LocalTime& time);

// The first scheduled time after `reference_unix`, or none (schedule off; a daily or weekly time
// of day that the reference's local date skips or repeats). An interval schedule that has never
// run is due at the reference itself, so it starts at the next tick; after that it runs `hours`
// after each recorded start.
std::optional<LocalTime> next_run(const Settings& settings, std::int64_t reference_unix);

// Starts a scan job of `kind` ("quick", "full", "smart" or a folder); the job runs by itself.
using StartScanJob = std::function<void(std::string_view kind, std::shared_ptr<AppHandle> app)>;

struct Context {
  std::shared_ptr<AppHandle> app;
  StartScanJob start_scan_job;
  std::atomic<bool>* in_flight = nullptr;  // SCAN_IN_FLIGHT when null
  const Clock* clock = nullptr;            // the system clock when null
  std::ostream* log = nullptr;             // standard error when null
};

// The program's context: api::start_scan_job, SCAN_IN_FLIGHT, the system clock, standard error.
Context program_context(std::shared_ptr<AppHandle> app);

// Sets the scan-in-flight flag, starts the job of schedule_scan_type and records the start in
// last_scheduled_run (a failed save is logged as "scheduler save_settings_sync failed: ..."). A
// job that cannot be started clears the flag again and its error is thrown.
void run_scheduled_scan(const Context& context, const Settings& settings);

// One tick a minute on `sleeper` (the first a minute after the start) until it is stopped: the
// scheduled scan starts at the first tick at or after its time, unless a scan is in flight.
void run_loop(const Context& context, Sleeper& sleeper);

// The program's task: program_context and the runtime's sleeper. Never returns while the program
// runs.
void run_loop(std::shared_ptr<AppHandle> app);

// get_next_scheduled_run: {iso, seconds_from_now, kind, scan_type}, or null without a next run.
Json get_next_scheduled_run(const Context& context);

// trigger_scheduled_scan_now: runs the scheduled scan whether or not the schedule is on. Throws
// "a scan is already in flight".
void trigger_scheduled_scan_now(const Context& context);

}  // namespace korvanel::scheduler
