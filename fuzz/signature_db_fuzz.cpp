// Fuzzes the signatures.bin reader: any bytes either fail with one of the format texts or give a
// database whose lookups stay inside the bytes. Each input is read twice: as it is (which mostly
// exercises the header checks) and as the record part of a file whose header is sound, built in
// memory with a record count near what the input can hold, so most inputs reach the records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "signatures/signature_db.h"
#include "util/error.h"

using korvanel::signatures::Digest;
using korvanel::signatures::SignatureDb;

namespace {

void check(const std::vector<std::uint8_t>& bytes) {
  const std::size_t size = bytes.size();
  try {
    const SignatureDb db = SignatureDb::from_bytes(bytes);
    if (size < 16 || db.entry_count() > (size - 16) / 34 + 1) std::abort();
    // Every 32-byte window may be a record's digest; look each up so found records get decoded.
    for (std::size_t at = 16; at + 32 <= size && at < 16 + 64 * 34; at += 1) {
      Digest digest;
      for (std::size_t i = 0; i < 32; ++i) digest[i] = bytes[at + i];
      if (const auto entry = db.lookup(digest)) {
        if (entry->name.empty()) std::abort();
      }
    }
    if (!db.lookup(korvanel::signatures::kEicarSha256)) std::abort();
  } catch (const korvanel::Error&) {
    // A damaged file: the loader reports the text and falls back to the overlay.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(std::vector<std::uint8_t>(data, data + size));
  if (size == 0) return 0;
  // The first byte picks the count: up to three records fewer or one more than fit at 34 bytes.
  const std::size_t body = size - 1;
  const std::size_t fit = body / 34;
  const std::size_t count = fit + 1 >= data[0] % 5 ? fit + 1 - data[0] % 5 : 0;
  std::vector<std::uint8_t> file = {'K', 'V', 'S', 'I', 'G', 0, 0, 0, 1, 0, 0, 0};
  for (int shift = 0; shift < 32; shift += 8) {
    file.push_back(static_cast<std::uint8_t>(count >> shift));
  }
  file.insert(file.end(), data + 1, data + size);
  check(file);
  return 0;
}
