// Fuzzes the reader of stored threat lists (the history keeps them as JSON text): anything either
// fails with a reader error or reads back to the same hits after writing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scanner/threat_hit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto hits = korvanel::scanner::parse_threat_hits(text);
    if (korvanel::scanner::parse_threat_hits(korvanel::scanner::threats_json_text(hits)) != hits) {
      std::abort();
    }
  } catch (const korvanel::json::Error&) {
  }
  return 0;
}
