// Fuzzes the side-by-side SHA-256 against OpenSSL's: the input is cut into up to sixteen messages
// of any lengths, each padded into a lane, and the lanes are fed as a LaneHasher feeds them (as
// many blocks at a time as every busy lane holds, the finished lanes reading zeros); every lane's
// digest must equal OpenSSL's digest of its message. Does nothing on a processor without lanes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "scanner/file_hash.h"
#include "scanner/sha256_lanes.h"

using korvanel::scanner::Sha256;
using korvanel::scanner::Sha256Lanes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!Sha256Lanes::available() || size == 0) return 0;
  // The first byte gives the lane count, the next ones each message's share of the rest.
  const std::size_t lanes_used = data[0] % Sha256Lanes::kLanes + 1;
  if (size < 1 + lanes_used) return 0;
  const std::uint8_t* body = data + 1 + lanes_used;
  const std::size_t body_size = size - 1 - lanes_used;
  std::array<std::vector<std::uint8_t>, Sha256Lanes::kLanes> padded;
  std::array<std::size_t, Sha256Lanes::kLanes> message_size{};
  std::array<std::size_t, Sha256Lanes::kLanes> fed{};
  std::size_t at = 0;
  std::size_t longest = 0;
  for (std::size_t lane = 0; lane < lanes_used; ++lane) {
    const std::size_t left = body_size - at;
    const std::size_t length = lane + 1 == lanes_used ? left : left * data[1 + lane] / 255 / 2;
    std::vector<std::uint8_t>& out = padded[lane];
    out.assign(body + at, body + at + length);
    out.resize(length + Sha256Lanes::kMaxPadding);
    const std::size_t whole = length / Sha256Lanes::kBlockSize * Sha256Lanes::kBlockSize;
    out.resize(whole + Sha256Lanes::pad_message(out.data() + whole, length - whole, length));
    message_size[lane] = length;
    longest = std::max(longest, out.size());
    at += length;
  }
  const std::vector<std::uint8_t> zeros(longest, 0);

  Sha256Lanes lanes;
  for (;;) {
    std::size_t count = 0;
    for (std::size_t lane = 0; lane < lanes_used; ++lane) {
      const std::size_t blocks = (padded[lane].size() - fed[lane]) / Sha256Lanes::kBlockSize;
      if (blocks > 0 && (count == 0 || blocks < count)) count = blocks;
    }
    if (count == 0) break;
    Sha256Lanes::Blocks blocks{};
    for (std::size_t lane = 0; lane < Sha256Lanes::kLanes; ++lane) {
      const bool busy = lane < lanes_used && fed[lane] < padded[lane].size();
      blocks[lane] = busy ? padded[lane].data() + fed[lane] : zeros.data();
    }
    lanes.compress(blocks, count);
    for (std::size_t lane = 0; lane < lanes_used; ++lane) {
      if (fed[lane] == padded[lane].size()) continue;
      fed[lane] += count * Sha256Lanes::kBlockSize;
      if (fed[lane] != padded[lane].size()) continue;
      Sha256 reference;
      reference.update({padded[lane].data(), message_size[lane]});
      if (lanes.digest(lane) != reference.finish()) std::abort();
    }
  }
  return 0;
}
