#include "scheduler/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <limits>
#include <vector>

#include "api/scan_jobs.h"
#include "scan_in_flight.h"
#include "util/civil_date.h"

namespace korvanel::scheduler {
namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::chrono::seconds kTick{60};
// 9999-12-31T23:59:59Z and 0000-01-01T00:00:00Z: RFC 3339 has four-digit years.
constexpr std::int64_t kLatest = 253402300799;
constexpr std::int64_t kEarliest = -62167219200;

// A date and time of day on the local wall clock.
struct Wall {
  std::int64_t year;
  int month;  // 1-12
  int day;    // 1-31
  int hour;
  int minute;
  int second;
};

// The C library reads the system zone once and localtime_r never looks again, so a zone changed
// while the program runs would count only from the next start. tzset re-reads it (a stat when
// nothing changed); every public computation calls this first.
void refresh_zone() { ::tzset(); }

std::optional<std::tm> local_tm(std::int64_t unix_secs) {
  if (unix_secs < kEarliest || unix_secs > kLatest) return std::nullopt;
  const auto t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

Wall wall_of(const std::tm& tm) {
  return Wall{
      tm.tm_year + std::int64_t{1900}, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// The wall clock read as if it were UTC.
std::int64_t naive_secs(const Wall& w) {
  return days_from_civil({w.year, w.month, w.day}) * kDay + w.hour * 3600 + w.minute * 60 + w.second;
}

bool same_wall(const Wall& a, const Wall& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

// The instant at which the local clock shows `wall`, when there is exactly one. A time that a
// change of offset skips has none; one that it repeats has two. Every instant that shows `wall`
// lies within a day of its naive reading (offsets stay below 24 hours), and the offsets in force
// there are those seen a day either side and at the naive reading itself.
std::optional<std::int64_t> unique_instant(const Wall& wall) {
  const std::int64_t naive = naive_secs(wall);
  std::vector<std::int64_t> offsets;
  for (const std::int64_t probe : {naive - kDay, naive, naive + kDay}) {
    if (const auto tm = local_tm(probe)) offsets.push_back(tm->tm_gmtoff);
  }
  std::vector<std::int64_t> instants;
  for (const std::int64_t offset : offsets) {
    const std::int64_t t = naive - offset;
    const auto tm = local_tm(t);
    if (!tm || !same_wall(wall_of(*tm), wall)) continue;
    if (std::find(instants.begin(), instants.end(), t) == instants.end()) instants.push_back(t);
  }
  if (instants.size() != 1) return std::nullopt;
  return instants.front();
}

std::optional<LocalTime> at(std::int64_t unix_secs) { return local_time_at(unix_secs); }

std::atomic<bool>& flag_of(const Context& context) {
  return context.in_flight != nullptr ? *context.in_flight : SCAN_IN_FLIGHT;
}

const Clock& clock_of(const Context& context) {
  return context.clock != nullptr ? *context.clock : system_clock();
}

std::ostream& log_of(const Context& context) {
  return context.log != nullptr ? *context.log : std::cerr;
}

std::int64_t now_secs(const Context& context) {
  // Whole seconds, rounded down also before 1970.
  const std::int64_t ms = clock_of(context).unix_ms();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// Takes the scan-in-flight flag: false when a scan already holds it.
bool claim(std::atomic<bool>& flag) {
  bool expected = false;
  return flag.compare_exchange_strong(expected, true);
}

}  // namespace

std::optional<LocalTime> local_time_at(std::int64_t unix_secs) {
  refresh_zone();
  const auto tm = local_tm(unix_secs);
  if (!tm) return std::nullopt;
  return LocalTime{unix_secs, static_cast<std::int32_t>(tm->tm_gmtoff)};
}

std::string rfc3339(const LocalTime& time) {
  const std::int64_t local = time.unix_secs + time.utc_offset_secs;
  const std::int64_t days = floor_div(local, kDay);
  const std::int64_t secs = local - days * kDay;
  const auto [year, month, day] = civil_from_days(days);
  const std::int32_t offset = time.utc_offset_secs;
  const std::int32_t magnitude = offset < 0 ? -offset : offset;
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", year, month,
                                 day, secs / 3600, secs / 60 % 60, secs % 60,
                                 offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
  if (magnitude % 60 != 0) text += fmt::format(":{:02}", magnitude % 60);
  return text;
}

std::optional<LocalTime> next_run(const Settings& settings, std::int64_t reference) {
  if (!settings.schedule_enabled) return std::nullopt;
  refresh_zone();

  if (settings.schedule_kind == "interval") {
    const std::int64_t hours =
        settings.schedule_interval_hours == 0 ? 1 : std::int64_t{settings.schedule_interval_hours};
    const std::int64_t last = settings.last_scheduled_run;
    // Never run (or a stored time no clock can show): due now, so the first interval counts
    // from the first scheduled start.
    if (last <= 0 || last > kLatest) return at(reference);
    return at(last + hours * 3600);
  }

  const auto today = local_tm(reference);
  if (!today) return std::nullopt;
  const std::uint32_t minutes =
      std::min<std::uint32_t>(settings.schedule_time_of_day_minutes, 1439);
  Wall wall = wall_of(*today);
  wall.hour = static_cast<int>(minutes / 60);
  wall.minute = static_cast<int>(minutes % 60);
  wall.second = 0;
  const std::optional<std::int64_t> candidate = unique_instant(wall);
  if (!candidate) return std::nullopt;

  if (settings.schedule_kind == "weekly") {
    const int target = static_cast<int>(settings.schedule_weekday % 7);
    std::int64_t days = (target - today->tm_wday + 7) % 7;
    if (days == 0 && *candidate <= reference) days = 7;
    // Exact days of seconds: across a daylight-saving change this lands an hour off the wall
    // clock, which only shows in the next run reported the week before it.
    return at(*candidate + days * kDay);
  }
  return at(*candidate <= reference ? *candidate + kDay : *candidate);
}

void run_scheduled_scan(const Context& context, const Settings& settings) {
  std::atomic<bool>& flag = flag_of(context);
  flag.store(true);
  try {
    context.start_scan_job(settings.schedule_scan_type, context.app);
  } catch (...) {
    flag.store(false);
    throw;
  }
  const std::int64_t now = now_secs(context);
  try {
    settings::update_settings(*context.app,
                              [now](Settings& fresh) { fresh.last_scheduled_run = now; });
  } catch (const std::exception& e) {
    log_of(context) << fmt::format("scheduler save_settings_sync failed: {}\n", e.what())
                    << std::flush;
  }
}

void run_loop(const Context& context, Sleeper& sleeper) {
  std::int64_t previous = now_secs(context);
  while (sleeper.sleep_for(kTick)) {
    const std::int64_t now = now_secs(context);
    try {
      const Settings settings = settings::load_settings(*context.app);
      if (settings.schedule_enabled) {
        const std::optional<LocalTime> next = next_run(settings, previous);
        if (next && next->unix_secs <= now && claim(flag_of(context))) {
          run_scheduled_scan(context, settings);
        }
      }
    } catch (const std::exception& e) {
      log_of(context) << fmt::format("[korvanel] scheduler: {}\n", e.what()) << std::flush;
    }
    previous = now;
  }
}

Context program_context(std::shared_ptr<AppHandle> app) {
  Context context;
  context.app = std::move(app);
  context.start_scan_job = [](std::string_view kind, std::shared_ptr<AppHandle> handle) {
    api::start_scan_job(std::string(kind), std::move(handle));
  };
  return context;
}

void run_loop(std::shared_ptr<AppHandle> app) {
  run_loop(program_context(std::move(app)), runtime().sleeper());
}

Json get_next_scheduled_run(const Context& context) {
  const Settings settings = settings::load_settings(*context.app);
  const std::int64_t now = now_secs(context);
  const std::optional<LocalTime> next = next_run(settings, now);
  if (!next) return nullptr;
  Json answer = Json::object();
  answer["iso"] = rfc3339(*next);
  answer["seconds_from_now"] = std::max<std::int64_t>(0, next->unix_secs - now);
  answer["kind"] = settings.schedule_kind;
  answer["scan_type"] = settings.schedule_scan_type;
  return answer;
}

void trigger_scheduled_scan_now(const Context& context) {
  // Read before the flag is claimed: a read that fails must not leave it held.
  const Settings settings = settings::load_settings(*context.app);
  if (!claim(flag_of(context))) throw Error("a scan is already in flight");
  run_scheduled_scan(context, settings);
}

}  // namespace korvanel::scheduler
