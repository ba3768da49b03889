// A /proc/<pid>/stat line holds the process's own name, which any program can set to any 15
// bytes, parentheses and spaces included: any line must parse or be refused, never read past.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/process_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (const auto stat = korvanel::platform::parse_proc_stat(line)) {
    (void)stat->comm.size();
  }
  return 0;
}
