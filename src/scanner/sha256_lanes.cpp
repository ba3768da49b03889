#include "scanner/sha256_lanes.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start their results from _mm512_undefined_epi32(), which it then
// reports as (maybe) uninitialized wherever they are inlined (GCC bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#endif

namespace korvanel::scanner {
namespace {

constexpr std::array<std::uint32_t, 8> kInitialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#if defined(__x86_64__)

constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

#define KORVANEL_AVX512 __attribute__((target("avx512f,avx512bw")))

// Ternary-logic truth tables: a ^ b ^ c, (a & b) ^ (~a & c), majority of a, b and c.
constexpr int kXor3 = 0x96;
constexpr int kChoose = 0xCA;
constexpr int kMajority = 0xE8;

// Turns sixteen rows of sixteen words (row j: lane j's block) into sixteen columns (column t: word
// t of every lane).
KORVANEL_AVX512 inline void transpose(__m512i rows[16]) {
  __m512i t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(rows[i], rows[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(rows[i], rows[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    rows[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
    rows[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
    rows[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
    rows[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  // Each 128-bit quarter now holds a transposed 4x4 square; move the quarters into place.
  for (int i = 0; i < 4; ++i) {
    const __m512i ab_low = _mm512_shuffle_i32x4(rows[i], rows[i + 4], 0x44);
    const __m512i ab_high = _mm512_shuffle_i32x4(rows[i], rows[i + 4], 0xEE);
    const __m512i cd_low = _mm512_shuffle_i32x4(rows[i + 8], rows[i + 12], 0x44);
    const __m512i cd_high = _mm512_shuffle_i32x4(rows[i + 8], rows[i + 12], 0xEE);
    t[i] = _mm512_shuffle_i32x4(ab_low, cd_low, 0x88);
    t[i + 4] = _mm512_shuffle_i32x4(ab_low, cd_low, 0xDD);
    t[i + 8] = _mm512_shuffle_i32x4(ab_high, cd_high, 0x88);
    t[i + 12] = _mm512_shuffle_i32x4(ab_high, cd_high, 0xDD);
  }
  for (int i = 0; i < 16; ++i) rows[i] = t[i];
}

KORVANEL_AVX512 void compress_avx512(std::array<std::array<std::uint32_t, 16>, 8>& state,
                                     const Sha256Lanes::Blocks& blocks, std::size_t count) {
  __m512i s[8];
  for (int i = 0; i < 8; ++i) s[i] = _mm512_load_si512(state[i].data());
  // Message words are big-endian.
  const __m512i byte_swap = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
  for (std::size_t block = 0; block < count; ++block) {
    const std::size_t offset = block * Sha256Lanes::kBlockSize;
    __m512i w[16];
    for (int lane = 0; lane < 16; ++lane) {
      w[lane] = _mm512_shuffle_epi8(_mm512_loadu_si512(blocks[lane] + offset), byte_swap);
    }
    transpose(w);
    __m512i a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    for (int t = 0; t < 64; ++t) {
      if (t >= 16) {
        const __m512i w15 = w[(t - 15) & 15];
        const __m512i w2 = w[(t - 2) & 15];
        const __m512i sigma0 = _mm512_ternarylogic_epi32(
            _mm512_ror_epi32(w15, 7), _mm512_ror_epi32(w15, 18), _mm512_srli_epi32(w15, 3), kXor3);
        const __m512i sigma1 = _mm512_ternarylogic_epi32(
            _mm512_ror_epi32(w2, 17), _mm512_ror_epi32(w2, 19), _mm512_srli_epi32(w2, 10), kXor3);
        w[t & 15] = _mm512_add_epi32(_mm512_add_epi32(w[t & 15], sigma0),
                                     _mm512_add_epi32(w[(t - 7) & 15], sigma1));
      }
      const __m512i big_sigma1 = _mm512_ternarylogic_epi32(
          _mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25), kXor3);
      const __m512i choose = _mm512_ternarylogic_epi32(e, f, g, kChoose);
      const __m512i t1 = _mm512_add_epi32(
          _mm512_add_epi32(h, big_sigma1),
          _mm512_add_epi32(
              choose,
              _mm512_add_epi32(w[t & 15], _mm512_set1_epi32(static_cast<int>(
                                              kRoundConstants[static_cast<std::size_t>(t)])))));
      const __m512i big_sigma0 = _mm512_ternarylogic_epi32(
          _mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13), _mm512_ror_epi32(a, 22), kXor3);
      const __m512i t2 =
          _mm512_add_epi32(big_sigma0, _mm512_ternarylogic_epi32(a, b, c, kMajority));
      h = g;
      g = f;
      f = e;
      e = _mm512_add_epi32(d, t1);
      d = c;
      c = b;
      b = a;
      a = _mm512_add_epi32(t1, t2);
    }
    s[0] = _mm512_add_epi32(s[0], a);
    s[1] = _mm512_add_epi32(s[1], b);
    s[2] = _mm512_add_epi32(s[2], c);
    s[3] = _mm512_add_epi32(s[3], d);
    s[4] = _mm512_add_epi32(s[4], e);
    s[5] = _mm512_add_epi32(s[5], f);
    s[6] = _mm512_add_epi32(s[6], g);
    s[7] = _mm512_add_epi32(s[7], h);
  }
  for (int i = 0; i < 8; ++i) _mm512_store_si512(state[i].data(), s[i]);
}

#undef KORVANEL_AVX512

#endif  // __x86_64__

}  // namespace

bool Sha256Lanes::available() {
#if defined(__x86_64__)
  static const bool supported =
      __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
  return supported;
#else
  return false;
#endif
}

bool Sha256Lanes::pay_off() {
  static const bool faster = [] {
    if (!available()) return false;
    constexpr std::size_t kPerLane = 16 * 1024;
    std::vector<std::uint8_t> bytes(kPerLane * kLanes, 0x5a);
    Blocks blocks{};
    for (std::size_t lane = 0; lane < kLanes; ++lane) blocks[lane] = bytes.data() + lane * kPerLane;
    // The best of a few runs, so a moment of other load does not decide.
    const auto best_of = [](const auto& work) {
      auto best = std::chrono::steady_clock::duration::max();
      for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::steady_clock::now() - start);
      }
      return best;
    };
    Sha256Lanes lanes;
    const auto in_lanes = best_of([&] { lanes.compress(blocks, kPerLane / kBlockSize); });
    const auto alone = best_of([&] {
      Sha256 sha;
      sha.update(bytes);
      (void)sha.finish();
    });
    // At least a quarter faster: below that the lanes' other costs (smaller reads, the files
    // that end the scan in half-empty lanes) eat the gain.
    return in_lanes * 5 < alone * 4;
  }();
  return faster;
}

Sha256Lanes::Sha256Lanes() {
  for (std::size_t lane = 0; lane < kLanes; ++lane) reset(lane);
}

void Sha256Lanes::reset(std::size_t lane) {
  for (std::size_t word = 0; word < 8; ++word) state_[word][lane] = kInitialState[word];
}

void Sha256Lanes::compress(const Blocks& blocks, std::size_t count) {
#if defined(__x86_64__)
  if (count > 0) compress_avx512(state_, blocks, count);
#else
  (void)blocks;
  (void)count;
#endif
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
