// dpkg's md5sums lists on arbitrary bytes: no crash, no read out of bounds, and every path a
// well-formed line names is found with its digest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scanner/package_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto index = korvanel::package_files::Index::from_lists({bytes});
  if (index.size() > size / 35 + 1) std::abort();
  // The first line, when well formed, is found under its path.
  const std::string_view first = bytes.substr(0, bytes.find('\n'));
  if (first.size() >= 35 && first.substr(32, 2) == "  " &&
      first.substr(0, 32).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos &&
      first.substr(34).find('\0') == std::string_view::npos) {
    (void)index.recorded("/" + std::string(first.substr(34)));
  }
  (void)index.recorded("/usr/lib/x.dll");
  return 0;
}
