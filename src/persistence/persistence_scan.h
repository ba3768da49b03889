// The persistence scan: everything set up to start by itself (Run keys, startup folders,
// scheduled tasks, services), each entry rated by the risk rules, answered when it scores 50 or
// more.
//
// On this system the startup folders are the XDG autostart folders (a desktop entry's Exec line is
// what runs), the scheduled tasks are the user's crontab and the systemd timers, and the services
// are the systemd units; there is no registry. All of it is read from files, one source after the
// other on the calling thread. A scan keeps nothing between runs; the only shared state is the
// rate limit, whose lock is held for its test and store only, never during a scan.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/autostart_parsers.h"
#include "persistence/risk_rules.h"
#include "platform/autostart_places.h"
#include "util/json.h"

namespace korvanel::signatures {
class SignatureDb;
}

namespace korvanel::persistence {

struct PersistenceEntry {
  std::string source;
  std::string name;
  std::optional<std::string> target_path;
  std::string command_line;
  std::uint32_t risk_score = 0;
  Signals signals;
  std::string severity;
  std::optional<std::int64_t> first_seen;  // startup-folder files only
  // The target's SHA-256 as this scan hashed and judged it; none when it could not be hashed. A
  // quarantine of the target moves only this content.
  std::optional<std::string> target_sha256;
};

Json to_json(const PersistenceEntry& entry);

// Entries are answered from this score on.
inline constexpr std::uint32_t kReportScore = 50;

// At most this many services are looked at per scan.
inline constexpr std::size_t kMaxServices = 600;

// The entries of one Run key; values without text give none.
std::vector<PersistenceEntry> registry_entries(std::string_view source,
                                               const std::vector<platform::RegistryValue>& values,
                                               const signatures::SignatureDb& db);

// A file of a startup folder. `contents` is the file's text when it is a desktop entry whose Exec
// line is what runs, so that command is scored; otherwise the file itself is the target.
PersistenceEntry startup_file_entry(std::string_view source, const platform::FolderFile& file,
                                    const std::optional<std::string>& contents,
                                    std::uint64_t now_unix, const signatures::SignatureDb& db);

// A scheduled task (a row of the task list, a cron job, a systemd timer).
PersistenceEntry task_entry(const TaskRow& task, const signatures::SignatureDb& db);

// A service; none when it names no image or its image scores nothing.
std::optional<PersistenceEntry> service_entry(std::string_view service_name,
                                              const ServiceConfig& config,
                                              const signatures::SignatureDb& db);

struct ScanInputs {
  platform::AutostartPlaces places;
  const signatures::SignatureDb* db = nullptr;  // the current database when null
  std::function<std::uint64_t()> now_unix;      // the system clock when empty
  std::ostream* errors = nullptr;               // standard error when null
  // How long `crontab -l` may take.
  std::chrono::milliseconds crontab_time_limit{5000};
};

// Every source, in order; only entries scoring at least kReportScore. Never fails: a source that
// cannot be read as a whole is reported to `errors` in one line and gives nothing, and one read
// only in part is reported too.
std::vector<PersistenceEntry> scan(const ScanInputs& inputs);

// The scan of this system's own places.
std::vector<PersistenceEntry> scan();

// Lets a scan start at most once every 30 seconds, counted from the start of the last scan let
// through.
class ScanRateLimit {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit ScanRateLimit(Now now = {});

  // Records the start of a scan, or throws Error("persistence scan rate-limited; try again in
  // {}s") with the whole seconds left (at least 1) when the last one started under 30 s ago.
  void admit();

 private:
  Now now_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_;  // guarded by mutex_
};

// LAST_PERSISTENCE_SCAN: the program's one rate limit.
ScanRateLimit& last_persistence_scan();

// The command's work: the rate limit, then the scan, as a JSON array.
Json scan_persistence_now(ScanRateLimit& limit,
                          const std::function<std::vector<PersistenceEntry>()>& run_scan);

}  // namespace korvanel::persistence
