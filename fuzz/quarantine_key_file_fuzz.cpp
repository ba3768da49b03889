// The key-file decoder on arbitrary bytes: either a 32-byte key or one of its error texts, and no
// read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quarantine/quarantine_files.h"
#include "util/error.h"

namespace {

// Unwraps by handing back what follows a one-byte length, so every branch of the decoder is
// reachable without a key store.
class EchoWrapper final : public korvanel::key_wrap::KeyWrapper {
 public:
  korvanel::key_wrap::WrappedKey wrap(std::string_view) override {
    throw korvanel::Error("not used");
  }
  std::string unwrap(korvanel::key_wrap::KekSource, std::string_view wrapped) override {
    if (wrapped.empty()) throw korvanel::Error("empty");
    const std::size_t n = static_cast<unsigned char>(wrapped[0]);
    return std::string(wrapped.substr(1, n));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  EchoWrapper wrapper;
  try {
    const auto key = korvanel::quarantine::decode_key_file(bytes, wrapper);
    if (key.view().size() != 32) std::abort();
  } catch (const korvanel::Error& e) {
    if (std::string_view(e.what()).rfind("decode .qkey: ", 0) != 0) std::abort();
  }
  return 0;
}
