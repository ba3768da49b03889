// What the cloud service sends (signature manifests, reputation answers) and the update record
// read back from disk: any bytes must give a record or a json::Error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/reputation.h"
#include "signatures/updater.h"
#include "util/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)korvanel::signatures::updater::parse_manifest(text);
  } catch (const korvanel::json::Error&) {
  }
  try {
    (void)korvanel::api::reputation::parse_reputation(text).to_json().dump(
        -1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const korvanel::json::Error&) {
  }
  if (const auto meta = korvanel::signatures::updater::parse_meta(text)) {
    (void)korvanel::signatures::updater::meta_file_text(*meta);
  }
  return 0;
}
