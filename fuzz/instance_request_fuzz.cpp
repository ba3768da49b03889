// Fuzzes what the running copy reads from a later launch: the bytes, received a chunk at a time as
// they arrive, give at most one request line within kInstanceMessageMax bytes, and the answer to
// any line is "ok\n" (showing the window only for "show\n") or "error\n".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "instance_handover.h"
#include "platform/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korvanel::platform::kInstanceMessageMax;
  if (size == 0) return 0;
  // The first byte sets the size of the chunks the bytes arrive in.
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t used = 0;
  korvanel::platform::InstanceRequestFrame frame;
  while (!frame.line && !frame.overflow && used < bytes.size()) {
    used = std::min({bytes.size(), used + chunk, kInstanceMessageMax});
    frame = korvanel::platform::frame_instance_request(bytes.substr(0, used));
  }
  if (!frame.line) {
    if (bytes.substr(0, used).find('\n') != std::string_view::npos) std::abort();
    return 0;
  }
  const std::string_view line = *frame.line;
  if (line.empty() || line.size() > kInstanceMessageMax || line.back() != '\n' ||
      line.find('\n') != line.size() - 1 || line.data() != bytes.data()) {
    std::abort();
  }
  bool shown = false;
  const std::string answer = korvanel::answer_handover(line, [&] { shown = true; });
  if (answer != korvanel::kHandoverAnswer && answer != "error\n") std::abort();
  if (shown != (line == "show\n")) std::abort();
  if ((answer == korvanel::kHandoverAnswer) != korvanel::parse_handover_request(line).has_value()) {
    std::abort();
  }
  return 0;
}
