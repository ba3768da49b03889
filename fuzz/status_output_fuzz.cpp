// What the system-status sources give is read as outside bytes (ufw's and clamd's configuration
// files, the ClamAV daemon's answer on its socket): any bytes give a status, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/system_status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  korvanel::api::SystemProtectionStatus status;
  korvanel::api::read_clamd_reply(bytes, status);
  (void)korvanel::api::read_ufw_enabled(bytes);
  (void)korvanel::api::read_clamd_socket(bytes);
  (void)status.to_json();
  return 0;
}
