// The strict JSON reader reads command arguments, cloud answers, local API bodies and the
// settings and exclusions files: any bytes must give a value or a json::Error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/exclusions.h"
#include "records/settings.h"
#include "util/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto value = korvanel::json::parse(text);
    (void)korvanel::json::describe(value);
    (void)korvanel::json::to_json(value).dump(-1, ' ', false,
                                              nlohmann::json::error_handler_t::replace);
  } catch (const korvanel::json::Error&) {
  }
  (void)korvanel::settings::parse_file(text);
  try {
    (void)korvanel::exclusions::parse(text);
  } catch (const korvanel::json::Error&) {
  }
  return 0;
}
