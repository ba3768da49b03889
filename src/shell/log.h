// The log plug-in's logger: records of level Info and above go to a log file and to standard
// error, each as one line "[date][time][target][LEVEL] message" with the time in UTC.
//
// The log file is Korvanel.log in the logs folder of the application's data folder. Before a
// record would take the file past 2,000,000 bytes, the file is renamed to a name stamped with the
// current UTC date and time (Korvanel_2026-01-31_12-00-00.log) and a new file is begun; no file is
// ever deleted. One logger serves the process; records from many threads are written whole, one
// at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace korvanel::shell::log {

enum class Level : int { Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5 };

// The program's own records carry this target.
inline constexpr std::string_view kTarget = "korvanel_lib";
inline constexpr std::uint64_t kMaxFileBytes = 2'000'000;

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

// "[2026-01-31][12:00:00][target][INFO] message" followed by a line break; control and
// direction characters of the target and message are written out ("[U+000A]").
std::string format_record(std::int64_t unix_ms, Level level, std::string_view target,
                          std::string_view message);

// The name a full log file is moved to: "<base>_2026-01-31_12-00-00.log".
std::string rotated_name(std::string_view base, std::int64_t unix_ms);

// The log folder: <per-user data root>/com.korvanel.app/logs. Throws Error when there is no data
// root.
std::filesystem::path log_dir();

// <dir>/<base>.log, appended to and rotated as described above.
class RotatingFile {
 public:
  RotatingFile(std::filesystem::path dir, std::string base, std::uint64_t max_bytes,
               const Clock& clock);
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;
  ~RotatingFile();

  // Writes one record. Throws Error with the OS text when the file cannot be opened or written.
  void write(std::string_view record);

  std::filesystem::path path() const { return dir_ / (base_ + ".log"); }

 private:
  void open();
  void rotate();

  std::filesystem::path dir_;
  std::string base_;
  std::uint64_t max_bytes_;
  const Clock& clock_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

class Logger {
 public:
  struct Options {
    Level min_level = Level::Info;
    std::optional<std::filesystem::path> file_dir;  // none: no file target
    std::string file_base = "Korvanel";
    std::uint64_t max_file_bytes = kMaxFileBytes;
    bool to_stderr = true;
    const Clock* clock = nullptr;  // the system clock when null
  };

  explicit Logger(Options options);

  bool enabled(Level level) const { return level >= options_.min_level; }
  // Writes the record to every target; a target that fails is reported once on standard error.
  void log(Level level, std::string_view target, std::string_view message) noexcept;

 private:
  Options options_;
  const Clock& clock_;
  std::mutex mutex_;
  std::unique_ptr<RotatingFile> file_;  // guarded by mutex_
  bool file_failed_ = false;            // guarded by mutex_
};

// The process's logger, set by the log plug-in; before that (and after uninstall) records go
// nowhere and active() is false.
void install(std::shared_ptr<Logger> logger);
bool active();
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message) noexcept;

inline void info(std::string_view message) noexcept { write(Level::Info, kTarget, message); }
inline void warn(std::string_view message) noexcept { write(Level::Warn, kTarget, message); }
inline void error(std::string_view message) noexcept { write(Level::Error, kTarget, message); }

}  // namespace korvanel::shell::log
