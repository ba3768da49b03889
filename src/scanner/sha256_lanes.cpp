#include "scanner/sha256_lanes.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "scanner/sha256_kernels.h"

namespace korvanel::scanner {
namespace {

constexpr std::array<std::uint32_t, 8> kInitialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// FIPS 180-4's compression, one lane after the other: slow, but plain enough to trust, and it
// runs on every processor.
void compress_reference(Sha256Lanes::State& state, const Sha256Lanes::Blocks& blocks,
                        std::size_t lanes, std::size_t count) {
  const std::array<std::uint32_t, 64>& k = sha256_kernels::kRoundConstants;
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    for (std::size_t block = 0; block < count; ++block) {
      const std::uint8_t* bytes = blocks[lane] + block * Sha256Lanes::kBlockSize;
      std::array<std::uint32_t, 64> w{};
      for (std::size_t t = 0; t < 16; ++t) {
        w[t] = std::uint32_t{bytes[4 * t]} << 24 | std::uint32_t{bytes[4 * t + 1]} << 16 |
               std::uint32_t{bytes[4 * t + 2]} << 8 | std::uint32_t{bytes[4 * t + 3]};
      }
      for (std::size_t t = 16; t < 64; ++t) {
        const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
      }
      std::array<std::uint32_t, 8> v{};
      for (std::size_t i = 0; i < 8; ++i) v[i] = state[i][lane];
      for (std::size_t t = 0; t < 64; ++t) {
        const std::uint32_t big_s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
        const std::uint32_t choose = (v[4] & v[5]) ^ (~v[4] & v[6]);
        const std::uint32_t t1 = v[7] + big_s1 + choose + k[t] + w[t];
        const std::uint32_t big_s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
        const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
        const std::uint32_t t2 = big_s0 + majority;
        v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
      }
      for (std::size_t i = 0; i < 8; ++i) state[i][lane] += v[i];
    }
  }
}

bool always() { return true; }

// Widest first; which one a machine takes is decided by timing alone.
const std::array<Sha256Lanes::Way, 4> kWays = {{
    {"avx512", "16 AVX-512 lanes", 16, &sha256_kernels::compress_avx512,
     &sha256_kernels::avx512_runs_here},
    {"avx2", "8 AVX2 lanes", 8, &sha256_kernels::compress_avx2, &sha256_kernels::avx2_runs_here},
    {"sha-ni-x4", "4 interleaved SHA-NI streams", 4, &sha256_kernels::compress_sha_ni_x4,
     &sha256_kernels::sha_ni_runs_here},
    {"sha-ni-x2", "2 interleaved SHA-NI streams", 2, &sha256_kernels::compress_sha_ni_x2,
     &sha256_kernels::sha_ni_runs_here},
}};

// The time of the quickest of a few runs, so a moment of other load does not decide.
template <typename Work>
std::chrono::steady_clock::duration best_of(const Work& work) {
  auto best = std::chrono::steady_clock::duration::max();
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::steady_clock::now() - start);
  }
  return best;
}

struct Choice {
  const Sha256Lanes::Way* way = nullptr;
  double gain = 1;
};

Choice choose_way() {
  const char* off_env = std::getenv("KORVANEL_HASH_WAYS_OFF");
  const std::string_view off = off_env != nullptr ? off_env : "";
  // Every way hashes the same bytes, cut into as many equal messages as it has lanes.
  constexpr std::size_t kBytes = 256 * 1024;
  const std::vector<std::uint8_t> bytes(kBytes, 0x5a);
  const auto alone = best_of([&] {
    Sha256 sha;
    sha.update(bytes);
    (void)sha.finish();
  });
  std::vector<Sha256Lanes::Timing> timings;
  for (const Sha256Lanes::Way& way : kWays) {
    if (!way.runs_here() || Sha256Lanes::is_switched_off(off, way.key)) continue;
    const std::size_t per_lane = kBytes / way.lanes;
    Sha256Lanes::Blocks blocks{};
    for (std::size_t lane = 0; lane < way.lanes; ++lane)
      blocks[lane] = bytes.data() + lane * per_lane;
    Sha256Lanes lanes(way);
    timings.push_back(
        {&way, best_of([&] { lanes.compress(blocks, per_lane / Sha256Lanes::kBlockSize); })});
  }
  Choice best;
  best.way = Sha256Lanes::fastest_paying(alone, timings);
  for (const Sha256Lanes::Timing& timing : timings) {
    if (timing.way == best.way) {
      best.gain = std::chrono::duration<double>(alone) / std::chrono::duration<double>(timing.took);
    }
  }
  return best;
}

const Choice& choice() {
  static const Choice chosen = choose_way();
  return chosen;
}

}  // namespace

std::span<const Sha256Lanes::Way> Sha256Lanes::ways() { return kWays; }

const Sha256Lanes::Way* Sha256Lanes::fastest_paying(std::chrono::nanoseconds alone,
                                                    std::span<const Timing> timings) {
  const Way* best = nullptr;
  std::chrono::nanoseconds best_time = alone;
  for (const Timing& timing : timings) {
    // At least a quarter faster than one stream: below that the lanes' other costs (smaller
    // reads, the files that end the scan in half-empty lanes) eat the gain.
    if (timing.took * 5 < alone * 4 && timing.took < best_time) {
      best = timing.way;
      best_time = timing.took;
    }
  }
  return best;
}

const Sha256Lanes::Way* Sha256Lanes::chosen() { return choice().way; }

double Sha256Lanes::chosen_gain() { return choice().gain; }

void Sha256Lanes::hash_messages(const Way& way,
                                std::span<const std::span<const std::uint8_t>> messages,
                                std::span<Sha256Digest> digests) {
  const std::size_t count = std::min({messages.size(), digests.size(), way.lanes});
  if (count == 0) return;
  Sha256Lanes lanes(way);
  struct Lane {
    const std::uint8_t* at = nullptr;  // the next block to feed
    std::size_t blocks = 0;            // whole blocks left at `at`
    bool in_tail = false;              // `at` points into `tail`
    bool done = false;
    std::array<std::uint8_t, kBlockSize + kMaxPadding> tail{};
  };
  std::array<Lane, kMaxLanes> lane{};
  for (std::size_t i = 0; i < count; ++i) {
    lane[i].at = messages[i].data();
    lane[i].blocks = messages[i].size() / kBlockSize;
  }
  for (;;) {
    // A lane whose message has no whole block left goes on with its last bytes and the padding.
    std::size_t feed = 0;
    const std::uint8_t* any = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
      Lane& l = lane[i];
      if (l.done) continue;
      if (l.blocks == 0 && !l.in_tail) {
        const std::span<const std::uint8_t> message = messages[i];
        const std::size_t whole = message.size() / kBlockSize * kBlockSize;
        const std::size_t rest = message.size() - whole;
        if (rest > 0) std::memcpy(l.tail.data(), message.data() + whole, rest);
        l.blocks = pad_message(l.tail.data(), rest, message.size()) / kBlockSize;
        l.at = l.tail.data();
        l.in_tail = true;
      }
      if (any == nullptr || l.blocks < feed) feed = l.blocks;
      if (any == nullptr) any = l.at;
    }
    if (any == nullptr) return;
    Blocks blocks{};
    for (std::size_t i = 0; i < way.lanes; ++i) {
      // Lanes without a message, or done with it, read another lane's bytes; their state is
      // dropped.
      blocks[i] = i < count && !lane[i].done ? lane[i].at : any;
    }
    lanes.compress(blocks, feed);
    for (std::size_t i = 0; i < count; ++i) {
      Lane& l = lane[i];
      if (l.done) continue;
      l.at += feed * kBlockSize;
      l.blocks -= feed;
      if (l.blocks == 0 && l.in_tail) {
        l.done = true;
        digests[i] = lanes.digest(i);
      }
    }
  }
}

bool Sha256Lanes::is_switched_off(std::string_view switched_off, std::string_view key) {
  while (!switched_off.empty()) {
    const std::size_t comma = std::min(switched_off.find(','), switched_off.size());
    std::string_view item = switched_off.substr(0, comma);
    switched_off.remove_prefix(std::min(comma + 1, switched_off.size()));
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == key) return true;
  }
  return false;
}

Sha256Lanes::Way Sha256Lanes::reference(std::size_t lanes) {
  return {"reference", "portable reference", std::clamp<std::size_t>(lanes, 1, kMaxLanes),
          &compress_reference, &always};
}

Sha256Lanes::Sha256Lanes(const Way& way) : way_(way) {
  for (std::size_t lane = 0; lane < kMaxLanes; ++lane) reset(lane);
}

void Sha256Lanes::reset(std::size_t lane) {
  for (std::size_t word = 0; word < 8; ++word) state_[word][lane] = kInitialState[word];
}

void Sha256Lanes::compress(const Blocks& blocks, std::size_t count) {
  if (count > 0) way_.compress(state_, blocks, way_.lanes, count);
}

Sha256Digest Sha256Lanes::digest(std::size_t lane) const {
  Sha256Digest out{};
  for (std::size_t word = 0; word < 8; ++word) {
    const std::uint32_t value = state_[word][lane];
    out[4 * word] = static_cast<std::uint8_t>(value >> 24);
    out[4 * word + 1] = static_cast<std::uint8_t>(value >> 16);
    out[4 * word + 2] = static_cast<std::uint8_t>(value >> 8);
    out[4 * word + 3] = static_cast<std::uint8_t>(value);
  }
  return out;
}

std::size_t Sha256Lanes::pad_message(std::uint8_t* tail, std::size_t tail_size,
                                     std::uint64_t message_size) {
  // A 0x80 byte, zeros, then the message's length in bits as a big-endian 64-bit number, ending
  // on a block boundary.
  const std::size_t padded = tail_size + 9 <= kBlockSize ? kBlockSize : 2 * kBlockSize;
  tail[tail_size] = 0x80;
  std::memset(tail + tail_size + 1, 0, padded - tail_size - 1 - 8);
  const std::uint64_t bits = message_size * 8;
  for (std::size_t i = 0; i < 8; ++i) {
    tail[padded - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  return padded;
}

}  // namespace korvanel::scanner
