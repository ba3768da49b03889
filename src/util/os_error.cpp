/*
 * Pairs an error number with the system's message in one fixed text shape, so that a full disk can
 * later be recognised from an exception's text alone.
 */
#include "util/os_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace korvanel {

std::string os_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the message, which may or may not live in `buffer`.
  const char* message = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, error_number);
}

Error os_error(int error_number, std::source_location where) {
  return Error(os_error_text(error_number), where);
}

Error last_os_error(std::source_location where) { return os_error(errno, where); }

bool is_disk_full(const std::exception& error) {
  const std::string_view text = error.what();
  // Compares the end of the text, so "save: No space left on device (os error 28)" matches, but
  // context added after the number would not.
  return text.ends_with(os_error_text(ENOSPC)) || text.ends_with(os_error_text(EDQUOT));
}

std::string disk_full_text(const std::string& folder) {
  return fmt::format("the disk holding {} is full", folder);
}

}  // namespace korvanel
