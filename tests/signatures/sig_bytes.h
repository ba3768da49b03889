// Hand-made signatures.bin images for the tests: a header and records laid out byte by byte, so
// each test shows exactly which bytes it gets wrong.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "signatures/signature_db.h"

namespace korvanel::testing {

using Bytes = std::vector<std::uint8_t>;

inline void append_u32(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline Bytes sig_header(std::uint32_t count, std::uint32_t version = 1) {
  Bytes out = {'K', 'V', 'S', 'I', 'G', 0, 0, 0};
  append_u32(out, version);
  append_u32(out, count);
  return out;
}

// A digest whose bytes are all `fill`, with its first byte set to `first`.
inline signatures::Digest digest_of(std::uint8_t first, std::uint8_t fill = 0x11) {
  signatures::Digest d;
  d.fill(fill);
  d[0] = first;
  return d;
}

inline void append_record(Bytes& out, const signatures::Digest& digest, std::uint8_t severity,
                          std::string_view name, bool terminate = true) {
  out.insert(out.end(), digest.begin(), digest.end());
  out.push_back(severity);
  out.insert(out.end(), name.begin(), name.end());
  if (terminate) out.push_back(0);
}

inline std::string hex_of(const signatures::Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

inline std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace korvanel::testing
