// The process-wide report of failures that escape a thread, a task or the program itself.
//
// The report is "panicked at file:line:column", and when there is a message, ":", a line break and
// the message. It goes to standard error as "PANIC: " plus the report, and to the log once the
// shell has installed a logger. The hook keeps no state besides that logger and may run on many
// threads at once.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace korvanel {

struct PanicInfo {
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::optional<std::string_view> message;  // none when the failure carries no text
};

// "panicked at file:line:column" plus ":\n" and the message when there is one.
std::string panic_report(const PanicInfo& info);

// Writes the report to standard error (one write) and to the panic logger, if one is installed.
void panic_hook(const PanicInfo& info) noexcept;

// Reports the exception `error` through panic_hook: an Error names where it was raised, any other
// exception `fallback`. A std::exception's what() is the message; other payloads have none.
void report_panic(std::exception_ptr error, std::source_location fallback) noexcept;

// Receives "PANIC: " plus the report at error level (target korvanel_lib). Installed by the shell
// once its log is set up; pass an empty function to remove it.
using PanicLogger = std::function<void(std::string_view line)>;
void set_panic_logger(PanicLogger logger);

// Makes std::terminate report through the hook before the process ends.
void install_panic_hook();

}  // namespace korvanel
