// Fuzzes the signatures.bin reader: any bytes either fail with one of the format texts or give a
// database whose lookups stay inside the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "signatures/signature_db.h"
#include "util/error.h"

using korvanel::signatures::Digest;
using korvanel::signatures::SignatureDb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  try {
    const SignatureDb db = SignatureDb::from_bytes(std::move(bytes));
    if (size < 16 || db.entry_count() > (size - 16) / 34 + 1) std::abort();
    // Every 32-byte window may be a record's digest; look each up so found records get decoded.
    for (std::size_t at = 16; at + 32 <= size && at < 16 + 64 * 34; at += 1) {
      Digest digest;
      for (std::size_t i = 0; i < 32; ++i) digest[i] = data[at + i];
      if (const auto entry = db.lookup(digest)) {
        if (entry->name.empty()) std::abort();
      }
    }
    if (!db.lookup(korvanel::signatures::kEicarSha256)) std::abort();
  } catch (const korvanel::Error&) {
    // A damaged file: the loader reports the text and falls back to the overlay.
  }
  return 0;
}
