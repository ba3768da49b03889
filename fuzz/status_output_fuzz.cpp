// What the system-status queries' child processes print is read as outside bytes: any output
// gives a status (the defaults when it is not what was asked for), never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/system_status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  korvanel::api::SystemProtectionStatus status;
  korvanel::api::read_defender_output(output, status);
  (void)korvanel::api::read_firewall_output(output);
  (void)status.to_json();
  return 0;
}
