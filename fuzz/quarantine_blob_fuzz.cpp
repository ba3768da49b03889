// The blob reader on arbitrary bytes, with a fixed key: no read outside the input, and a blob
// that opens yields exactly its ciphertext's length (33 bytes less for the current layout, 28 for
// the legacy one). The first input byte picks how short the reads are, so piece boundaries move.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quarantine/quarantine_files.h"
#include "util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0];
  const std::string_view blob(reinterpret_cast<const char*>(data + 1), size - 1);
  static const korvanel::aes_gcm::SecretKey key(std::string(32, '\x5a'));
  const std::string aad = korvanel::quarantine::blob_aad(korvanel::quarantine::Uuid{}, 3, "/f");
  std::size_t offset = 0;
  std::size_t produced = 0;
  try {
    korvanel::quarantine::open_blob(
        key, blob.size(),
        [&](char* out, std::size_t want) {
          const std::size_t n = std::min({want, step, blob.size() - offset});
          std::copy_n(blob.data() + offset, n, out);
          offset += n;
          return n;
        },
        aad, [&](std::string_view piece) { produced += piece.size(); });
    const bool current = blob.size() >= 17 && blob.substr(0, 4) == "KVQ1";
    if (produced + (current ? 33 : 28) != blob.size()) std::abort();
  } catch (const korvanel::Error&) {
  }
  if (offset > blob.size()) std::abort();
  return 0;
}
