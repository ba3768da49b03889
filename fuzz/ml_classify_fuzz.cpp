// The static classifier on arbitrary bytes: every extractor runs on whatever parses, and the
// result stays within its documented ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scanner/ml_classifier.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto result = korvanel::ml::classify_bytes(bytes, 1'700'000'000);
  if (!result) return 0;
  if (result->score > 100 || result->model_version != "heuristic-v2") std::abort();
  if (korvanel::ml::top_features(result->feature_breakdown).size() > 5) std::abort();
  return 0;
}
