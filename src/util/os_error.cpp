#include "util/os_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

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

}  // namespace korvanel
