/*
 * Carries an escaped failure to standard error and then to an optional logger. The terminate
 * handler hands the current exception to report_panic, which fills a PanicInfo for panic_hook to
 * format and send. The logger is the one shared state, and logger_mutex guards its use.
 */
#include "panic_hook.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "util/error.h"

namespace korvanel {
namespace {

std::mutex logger_mutex;
PanicLogger& logger() {
  static PanicLogger instance;  // guarded by logger_mutex
  return instance;
}

void write_stderr(std::string_view text) noexcept {
  // write may take only part of the text, so the loop sends the rest; an error ends it silently.
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string panic_report(const PanicInfo& info) {
  std::string report = fmt::format("panicked at {}:{}:{}", info.file, info.line, info.column);
  if (info.message) report += fmt::format(":\n{}", *info.message);
  return report;
}

void panic_hook(const PanicInfo& info) noexcept {
  try {
    const std::string line = "PANIC: " + panic_report(info);
    write_stderr(line + "\n");
    // The lock is held while the logger runs, so a logger must not call panic_hook or
    // set_panic_logger itself: one thread cannot lock a std::mutex twice.
    std::lock_guard lock(logger_mutex);
    if (logger()) logger()(line);
  } catch (...) {
    write_stderr("PANIC: (report failed)\n");
  }
}

void report_panic(std::exception_ptr error, std::source_location fallback) noexcept {
  PanicInfo info{fallback.file_name(), fallback.line(), fallback.column(), std::nullopt};
  // info.message is only a view, so its text is kept here until panic_hook returns.
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    info.file = e.where().file_name();
    info.line = e.where().line();
    info.column = e.where().column();
    message = e.what();
    info.message = message;
  } catch (const std::exception& e) {
    message = e.what();
    info.message = message;
  } catch (...) {
  }
  panic_hook(info);
}

void set_panic_logger(PanicLogger new_logger) {
  std::lock_guard lock(logger_mutex);
  logger() = std::move(new_logger);
}

void install_panic_hook() {
  std::set_terminate([] {
    const std::source_location here = std::source_location::current();
    if (auto error = std::current_exception()) {
      report_panic(error, here);
    } else {
      panic_hook({here.file_name(), here.line(), here.column(), "terminate called"});
    }
    // A terminate handler must not return.
    std::abort();
  });
}

}  // namespace korvanel
