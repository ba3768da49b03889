/*
 * Checks the scheduler at three levels: turning instants into local time text, computing the next
 * run from settings and a reference instant, and starting scans through a context, either by a
 * direct trigger or by the loop. The first two compare results with tables of fixed instants. The
 * last shares a fixture that joins a settings file in a temporary folder, a manual clock, an
 * in-flight flag and a recording job starter. Loop tests need no real waiting, because their
 * sleeper advances the same clock the loop reads. Expected texts depend on the process time zone
 * being Berlin, which is set before the first test runs.
 */
#include "scheduler/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <sstream>
#include <thread>

#include "platform/without_file_access_rights.h"
#include "records/store_fixture.h"
#include "support/test_support.h"

namespace korvanel::scheduler {
namespace {

using ::testing::HasSubstr;

// Unix seconds of a UTC date and time.
std::int64_t utc(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 10 January 2024 is stored as year 124,
  // month 0, day 10.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC whatever TZ says, so expected instants do not depend on the
  // zone handling under test.
  return static_cast<std::int64_t>(::timegm(&tm));
}

// Berlin wall-clock times; the offset is the one in force (CET +1, CEST +2).
std::int64_t cet(int y, int mo, int d, int h, int mi, int s = 0) {
  return utc(y, mo, d, h, mi, s) - 3600;
}
// The caller picks cet or cest; neither checks the date. For example, cest(2024, 7, 1, 23, 59, 7)
// is 21:59:07 UTC. On 30 March 2025 times before 02:00 still take cet, and those from 03:00 on
// take cest.
std::int64_t cest(int y, int mo, int d, int h, int mi, int s = 0) {
  return utc(y, mo, d, h, mi, s) - 7200;
}

// Every test here reads wall clocks in Berlin, whose 2025 changes are 30 March 02:00 -> 03:00 and
// 26 October 03:00 -> 02:00.
class BerlinTime : public ::testing::Environment {
 public:
  // Environments are set up after static initialisation and before the first test, so code that
  // needs Berlin time must run inside a test, not in a global initialiser. An inherited TZ is
  // overwritten.
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
};
// The initialiser registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so it must not be deleted here.
const auto* const kBerlin = ::testing::AddGlobalTestEnvironment(new BerlinTime);

TEST(LocalTimeTest, TheTestTimeZoneIsLoaded) {
  // With no zone data the C library falls back to UTC, and the offset would be 0. This check names
  // that cause directly, where the other tests would only show texts that differ by an hour or
  // two.
  ASSERT_EQ(local_time_at(utc(2024, 1, 10, 12, 0))->utc_offset_secs, 3600)
      << "Europe/Berlin missing: install tzdata";
  EXPECT_EQ(local_time_at(utc(2024, 7, 10, 12, 0))->utc_offset_secs, 7200);
}

TEST(LocalTimeTest, Rfc3339CarriesTheOffset) {
  EXPECT_EQ(rfc3339(*local_time_at(cet(2024, 1, 10, 3, 0))), "2024-01-10T03:00:00+01:00");
  EXPECT_EQ(rfc3339(*local_time_at(cest(2024, 7, 1, 23, 59, 7))), "2024-07-01T23:59:07+02:00");
  // 04:30 UTC less five and a half hours is 23:00 on the day before, so the offset has to move the
  // date and the year as well as the hour.
  EXPECT_EQ(rfc3339(LocalTime{utc(2024, 1, 1, 4, 30), -5 * 3600 - 1800}),
            "2023-12-31T23:00:00-05:30");
  // This instant is -1, so the split into days and seconds must round down for times before 1970.
  EXPECT_EQ(rfc3339(LocalTime{utc(1969, 12, 31, 23, 59, 59), 0}), "1969-12-31T23:59:59+00:00");
  // The year of this instant does not fit the int in std::tm, so the conversion has to report an
  // empty optional.
  EXPECT_FALSE(local_time_at(std::numeric_limits<std::int64_t>::max()));
}

// Minutes count from midnight, so 180 is 03:00 and 150 is 02:30. Fields not set here, such as the
// scan type and the last scheduled run, keep their defaults, and some tests rely on that. Interval
// schedules do not use the minutes.
Settings schedule(std::string kind, std::uint32_t minutes, std::uint32_t weekday = 0) {
  Settings s = Settings::defaults();
  s.schedule_enabled = true;
  s.schedule_kind = std::move(kind);
  s.schedule_time_of_day_minutes = minutes;
  s.schedule_weekday = weekday;
  return s;
}

// An empty result becomes "none", so a table can hold both outcomes in one string column.
std::string next_text(const Settings& s, std::int64_t reference) {
  const std::optional<LocalTime> next = next_run(s, reference);
  return next ? rfc3339(*next) : "none";
}

TEST(NextRunTest, Daily) {
  struct Case {
    const char* name;
    Settings settings;
    std::int64_t reference;
    const char* next;
  };
  Settings off = schedule("daily", 180);
  off.schedule_enabled = false;
  // The next run is strictly later than the reference: at exactly 03:00 the answer is tomorrow.
  // 5000 minutes is limited to 1439, which is 23:59. A 02:30 that is skipped or repeated on the
  // reference's own date gives none, even when the reference is already 22:00 that day. Tomorrow
  // is today's instant plus 86400 seconds: 29 March 03:00 CET becomes 30 March 03:00 CET, which
  // clocks show as 04:00 CEST.
  const Case cases[] = {
      {"a minute before", schedule("daily", 180), cet(2024, 1, 10, 2, 59),
       "2024-01-10T03:00:00+01:00"},
      {"at the time", schedule("daily", 180), cet(2024, 1, 10, 3, 0), "2024-01-11T03:00:00+01:00"},
      {"after it", schedule("daily", 180), cet(2024, 1, 10, 3, 0, 1), "2024-01-11T03:00:00+01:00"},
      {"minutes above a day", schedule("daily", 5000), cet(2024, 1, 10, 12, 0),
       "2024-01-10T23:59:00+01:00"},
      {"midnight", schedule("daily", 0), cet(2024, 1, 10, 12, 0), "2024-01-11T00:00:00+01:00"},
      {"other letter case is daily", schedule("Weekly", 180), cet(2024, 1, 10, 2, 0),
       "2024-01-10T03:00:00+01:00"},
      {"any other kind is daily", schedule("hourly", 180), cet(2024, 1, 10, 2, 0),
       "2024-01-10T03:00:00+01:00"},
      {"schedule off", off, cet(2024, 1, 10, 2, 0), "none"},
      {"skipped time on the day of the change", schedule("daily", 150), cet(2025, 3, 30, 0, 30),
       "none"},
      {"skipped time, later that day", schedule("daily", 150), cest(2025, 3, 30, 22, 0), "none"},
      {"repeated time on the day of the change", schedule("daily", 150), cest(2025, 10, 26, 0, 30),
       "none"},
      {"03:00 exists on the spring day", schedule("daily", 180), cet(2025, 3, 30, 0, 30),
       "2025-03-30T03:00:00+02:00"},
      // A day of seconds added across the change lands an hour off the wall clock.
      {"day before spring forward", schedule("daily", 180), cet(2025, 3, 29, 4, 0),
       "2025-03-30T04:00:00+02:00"},
      {"day before fall back", schedule("daily", 180), cest(2025, 10, 25, 4, 0),
       "2025-10-26T02:00:00+01:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_text(c.settings, c.reference), c.next) << c.name;
  }
}

// Weekdays count from Sunday as 0 and wrap at 7, so 9 is 2, Tuesday. The days ahead are the
// difference modulo 7: from Wednesday (3) to Monday (1) is 5, so 10 January leads to the 15th. The
// same weekday at or after its time moves a full week on.
TEST(NextRunTest, Weekly) {
  struct Case {
    const char* name;
    std::uint32_t weekday;
    std::uint32_t minutes;
    std::int64_t reference;
    const char* next;
  };
  // 2024-01-14 is a Sunday, 2024-01-10 a Wednesday, 2025-03-30 the Sunday of the spring change.
  const Case cases[] = {
      {"Sunday before the time", 0, 180, cet(2024, 1, 14, 2, 0), "2024-01-14T03:00:00+01:00"},
      {"Sunday at the time", 0, 180, cet(2024, 1, 14, 3, 0), "2024-01-21T03:00:00+01:00"},
      {"Sunday after the time", 0, 180, cet(2024, 1, 14, 9, 0), "2024-01-21T03:00:00+01:00"},
      {"Wednesday to Monday", 1, 180, cet(2024, 1, 10, 9, 0), "2024-01-15T03:00:00+01:00"},
      {"Wednesday to Saturday", 6, 180, cet(2024, 1, 10, 9, 0), "2024-01-13T03:00:00+01:00"},
      {"weekday 9 is Tuesday", 9, 180, cet(2024, 1, 10, 9, 0), "2024-01-16T03:00:00+01:00"},
      {"across the year", 2, 180, cet(2024, 12, 30, 9, 0), "2024-12-31T03:00:00+01:00"},
      {"skipped time on the reference's date", 0, 150, cet(2025, 3, 30, 0, 10), "none"},
      {"repeated time on the reference's date", 3, 150, cest(2025, 10, 26, 0, 10), "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_text(schedule("weekly", c.minutes, c.weekday), c.reference), c.next) << c.name;
  }
}

// The next run is the last start plus the hours, with at least one hour. An overdue result stays
// in the past instead of being raised to now: 48 hours ago plus 1 hour is 47 hours ago. A last
// start of 0 means never run, which is due at the reference itself.
TEST(NextRunTest, Interval) {
  const std::int64_t last = cet(2024, 1, 10, 8, 0);
  const std::int64_t now = cet(2024, 1, 10, 8, 30);
  struct Case {
    const char* name;
    std::uint32_t hours;
    std::int64_t last;
    std::int64_t next;
  };
  const Case cases[] = {
      {"hours after the last start", 6, last, last + 6 * 3600},
      {"0 hours is 1 hour", 0, last, last + 3600},
      {"long overdue", 1, last - 48 * 3600, last - 47 * 3600},
      {"never run: due now", 6, 0, now},
      {"an unshowable last start counts as none", 6, std::numeric_limits<std::int64_t>::max(), now},
  };
  for (const Case& c : cases) {
    Settings s = schedule("interval", 180);
    s.schedule_interval_hours = c.hours;
    s.last_scheduled_run = c.last;
    const std::optional<LocalTime> next = next_run(s, now);
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->unix_secs, c.next) << c.name;
  }
}

// The system's zone is /etc/localtime with TZ unset. The test runs itself again in a private
// mount namespace with a temporary zone file bound over /etc/localtime (the real one is never
// touched), so the child can change the zone under a running process.
constexpr const char* kZoneFileVariable = "KORVANEL_TEST_ZONE_FILE";

std::string zone_bytes(const char* zone) {
  return testing::read_text(std::filesystem::path("/usr/share/zoneinfo") / zone);
}

// Plays two roles, told apart by the environment variable: the parent prepares the zone file and
// launches the child, and the child makes the zone checks.
TEST(ZoneChangeTest, ANewSystemZoneCountsFromTheNextComputation) {
  const std::int64_t instant = utc(2024, 1, 10, 12, 0);
  // BerlinTime has already set TZ in the child too, so it must be removed before /etc/localtime
  // can decide the zone.
  if (const char* file = std::getenv(kZoneFileVariable)) {
    ::unsetenv("TZ");
    ASSERT_EQ(local_time_at(instant)->utc_offset_secs, 3600);
    EXPECT_EQ(next_text(schedule("daily", 180), instant), "2024-01-11T03:00:00+01:00");
    // The file is the source of the bind mount, so rewriting it also changes what the child sees
    // as /etc/localtime.
    testing::write_text(file, zone_bytes("Asia/Tokyo"));
    // Same inode: the file's time is what tells a reader that it changed.
    const timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 60, 0}};
    // A modification time 60 seconds ahead is sure to differ from the one read first, even if both
    // writes fall within the same second. The access time is left alone.
    ASSERT_EQ(::utimensat(AT_FDCWD, file, later, 0), 0);
    EXPECT_EQ(local_time_at(instant)->utc_offset_secs, 9 * 3600);
    // Noon UTC is 21:00 in Tokyo, so the next 03:00 is on the 11th by Tokyo's clock.
    EXPECT_EQ(next_text(schedule("daily", 180), instant), "2024-01-11T03:00:00+09:00");
    // Without this return the child would go on to launch a child of its own.
    return;
  }
  // Tries the namespace with a harmless command first, so a machine that forbids it skips the test
  // instead of failing it.
  if (std::system("unshare --mount --propagation private true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  testing::TempDir dir;
  const auto file = dir / "localtime";
  testing::write_text(file, zone_bytes("Europe/Berlin"));
  // The single quotes leave the variable for the inner shell to expand from its environment.
  // /proc/<pid>/exe is this running test binary, and the parent stays alive while it waits. exec
  // makes the child's exit status the test's own, so a failed check there reaches the parent.
  const std::string command = fmt::format(
      "{}='{}' unshare --mount --propagation private sh -c "
      "'mount --bind \"${}\" /etc/localtime && exec /proc/{}/exe "
      "--gtest_filter=ZoneChangeTest.ANewSystemZoneCountsFromTheNextComputation'",
      kZoneFileVariable, file.native(), kZoneFileVariable, ::getpid());
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// A scheduler over a fresh settings file, a clock the test sets and a job starter that records.
class SchedulerTest : public ::testing::Test {
 protected:
  // The initialiser uses dir, so dir must be declared before app. The context keeps pointers to
  // the fixture's flag, clock and log, which live as long as it does.
  SchedulerTest() : app(std::make_shared<HeadlessAppHandle>(dir / "data")) {
    context.app = app;
    context.in_flight = &in_flight;
    context.clock = &clock;
    context.log = &log;
    // Records the start but leaves the flag set, as a scan still running would. A test that
    // expects a second start has to clear the flag itself.
    context.start_scan_job = [this](std::string_view kind, std::shared_ptr<AppHandle> handle) {
      EXPECT_EQ(handle, app);
      EXPECT_TRUE(in_flight.load()) << "the flag is set before the job starts";
      started.emplace_back(kind);
      start_times.push_back(clock.unix_ms() / 1000);
    };
  }

  // The scheduler reads its settings from the file, so a test changes its behaviour by saving,
  // even between two calls with the same context.
  void save(const Settings& s) { settings::save_settings_sync(*app, s); }
  Settings stored() { return settings::load_settings(*app); }
  void set_now(std::int64_t unix_secs) { clock.set_unix_ms(unix_secs * 1000); }

  testing::TempDir dir;
  std::shared_ptr<HeadlessAppHandle> app;
  std::atomic<bool> in_flight{false};
  ManualClock clock{0};
  std::ostringstream log;
  Context context;
  std::vector<std::string> started;
  std::vector<std::int64_t> start_times;
};

TEST_F(SchedulerTest, NextScheduledRunAnswer) {
  set_now(cet(2024, 1, 10, 2, 59));
  Settings s = schedule("daily", 180);
  s.schedule_scan_type = "full";
  save(s);
  EXPECT_EQ(
      get_next_scheduled_run(context).dump(),
      R"({"iso":"2024-01-10T03:00:00+01:00","seconds_from_now":60,"kind":"daily","scan_type":"full"})");

  s.schedule_enabled = false;
  save(s);
  EXPECT_TRUE(get_next_scheduled_run(context).is_null());

  // A due interval answers 0, never a negative count.
  s = schedule("interval", 180);
  // 0 hours counts as 1, so the run was due at 01:00 on the 9th, almost 26 hours before the test's
  // clock.
  s.schedule_interval_hours = 0;
  s.last_scheduled_run = cet(2024, 1, 9, 0, 0);
  save(s);
  EXPECT_EQ(get_next_scheduled_run(context)["seconds_from_now"], 0);
}

TEST_F(SchedulerTest, TriggerStartsTheScheduledScanAndRecordsIt) {
  set_now(cet(2024, 1, 10, 12, 0));
  Settings s = schedule("daily", 180);
  s.schedule_enabled = false;  // the command does not look at it
  s.schedule_scan_type = "/some/folder";
  save(s);

  trigger_scheduled_scan_now(context);

  EXPECT_EQ(started, std::vector<std::string>{"/some/folder"});
  EXPECT_TRUE(in_flight.load()) << "the job's scan-complete clears it, not the scheduler";
  EXPECT_EQ(stored().last_scheduled_run, cet(2024, 1, 10, 12, 0));
  // Recording the start rewrites the settings, and the other fields have to survive that.
  EXPECT_EQ(stored().schedule_scan_type, "/some/folder");
}

TEST_F(SchedulerTest, TriggerWhileAScanIsInFlightFails) {
  in_flight = true;
  save(schedule("daily", 180));
  try {
    trigger_scheduled_scan_now(context);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "a scan is already in flight");
  }
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(stored().last_scheduled_run, 0);
}

// Checking the flag and setting it must be one atomic step; otherwise two threads could both find
// it clear and both start a scan.
TEST_F(SchedulerTest, TriggersAtTheSameMomentStartOneScan) {
  save(schedule("daily", 180));
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> refused{0};
  std::mutex started_mutex;
  int starts = 0;
  // Replaces the fixture's recorder, whose vectors have no lock. The flag is never cleared here,
  // so a thread that arrives late is refused as well.
  context.start_scan_job = [&](std::string_view, std::shared_ptr<AppHandle>) {
    std::lock_guard lock(started_mutex);
    ++starts;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Each thread reports in and then spins until all eight have, which brings their calls as
      // close together as possible.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      try {
        trigger_scheduled_scan_now(context);
      } catch (const Error&) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
}

TEST_F(SchedulerTest, AJobThatCannotStartClearsTheFlag) {
  save(schedule("daily", 180));
  // Throws after the flag has been claimed. If the trigger did not release it while passing the
  // error on, every later trigger would be refused.
  context.start_scan_job = [](std::string_view, std::shared_ptr<AppHandle>) {
    throw Error("failed to spawn thread: Resource temporarily unavailable (os error 11)");
  };
  EXPECT_THROW(trigger_scheduled_scan_now(context), Error);
  EXPECT_FALSE(in_flight.load());
  EXPECT_EQ(stored().last_scheduled_run, 0);
}

TEST_F(SchedulerTest, AFailedSaveIsLoggedAndTheStartStillCounts) {
  save(schedule("daily", 180));
  // A data folder that cannot be written: the record reads, its save fails.
  namespace fs = std::filesystem;
  // Read and execute rights on the folder still let the settings be opened, but no file can be
  // created in it.
  fs::permissions(dir / "data", fs::perms::owner_read | fs::perms::owner_exec);
  // Root ignores permission bits, so the trigger runs through the helper. It must return normally:
  // a failed save goes to the log, not to the caller.
  testing::run_without_file_access_rights([&] { trigger_scheduled_scan_now(context); });
  // Write access has to come back before the fixture ends, or the temporary folder's contents
  // could not be removed.
  fs::permissions(dir / "data", fs::perms::owner_all);

  EXPECT_EQ(started.size(), 1u);
  EXPECT_THAT(log.str(), ::testing::StartsWith("scheduler save_settings_sync failed: "));
}

// Settings that cannot be read start nothing, and leave no claim on the scan behind them.
TEST_F(SchedulerTest, SettingsThatCannotBeReadStartNothingAndHoldNoClaim) {
  save(schedule("daily", 180));
  std::filesystem::rename(dir / "data/settings.json", dir / "data/kept.json");
  // A directory in place of the file makes reading fail with EISDIR, error 21 on Linux, whatever
  // rights the user has.
  std::filesystem::create_directories(dir / "data/settings.json");
  EXPECT_EQ(testing::error_of([&] { trigger_scheduled_scan_now(context); }),
            "Is a directory (os error 21)");
  EXPECT_TRUE(started.empty());

  std::filesystem::remove(dir / "data/settings.json");
  std::filesystem::rename(dir / "data/kept.json", dir / "data/settings.json");
  // This start succeeds only if the failed attempt left the flag clear.
  trigger_scheduled_scan_now(context);
  EXPECT_EQ(started.size(), 1u);
}

// Advances the test's clock by each wait it is asked for, runs `between` after each, and stops
// the loop after `ticks` waits.
class SteppingSleeper final : public Sleeper {
 public:
  // The clock is held by reference and must be the one in the context; otherwise the loop would
  // never see time pass.
  SteppingSleeper(ManualClock& clock, int ticks, std::function<void()> between = {})
      : clock_(clock), ticks_(ticks), between_(std::move(between)) {}
  bool sleep_for(std::chrono::milliseconds duration) override {
    waits.push_back(duration);
    // The refused wait is recorded too but does not move the clock, so with 10 ticks a loop asks
    // 11 times and sees 10 steps.
    if (static_cast<int>(waits.size()) > ticks_) return false;
    clock_.advance_ms(duration.count());
    // Runs after the clock has moved and before the loop looks at it, so a flag cleared here
    // already counts for the same tick.
    if (between_) between_();
    return true;
  }
  void stop() override {}
  std::vector<std::chrono::milliseconds> waits;

 private:
  ManualClock& clock_;
  int ticks_;
  std::function<void()> between_;
};

TEST_F(SchedulerTest, LoopStartsADailyScanOnceAtTheFirstTickAtOrAfterItsTime) {
  save(schedule("daily", 180));
  set_now(cet(2024, 1, 10, 2, 58, 30));
  // Each scan ends before the next tick.
  SteppingSleeper sleeper(clock, 2 * 24 * 60, [&] { in_flight = false; });

  run_loop(context, sleeper);

  // The loop waits a full minute before its first check.
  EXPECT_EQ(sleeper.waits.front(), std::chrono::milliseconds(60000));
  EXPECT_EQ(start_times,
            (std::vector<std::int64_t>{cet(2024, 1, 10, 3, 0, 30), cet(2024, 1, 11, 3, 0, 30)}));
  EXPECT_EQ(started, (std::vector<std::string>{"quick", "quick"}));
  EXPECT_EQ(stored().last_scheduled_run, cet(2024, 1, 11, 3, 0, 30));
}

TEST_F(SchedulerTest, LoopSkipsTheDaysWhoseTimeIsSkippedOrRepeated) {
  save(schedule("daily", 150));  // 02:30
  struct Case {
    const char* name;
    std::int64_t start;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"spring",
       cet(2025, 3, 29, 0, 0, 15),
       {cet(2025, 3, 29, 2, 30, 15), cest(2025, 3, 31, 2, 30, 15)}},
      {"autumn",
       cest(2025, 10, 25, 0, 0, 15),
       {cest(2025, 10, 25, 2, 30, 15), cet(2025, 10, 27, 2, 30, 15)}},
  };
  for (const Case& c : cases) {
    start_times.clear();
    set_now(c.start);
    // Three days cover the day before the change, the change itself and the day after. 02:30 is
    // usable only on the outer two, hence two starts in each case.
    SteppingSleeper sleeper(clock, 3 * 24 * 60, [&] { in_flight = false; });
    run_loop(context, sleeper);
    EXPECT_EQ(start_times, c.expected) << c.name;
  }
}

TEST_F(SchedulerTest, LoopHoldsBackWhileAScanIsInFlight) {
  // A daily time that passes during a scan is not made up later.
  save(schedule("daily", 180));
  set_now(cet(2024, 1, 10, 2, 58, 30));
  in_flight = true;
  // Ten ticks reach 03:08:30, well past the daily time, with the flag set throughout.
  SteppingSleeper held(clock, 10);
  run_loop(context, held);
  EXPECT_TRUE(started.empty());

  // An interval start waits for the flag and happens at the first tick after it clears.
  Settings s = schedule("interval", 180);
  s.schedule_interval_hours = 1;
  s.last_scheduled_run = cet(2024, 1, 10, 2, 0);
  save(s);
  set_now(cet(2024, 1, 10, 2, 59, 30));
  // The run is due at 03:00. The tick at 03:04:30 is the first to find the clock past 03:04:00, so
  // it clears the flag and the loop starts the scan on that same tick.
  SteppingSleeper clears(clock, 10, [&] {
    if (clock.unix_ms() / 1000 >= cet(2024, 1, 10, 3, 4, 0)) in_flight = false;
  });
  run_loop(context, clears);
  EXPECT_EQ(start_times, std::vector<std::int64_t>{cet(2024, 1, 10, 3, 4, 30)});
}

TEST_F(SchedulerTest, LoopStartsAnIntervalScheduleAndThenEveryInterval) {
  Settings s = schedule("interval", 180);
  s.schedule_interval_hours = 2;
  save(s);
  set_now(cet(2024, 1, 10, 10, 0, 0));
  // No last start is stored, so the run is due at once and begins after the first wait, at 10:01.
  // Later ones count from the recorded start, which gives 12:01 and 14:01 within the five hours.
  SteppingSleeper sleeper(clock, 5 * 60, [&] { in_flight = false; });
  run_loop(context, sleeper);
  EXPECT_EQ(start_times,
            (std::vector<std::int64_t>{cet(2024, 1, 10, 10, 1), cet(2024, 1, 10, 12, 1),
                                       cet(2024, 1, 10, 14, 1)}));
}

TEST_F(SchedulerTest, LoopStartsNothingWithTheScheduleOff) {
  Settings s = schedule("interval", 180);
  s.schedule_enabled = false;
  save(s);
  set_now(cet(2024, 1, 10, 10, 0, 0));
  // An interval schedule that has never run would be due at the first tick, so only the disabled
  // schedule holds it back. No callback is needed, as the flag should never be set.
  SteppingSleeper sleeper(clock, 3 * 60);
  run_loop(context, sleeper);
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(in_flight.load());
}

}  // namespace
}  // namespace korvanel::scheduler
