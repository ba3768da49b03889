// Fuzzes the side-by-side SHA-256 against OpenSSL's: the first byte picks a way (each way built
// in that runs on this processor, or the portable reference with the lane count of one of them,
// which runs everywhere), the input is cut into as many messages as it has lanes at most, of any
// lengths, each padded into a lane, and the lanes are fed as a LaneHasher feeds them (as many
// blocks at a time as every busy lane holds, up to a limit the input sets, the finished lanes
// reading zeros), and once more from where they lie (Sha256Lanes::hash_messages); every lane's
// digest must equal OpenSSL's digest of its message.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "scanner/file_hash.h"
#include "scanner/sha256_lanes.h"

using korvanel::scanner::Sha256;
using korvanel::scanner::Sha256Lanes;

namespace {

// The ways to try: those built in that run here, then the reference with each one's lanes.
std::vector<Sha256Lanes::Way> ways_to_try() {
  std::vector<Sha256Lanes::Way> ways;
  for (const Sha256Lanes::Way& way : Sha256Lanes::ways()) {
    if (way.runs_here()) ways.push_back(way);
  }
  for (const Sha256Lanes::Way& way : Sha256Lanes::ways()) {
    ways.push_back(Sha256Lanes::reference(way.lanes));
  }
  return ways;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<Sha256Lanes::Way> ways = ways_to_try();
  if (size < 3) return 0;
  const Sha256Lanes::Way& way = ways[data[0] % ways.size()];
  // The second byte gives the lane count and the third the most blocks fed at once, the next ones
  // each message's share of the rest.
  const std::size_t lanes_used = data[1] % way.lanes + 1;
  const std::size_t most_blocks = data[2] % 16 + 1;
  if (size < 3 + lanes_used) return 0;
  const std::uint8_t* body = data + 3 + lanes_used;
  const std::size_t body_size = size - 3 - lanes_used;
  std::array<std::vector<std::uint8_t>, Sha256Lanes::kMaxLanes> padded;
  std::array<std::size_t, Sha256Lanes::kMaxLanes> message_size{};
  std::array<std::size_t, Sha256Lanes::kMaxLanes> fed{};
  std::size_t at = 0;
  std::size_t longest = 0;
  for (std::size_t lane = 0; lane < lanes_used; ++lane) {
    const std::size_t left = body_size - at;
    const std::size_t length = lane + 1 == lanes_used ? left : left * data[3 + lane] / 255 / 2;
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

  // The same messages hashed from where they lie, as a path scan hashes the files it holds.
  std::array<std::span<const std::uint8_t>, Sha256Lanes::kMaxLanes> messages;
  for (std::size_t lane = 0; lane < lanes_used; ++lane) {
    messages[lane] = {padded[lane].data(), message_size[lane]};
  }
  std::array<korvanel::scanner::Sha256Digest, Sha256Lanes::kMaxLanes> digests{};
  Sha256Lanes::hash_messages(way, {messages.data(), lanes_used}, {digests.data(), lanes_used});

  Sha256Lanes lanes(way);
  for (;;) {
    std::size_t count = 0;
    for (std::size_t lane = 0; lane < lanes_used; ++lane) {
      const std::size_t blocks = (padded[lane].size() - fed[lane]) / Sha256Lanes::kBlockSize;
      if (blocks > 0 && (count == 0 || blocks < count)) count = blocks;
    }
    if (count == 0) break;
    count = std::min(count, most_blocks);
    Sha256Lanes::Blocks blocks{};
    for (std::size_t lane = 0; lane < way.lanes; ++lane) {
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
      const korvanel::scanner::Sha256Digest expected = reference.finish();
      if (lanes.digest(lane) != expected || digests[lane] != expected) std::abort();
    }
  }
  return 0;
}
