/*
 * Formats log records and writes them to a size-limited file, to stderr, or to both. The free
 * write() takes the installed Logger, which formats the record and passes it to its RotatingFile;
 * that opens the file on first use and renames it away when the next record would not fit. The
 * global mutex covers only the pointer to the logger, while each Logger has its own mutex around
 * the output. Failures to log are swallowed, so callers need no handling.
 */
#include "shell/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "paths.h"
#include "platform/file_io.h"
#include "platform/user_dirs.h"
#include "util/os_error.h"
#include "util/text.h"

namespace korvanel::shell::log {
namespace {

std::tm utc_time(std::int64_t unix_ms) {
  std::int64_t secs = unix_ms / 1000;
  // Division truncates toward zero, so negative times with a remainder go one second down: -1500
  // ms gives -1, then -2. Without this, -1 ms would land in 1970 instead of 1969-12-31 23:59:59.
  if (unix_ms < 0 && unix_ms % 1000 != 0) --secs;
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

std::mutex global_mutex;
std::shared_ptr<Logger>& global_logger() {
  static std::shared_ptr<Logger> logger;  // guarded by global_mutex
  return logger;
}

// Returns a copy of the pointer, so a logger replaced by install() during a call lives until that
// call is done, and no output happens under global_mutex.
std::shared_ptr<Logger> current() {
  std::lock_guard lock(global_mutex);
  return global_logger();
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only by a value outside the enumeration.
  return "INFO";
}

std::string format_record(std::int64_t unix_ms, Level level, std::string_view target,
                          std::string_view message) {
  // Time 0 with target "app" and message "ready" gives [1970-01-01][00:00:00][app][INFO] ready.
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  const std::tm tm = utc_time(unix_ms);
  // Messages carry file names and the window's texts: their line breaks and other control or
  // direction characters are written out, so nobody's name can add a record of its own.
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     text::visible_text(target), level_name(level), text::visible_text(message));
}

std::string rotated_name(std::string_view base, std::int64_t unix_ms) {
  const std::tm tm = utc_time(unix_ms);
  return fmt::format("{}_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", base, tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::filesystem::path log_dir() { return platform::user_data_root() / kAppIdentifier / "logs"; }

RotatingFile::RotatingFile(std::filesystem::path dir, std::string base, std::uint64_t max_bytes,
                           const Clock& clock)
    : dir_(std::move(dir)), base_(std::move(base)), max_bytes_(max_bytes), clock_(clock) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFile::open() {
  platform::create_private_dirs(dir_);
  const std::filesystem::path file = path();
  fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) throw last_os_error();
  struct stat st {};
  // Counts what an earlier run left in the file, so the limit covers the whole file and not just
  // this run's records.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void RotatingFile::rotate() {
  ::close(fd_);
  // Cleared before the steps that can throw: the destructor then can't close the descriptor twice,
  // and the next write opens the file again.
  fd_ = -1;
  const std::string stamped = rotated_name(base_, clock_.unix_ms());
  std::filesystem::path target = dir_ / stamped;
  // Two rotations within one second: keep both, numbered.
  for (int n = 1; std::filesystem::exists(target); ++n) {
    // The 4 cuts off ".log", so a taken app_1970-01-01_00-00-00.log becomes
    // app_1970-01-01_00-00-00.1.log.
    target = dir_ / fmt::format("{}.{}.log", stamped.substr(0, stamped.size() - 4), n);
  }
  std::error_code ec;
  // When the rename fails, open() below continues with the same file, and logging goes on there.
  std::filesystem::rename(path(), target, ec);
  open();
}

void RotatingFile::write(std::string_view record) {
  if (fd_ < 0) open();
  // With a limit of 100 and 90 bytes written, a record of 10 still fits and one of 20 rotates
  // first. A record above the limit goes whole into an empty file, since rotating that would gain
  // nothing.
  if (size_ > 0 && size_ + record.size() > max_bytes_) rotate();
  file_io::write_all(fd_, record);
  size_ += record.size();
}

Logger::Logger(Options options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : system_clock()) {
  if (options_.file_dir) {
    file_ = std::make_unique<RotatingFile>(*options_.file_dir, options_.file_base,
                                           options_.max_file_bytes, clock_);
  }
}

void Logger::log(Level level, std::string_view target, std::string_view message) noexcept {
  if (!enabled(level)) return;
  try {
    const std::string record = format_record(clock_.unix_ms(), level, target, message);
    std::lock_guard lock(mutex_);
    if (file_) {
      // A file error is caught here so that the record still reaches stderr below.
      try {
        file_->write(record);
        file_failed_ = false;
      } catch (const std::exception& e) {
        // Only the first of a run of failures is noted on stderr; a successful write resets the
        // flag, so a later failure is noted again.
        if (!file_failed_) {
          const std::string note = fmt::format("[korvanel] log file {} cannot be written: {}\n",
                                               file_->path().string(), e.what());
          (void)!::write(STDERR_FILENO, note.data(), note.size());
        }
        file_failed_ = true;
      }
    }
    if (options_.to_stderr) (void)!::write(STDERR_FILENO, record.data(), record.size());
  } catch (...) {
    // Logging must never take the caller down.
  }
}

// Installing a null pointer turns logging off: active() and enabled() then return false.
void install(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(global_mutex);
  global_logger() = std::move(logger);
}

bool active() { return current() != nullptr; }

bool enabled(Level level) {
  const auto logger = current();
  return logger && logger->enabled(level);
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
  // Taking the mutex in current() can throw, which would end the program in a noexcept function.
  try {
    if (const auto logger = current()) logger->log(level, target, message);
  } catch (...) {
  }
}

}  // namespace korvanel::shell::log
