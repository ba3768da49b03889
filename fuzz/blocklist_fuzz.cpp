// Fuzzes the malicious_urls.bin reader: any bytes either fail with one of the format texts or give
// a sorted list of distinct normalized hosts that every lookup finds, its names counted apart from
// its addresses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "network/blocklist.h"
#include "util/error.h"

using korvanel::network::Blocklist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const Blocklist list = Blocklist::parse(bytes);
    const auto hosts = list.hosts();
    if (std::adjacent_find(hosts.begin(), hosts.end(),
                           [](std::string_view a, std::string_view b) { return a >= b; }) !=
        hosts.end()) {
      std::abort();
    }
    std::uint32_t names = 0;
    for (const std::string_view host : hosts) {
      if (korvanel::network::normalize_host(host) != host) std::abort();
      if (!list.contains(host) || !list.is_blocked(host)) std::abort();
      names += !korvanel::network::is_address(host);
    }
    if (names != list.name_count()) std::abort();
  } catch (const korvanel::Error&) {
    // A damaged file: the loader reports the text and the list stays empty.
  }
  return 0;
}
