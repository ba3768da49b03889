/*
 * Hashes groups of messages side by side with whichever kernel proves worth it on this processor.
 * The first request for the choice times each permitted way against a plain one-stream hash, and
 * the result is kept for the life of the process. hash_messages then drives one Sha256Lanes
 * object: it feeds all lanes the same number of blocks, switches each message to a padded tail
 * when its whole blocks run out, and takes its digest as soon as the tail is consumed. When too
 * few lanes remain busy, unfinished messages can move to a single stream from their current state.
 */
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

// n must be from 1 to 31, as a shift by 32 is undefined for a 32-bit value; the callers here pass
// constants in that range.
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
        // Assembles a big-endian word: bytes 61 62 63 80 (hex) give 0x61626380.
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
        // The whole list is evaluated before the assignment, so every entry is built from the old
        // values of v.
        v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
      }
      for (std::size_t i = 0; i < 8; ++i) state[i][lane] += v[i];
    }
  }
}

bool always() { return true; }

// In the rule's order of preference.
const std::array<Sha256Lanes::Way, 4> kWays = {{
    {"avx512", "16 AVX-512 lanes", 16, &sha256_kernels::compress_avx512,
     &sha256_kernels::avx512_runs_here},
    {"sha-ni-x4", "4 interleaved SHA-NI streams", 4, &sha256_kernels::compress_sha_ni_x4,
     &sha256_kernels::sha_ni_runs_here},
    {"sha-ni-x2", "2 interleaved SHA-NI streams", 2, &sha256_kernels::compress_sha_ni_x2,
     &sha256_kernels::sha_ni_runs_here},
    {"avx2", "8 AVX2 lanes", 8, &sha256_kernels::compress_avx2, &sha256_kernels::avx2_runs_here},
}};

// Whether the rule lets `way` be taken here at all.
bool allowed_here(const Sha256Lanes::Way& way, std::string_view off) {
  // The processor test comes first, so a way the processor lacks stays out whatever the list says.
  if (!way.runs_here() || Sha256Lanes::is_switched_off(off, way.key)) return false;
  // With the SHA instructions one OpenSSL stream hashes about as fast as eight AVX2 lanes.
  return way.key != "avx2" || !sha256_kernels::sha_ni_runs_here();
}

struct Choice {
  const Sha256Lanes::Way* way = nullptr;
  double gain = 1;
  std::vector<Sha256Lanes::Timed> measured;
};

using Steady = std::chrono::steady_clock;

// The check's group for `way`: as many files as it has lanes, of neighbouring sizes from half a
// lane's share of kCheckBytes up to all of it, cut from `bytes`.
std::vector<std::span<const std::uint8_t>> group_for(const Sha256Lanes::Way& way,
                                                     std::span<const std::uint8_t> bytes) {
  const std::size_t share = Sha256Lanes::kCheckBytes / way.lanes;
  std::vector<std::span<const std::uint8_t>> group;
  std::size_t at = 0;
  for (std::size_t lane = 0; lane < way.lanes; ++lane) {
    // For two lanes the sizes are about three quarters of the share and the full share less 17
    // bytes. No size exceeds the share, so together they fit in kCheckBytes. The share must be
    // large enough that taking off 17 * lane does not wrap the unsigned size.
    const std::size_t size = share / 2 + share / 2 * (lane + 1) / way.lanes - 17 * lane;
    group.push_back(bytes.subspan(at, size));
    at += size;
  }
  return group;
}

// Measures the permitted ways and picks one. With none permitted the list of trials is empty, pick
// returns null and the gain stays 1.
Choice choose_way() {
  const char* off_env = std::getenv("KORVANEL_HASH_WAYS_OFF");
  const std::string_view off = off_env != nullptr ? off_env : "";
  std::vector<std::uint8_t> bytes(Sha256Lanes::kCheckBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  struct Trial {
    const Sha256Lanes::Way* way;
    std::vector<std::span<const std::uint8_t>> group;
    Steady::duration alone = Steady::duration::max();
    Steady::duration lanes = Steady::duration::max();
  };
  std::vector<Trial> trials;
  for (const Sha256Lanes::Way& way : kWays) {
    // The trial keeps a pointer into kWays, which lives as long as the program, and spans into
    // bytes, which must therefore stay unchanged until the rounds are over.
    if (allowed_here(way, off)) trials.push_back({&way, group_for(way, bytes)});
  }
  // Rounds that alternate between one stream and the lanes over the same files, the quickest of
  // each kept: a moment of other load slows one round of both, not one side.
  constexpr int kRounds = 7;
  std::array<Sha256Digest, Sha256Lanes::kMaxLanes> digests{};
  for (int round = 0; round < kRounds; ++round) {
    for (Trial& trial : trials) {
      Steady::time_point start = Steady::now();
      // The baseline hashes the same files one after another; the digests are overwritten and
      // serve only to complete the work.
      for (const std::span<const std::uint8_t> file : trial.group) {
        Sha256 sha;
        sha.update(file);
        digests[0] = sha.finish();
      }
      trial.alone = std::min(trial.alone, Steady::now() - start);
      start = Steady::now();
      Sha256Lanes::hash_messages(*trial.way, trial.group, digests);
      trial.lanes = std::min(trial.lanes, Steady::now() - start);
    }
  }
  std::vector<Sha256Lanes::Timed> timed;
  for (const Trial& trial : trials) {
    // The gain is a ratio of times: 6 ms alone against 2 ms in lanes gives 3. The lower limit of
    // one clock tick prevents a division by zero.
    timed.push_back(
        {trial.way, std::chrono::duration<double>(trial.alone) /
                        std::chrono::duration<double>(std::max(trial.lanes, Steady::duration(1)))});
  }
  const Sha256Lanes::Timed* picked = Sha256Lanes::pick(timed);
  if (picked == nullptr) return {nullptr, 1, timed};
  // picked points into the local vector, so its fields are copied out before that vector goes
  // away.
  return {picked->way, picked->gain, timed};
}

const Choice& choice() {
  // Initialised once even if several threads arrive together; they wait while the first one
  // measures. The environment variable is read only then, so later changes to it have no effect.
  static const Choice chosen = choose_way();
  return chosen;
}

}  // namespace

std::span<const Sha256Lanes::Way> Sha256Lanes::ways() { return kWays; }

const Sha256Lanes::Timed* Sha256Lanes::pick(std::span<const Timed> candidates) {
  const Timed* first = nullptr;
  for (const Timed& candidate : candidates) {
    // Candidates are expected in order of preference, and the first that pays sets the mark for
    // the others.
    if (candidate.gain > kPays) {
      first = &candidate;
      break;
    }
  }
  if (first == nullptr) return nullptr;
  const Timed* best = first;
  for (const Timed& candidate : candidates) {
    // A later way must beat the first by the factor, not merely be quicker. Ways before the first
    // cannot win here, since their gain did not even exceed kPays. The result points into the
    // caller's span.
    if (candidate.gain >= first->gain * kClearlyFaster && candidate.gain > best->gain) {
      best = &candidate;
    }
  }
  return best;
}

const Sha256Lanes::Way* Sha256Lanes::chosen() { return choice().way; }

double Sha256Lanes::chosen_gain() { return choice().gain; }

std::span<const Sha256Lanes::Timed> Sha256Lanes::measured() { return choice().measured; }

std::optional<Sha256Lanes::Timed> Sha256Lanes::best_for(std::size_t files,
                                                        std::span<const Timed> ways) {
  std::optional<Timed> best;
  for (const Timed& way : ways) {
    if (way.way == nullptr || way.way->lanes == 0) continue;
    // Scales the measured gain by the share of lanes that have a file. With 3 files, a gain of 8
    // on 16 lanes shrinks to 1.5, while 2.4 on 4 lanes shrinks only to 1.8, so the narrower way
    // leads.
    const double gain = way.gain * static_cast<double>(std::min(files, way.way->lanes)) /
                        static_cast<double>(way.way->lanes);
    if (gain > kPays && (!best || gain > best->gain)) best = Timed{way.way, gain};
  }
  return best;
}

void Sha256Lanes::hash_messages(const Way& way,
                                std::span<const std::span<const std::uint8_t>> messages,
                                std::span<Sha256Digest> digests, double gain) {
  // Messages beyond the way's lanes or the digest slots are not hashed; the caller has to split
  // larger sets into groups.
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
      // Also reached at once by messages shorter than a block, empty ones included. The tail gets
      // one or two blocks, so every busy lane has at least one and each pass makes progress.
      if (l.blocks == 0 && !l.in_tail) {
        const std::span<const std::uint8_t> message = messages[i];
        const std::size_t whole = message.size() / kBlockSize * kBlockSize;
        const std::size_t rest = message.size() - whole;
        // With nothing left over the copy is skipped, as an empty message may have a null data
        // pointer.
        if (rest > 0) std::memcpy(l.tail.data(), message.data() + whole, rest);
        l.blocks = pad_message(l.tail.data(), rest, message.size()) / kBlockSize;
        l.at = l.tail.data();
        l.in_tail = true;
      }
      // Feeding the smallest count keeps every lane within its own bytes. With messages of 200 and
      // 130 bytes the first pass feeds 2 blocks; then the second is in its tail while the first
      // feeds its third block.
      if (any == nullptr || l.blocks < feed) feed = l.blocks;
      // The first busy lane's position can stand in for idle lanes, because it has at least feed
      // blocks to read.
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
        // The digest must be taken now: the next pass runs other bytes through this lane and ruins
        // its state.
        digests[i] = lanes.digest(i);
      }
    }
    // Too few lanes still busy to beat one stream: the messages not yet at their last bytes go
    // on alone from their lanes' states (those at them end within two blocks where they are).
    std::size_t busy = 0;
    for (std::size_t i = 0; i < count; ++i) busy += lane[i].done ? 0 : 1;
    // The left side over the lane count is the same scaled gain as in best_for. At gain 8 on 16
    // lanes, 3 busy lanes are worth 1.5 and 2 are worth 1. A gain of 0 or less turns the handover
    // off.
    if (gain <= 0 || busy == 0 ||
        static_cast<double>(busy) * gain > static_cast<double>(way.lanes) * kPays) {
      continue;
    }
    for (std::size_t i = 0; i < count; ++i) {
      Lane& l = lane[i];
      // A lane in its tail is left in place, since its pointer no longer points into the message
      // and the subtraction below would be meaningless.
      if (l.done || l.in_tail) continue;
      // Always a multiple of the block size, so the lane's state is complete up to this byte and
      // the single stream can take the rest, even if that is empty.
      const auto fed = static_cast<std::size_t>(l.at - messages[i].data());
      Sha256Continued alone(lanes.state(i, fed));
      alone.update(messages[i].subspan(fed));
      digests[i] = alone.finish();
      l.done = true;
    }
  }
}

bool Sha256Lanes::is_switched_off(std::string_view switched_off, std::string_view key) {
  while (!switched_off.empty()) {
    // Without a further comma the item runs to the end, and the next removal then empties the list
    // and ends the loop. Spaces around an item are ignored, letter case is not: "avx2, sha-ni-x2"
    // names two ways.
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
  // A request for 0 lanes becomes 1, and one above kMaxLanes is cut to it.
  return {"reference", "portable reference", std::clamp<std::size_t>(lanes, 1, kMaxLanes),
          &compress_reference, &always};
}

Sha256Lanes::Sha256Lanes(const Way& way) : way_(way) {
  // All lanes are set, not just those the way uses, so no word of the state is ever read
  // uninitialised.
  for (std::size_t lane = 0; lane < kMaxLanes; ++lane) reset(lane);
}

void Sha256Lanes::reset(std::size_t lane) {
  for (std::size_t word = 0; word < 8; ++word) state_[word][lane] = kInitialState[word];
}

Sha256State Sha256Lanes::fresh() { return {kInitialState, 0}; }

void Sha256Lanes::set_state(std::size_t lane, const Sha256State& state) {
  // The byte count in the given state is not kept here; the caller must remember it for the
  // padding and for state().
  for (std::size_t word = 0; word < 8; ++word) state_[word][lane] = state.words[word];
}

void Sha256Lanes::compress(const Blocks& blocks, std::size_t count) {
  if (count == 0) return;
  // Lives until the function returns, so it spans the kernel call; an empty request returns before
  // it is created.
  const hash_timing::Scope timed;
  way_.compress(state_, blocks, way_.lanes, count);
}

Sha256State Sha256Lanes::state(std::size_t lane, std::uint64_t bytes_fed) const {
  Sha256State out;
  for (std::size_t word = 0; word < 8; ++word) out.words[word] = state_[word][lane];
  // The lanes do not count bytes themselves, so the record is only as right as the number passed
  // in.
  out.bytes = bytes_fed;
  return out;
}

// Writes the state out big-endian as it stands. It is a message's digest only after the padded
// tail has been fed.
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
  // The extra 9 bytes are this marker and the 8-byte length: 55 leftover bytes still fit one
  // block, 56 need two. tail_size must be below the block size, and the buffer must have room for
  // two blocks.
  tail[tail_size] = 0x80;
  std::memset(tail + tail_size + 1, 0, padded - tail_size - 1 - 8);
  const std::uint64_t bits = message_size * 8;
  for (std::size_t i = 0; i < 8; ++i) {
    // The lowest byte goes last: a 3-byte message has 24 bits, so the block ends in 0x18.
    tail[padded - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  return padded;
}

}  // namespace korvanel::scanner
