// Fuzzes user_dirs_value: any text gives no folder or an absolute one, never longer than the
// text and the home folder together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/user_dirs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path home = "/home/u";
  const auto folder = korvanel::platform::user_dirs_value(text, "XDG_DOWNLOAD_DIR", home);
  if (!folder) return 0;
  if (!folder->is_absolute() || folder->native().size() > size + home.native().size() + 1) {
    std::abort();
  }
  return 0;
}
