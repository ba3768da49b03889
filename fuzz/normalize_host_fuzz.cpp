// Fuzzes normalize_host: any text gives no host, a non-empty lower-case host of letters, digits,
// '-' and '.' with at least one character that is not a digit or a dot and no trailing dot, or an
// IPv4 address of four decimal parts; normalizing that host again gives it back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "network/blocklist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto host = korvanel::network::normalize_host(text);
  if (!host) return 0;
  // An address in a short numeric form ("http:0") grows to its four parts, nothing else grows.
  if (host->empty() || host->size() > size + 15) std::abort();
  bool name = false;
  int dots = 0;
  for (const char c : *host) {
    const bool digit = c >= '0' && c <= '9';
    if (!(digit || (c >= 'a' && c <= 'z') || c == '-' || c == '.')) std::abort();
    if (!digit && c != '.') name = true;
    if (c == '.') ++dots;
  }
  if (name == korvanel::network::is_address(*host)) std::abort();
  if (!name && dots != 3) std::abort();
  if (host->back() == '.' || korvanel::network::normalize_host(*host) != host) std::abort();
  return 0;
}
