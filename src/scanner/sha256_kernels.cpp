/*
 * Runs SHA-256's compression over several messages at once: sixteen lanes in 512-bit registers,
 * eight in 256-bit ones, or two or four streams taking turns at the SHA instructions. Each x86-64
 * compress function hands a non-zero count to a block routine, which loads the state, works
 * through the blocks in order and writes the state back once at the end. The wide routines first
 * transpose the message so that one register holds the same word of each lane. The matching
 * runs_here function must have returned true beforehand, because a processor without the
 * instructions faults on them. On other platforms the same functions are stubs.
 */
#include "scanner/sha256_kernels.h"

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start their results from _mm512_undefined_epi32(), which it then
// reports as (maybe) uninitialized wherever they are inlined (GCC bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace korvanel::scanner::sha256_kernels {

// Defined outside the x86-64 guard, so the table exists on platforms without kernels too. The
// header's extern declaration gives it external linkage; a namespace-scope const would otherwise
// be local to this translation unit.
const std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

#if defined(__x86_64__)

namespace {

// The target attribute enables an instruction set for one function only, so the rest of the file
// still builds for the baseline processor. A helper that uses these intrinsics needs the attribute
// as well, or the compiler refuses to inline them into it.
#define KORVANEL_AVX512 __attribute__((target("avx512f,avx512bw")))
#define KORVANEL_AVX2 __attribute__((target("avx2")))
#define KORVANEL_SHA_NI __attribute__((target("sha,sse4.1,ssse3")))

// Ternary-logic truth tables: a ^ b ^ c, (a & b) ^ (~a & c), majority of a, b and c.
constexpr int kXor3 = 0x96;
// The bits of a, b and c form the index a * 4 + b * 2 + c into the table's bits. 0xCA has bits 7,
// 6, 3 and 1 set: with a = 1 the result follows b (7, 6), with a = 0 it follows c (3, 1).
constexpr int kChoose = 0xCA;
// 0xE8 has bits 7, 6, 5 and 3 set, the four indexes in which at least two of the three inputs are
// 1.
constexpr int kMajority = 0xE8;

// The set1 intrinsics take a signed int; the cast keeps the bit pattern, and the vector additions
// wrap the same way for either sign.
int round_constant(int t) { return static_cast<int>(kRoundConstants[static_cast<std::size_t>(t)]); }

// Turns sixteen rows of sixteen words (row j: lane j's block) into sixteen columns (column t: word
// t of every lane).
KORVANEL_AVX512 inline void transpose16(__m512i rows[16]) {
  // Scratch for the first and last stage, since both need inputs that writing in place would
  // already have overwritten.
  __m512i t[16];
  for (int i = 0; i < 16; i += 2) {
    // Unpacking works inside each 128-bit quarter. Quarter 0 of t[0] becomes row 0 word 0, row 1
    // word 0, row 0 word 1, row 1 word 1; the high form does the same with words 2 and 3.
    t[i] = _mm512_unpacklo_epi32(rows[i], rows[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(rows[i], rows[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    // Joining pairs of pairs leaves word 4q + k of rows i to i + 3 in quarter q of rows[i + k]. So
    // quarter 2 of rows[1] holds word 9 of rows 0 to 3.
    rows[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
    rows[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
    rows[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
    rows[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  // Each 128-bit quarter now holds a transposed 4x4 square; move the quarters into place.
  for (int i = 0; i < 4; ++i) {
    // 0x44 takes quarters 0 and 1 of both inputs, 0xEE takes quarters 2 and 3.
    const __m512i ab_low = _mm512_shuffle_i32x4(rows[i], rows[i + 4], 0x44);
    const __m512i ab_high = _mm512_shuffle_i32x4(rows[i], rows[i + 4], 0xEE);
    const __m512i cd_low = _mm512_shuffle_i32x4(rows[i + 8], rows[i + 12], 0x44);
    const __m512i cd_high = _mm512_shuffle_i32x4(rows[i + 8], rows[i + 12], 0xEE);
    // 0x88 picks quarters 0 and 2 of each input and 0xDD picks 1 and 3. For i = 1 the four results
    // are columns 1, 5, 9 and 13, each with lanes 0 to 15 in order.
    t[i] = _mm512_shuffle_i32x4(ab_low, cd_low, 0x88);
    t[i + 4] = _mm512_shuffle_i32x4(ab_low, cd_low, 0xDD);
    t[i + 8] = _mm512_shuffle_i32x4(ab_high, cd_high, 0x88);
    t[i + 12] = _mm512_shuffle_i32x4(ab_high, cd_high, 0xDD);
  }
  for (int i = 0; i < 16; ++i) rows[i] = t[i];
}

// Turns eight rows of eight words into eight columns.
KORVANEL_AVX2 inline void transpose8(__m256i rows[8]) {
  __m256i t[8];
  for (int i = 0; i < 8; i += 2) {
    // The 256-bit unpacks also stay inside their 128-bit halves, which is why the halves still
    // have to be exchanged at the end.
    t[i] = _mm256_unpacklo_epi32(rows[i], rows[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(rows[i], rows[i + 1]);
  }
  __m256i u[8];
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  // Each 128-bit half now holds a transposed 4x4 square: rows 0-3 in u[0..3], rows 4-7 in u[4..7].
  for (int i = 0; i < 4; ++i) {
    // 0x20 joins the two low halves, giving column i; 0x31 joins the two high halves, giving
    // column i + 4. Writing to rows is fine here because the inputs are all in u.
    rows[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
    rows[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
  }
}

template <int N>
KORVANEL_AVX2 inline __m256i ror(__m256i x) {
  // AVX2 has no 32-bit rotate, so two shifts whose results share no bits are combined. The shift
  // counts come from the template argument and are therefore constants.
  return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
}

KORVANEL_AVX2 inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
KORVANEL_AVX2 inline __m256i xor3(__m256i a, __m256i b, __m256i c) {
  return _mm256_xor_si256(_mm256_xor_si256(a, b), c);
}

KORVANEL_AVX2 void avx2_blocks(Sha256Lanes::State& state, const Sha256Lanes::Blocks& blocks,
                               std::size_t count) {
  __m256i s[8];
  for (int i = 0; i < 8; ++i) {
    // This is an aligned load, so every row of the state must start on a 32-byte boundary. Only
    // lanes 0 to 7 are read, and the store at the end leaves higher lanes of the row untouched.
    s[i] = _mm256_load_si256(
        reinterpret_cast<const __m256i*>(state[static_cast<std::size_t>(i)].data()));
  }
  // Message words are big-endian.
  const __m256i byte_swap = _mm256_setr_epi32(0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f,
                                              0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f);
  for (std::size_t block = 0; block < count; ++block) {
    const std::size_t offset = block * Sha256Lanes::kBlockSize;
    __m256i w[16];
    for (int half = 0; half < 2; ++half) {
      for (int lane = 0; lane < 8; ++lane) {
        // A 64-byte block takes two registers per lane: half 0 reads bytes 0 to 31 (words 0 to 7),
        // half 1 reads bytes 32 to 63 (words 8 to 15). Message pointers need no alignment.
        const std::uint8_t* at = blocks[static_cast<std::size_t>(lane)] + offset + 32 * half;
        w[8 * half + lane] = _mm256_shuffle_epi8(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), byte_swap);
      }
      // Each half is transposed by itself, after which w[t] holds word t of all eight lanes.
      transpose8(w + 8 * half);
    }
    __m256i a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    for (int t = 0; t < 64; ++t) {
      // w is a ring of the last sixteen schedule words, so w[t & 15] still holds word t - 16 until
      // it is replaced. For t = 16 the new w[0] is built from the old w[0], w[1], w[9] and w[14].
      if (t >= 16) {
        const __m256i w15 = w[(t - 15) & 15];
        const __m256i w2 = w[(t - 2) & 15];
        const __m256i sigma0 = xor3(ror<7>(w15), ror<18>(w15), _mm256_srli_epi32(w15, 3));
        const __m256i sigma1 = xor3(ror<17>(w2), ror<19>(w2), _mm256_srli_epi32(w2, 10));
        w[t & 15] = add(add(w[t & 15], sigma0), add(w[(t - 7) & 15], sigma1));
      }
      const __m256i big_sigma1 = xor3(ror<6>(e), ror<11>(e), ror<25>(e));
      // Takes f's bit where e is 1 and g's bit where e is 0, with one operation fewer than the
      // textbook form.
      const __m256i choose = _mm256_xor_si256(g, _mm256_and_si256(e, _mm256_xor_si256(f, g)));
      const __m256i t1 = add(add(h, big_sigma1),
                             add(choose, add(w[t & 15], _mm256_set1_epi32(round_constant(t)))));
      const __m256i big_sigma0 = xor3(ror<2>(a), ror<13>(a), ror<22>(a));
      // Where a and b agree the first term gives their bit and the second is 0; where they differ
      // the first is 0 and c decides.
      const __m256i majority =
          _mm256_xor_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_xor_si256(a, b)));
      const __m256i t2 = add(big_sigma0, majority);
      // The working variables shift down by one, from h upwards, so that each is copied before it
      // is overwritten. t1 and t2 were computed from the old values.
      h = g;
      g = f;
      f = e;
      e = add(d, t1);
      d = c;
      c = b;
      b = a;
      a = add(t1, t2);
    }
    // Adding the state from before the block gives the input of the next one, so the blocks of a
    // lane cannot be reordered or split among registers.
    s[0] = add(s[0], a);
    s[1] = add(s[1], b);
    s[2] = add(s[2], c);
    s[3] = add(s[3], d);
    s[4] = add(s[4], e);
    s[5] = add(s[5], f);
    s[6] = add(s[6], g);
    s[7] = add(s[7], h);
  }
  for (int i = 0; i < 8; ++i) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(state[static_cast<std::size_t>(i)].data()), s[i]);
  }
}

KORVANEL_AVX512 void avx512_blocks(Sha256Lanes::State& state, const Sha256Lanes::Blocks& blocks,
                                   std::size_t count) {
  __m512i s[8];
  // An aligned load of sixteen words: each row of the state must start on a 64-byte boundary.
  for (int i = 0; i < 8; ++i) s[i] = _mm512_load_si512(state[static_cast<std::size_t>(i)].data());
  // Message words are big-endian.
  const __m512i byte_swap = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
  for (std::size_t block = 0; block < count; ++block) {
    const std::size_t offset = block * Sha256Lanes::kBlockSize;
    __m512i w[16];
    for (int lane = 0; lane < 16; ++lane) {
      // The byte shuffle on 512-bit registers is the AVX-512BW part of this routine. One register
      // takes a lane's whole block, and all sixteen pointers are read, so each must be readable
      // even for a lane whose result is not wanted.
      w[lane] = _mm512_shuffle_epi8(
          _mm512_loadu_si512(blocks[static_cast<std::size_t>(lane)] + offset), byte_swap);
    }
    transpose16(w);
    __m512i a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    for (int t = 0; t < 64; ++t) {
      // The same sixteen-word ring as in the AVX2 routine, here with native rotates and
      // three-input logic.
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
          _mm512_add_epi32(choose,
                           _mm512_add_epi32(w[t & 15], _mm512_set1_epi32(round_constant(t)))));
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
  for (int i = 0; i < 8; ++i) _mm512_store_si512(state[static_cast<std::size_t>(i)].data(), s[i]);
}

// The SHA instructions keep a state as two registers, ABEF and CDGH. Each group of four rounds
// runs two sha256rnds2 on the group's message words plus constants, while sha256msg1/msg2 build
// the message words of the groups ahead. The N streams' instructions alternate, so the latency of
// one stream's rounds is filled by the others'. Four streams no longer fit the sixteen vector
// registers, but on some processors still gain from the wider overlap.
template <int N>
KORVANEL_SHA_NI void sha_ni_blocks(Sha256Lanes::State& state, const Sha256Lanes::Blocks& blocks,
                                   std::size_t count) {
  __m128i abef[N];
  __m128i cdgh[N];
  for (int s = 0; s < N; ++s) {
    const auto lane = static_cast<std::size_t>(s);
    const __m128i dcba =
        _mm_setr_epi32(static_cast<int>(state[0][lane]), static_cast<int>(state[1][lane]),
                       static_cast<int>(state[2][lane]), static_cast<int>(state[3][lane]));
    const __m128i hgfe =
        _mm_setr_epi32(static_cast<int>(state[4][lane]), static_cast<int>(state[5][lane]),
                       static_cast<int>(state[6][lane]), static_cast<int>(state[7][lane]));
    // Listed from the lowest element, this turns a, b, c, d into b, a, d, c, and the next line
    // turns e, f, g, h into h, g, f, e.
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    // Joins efgh's upper half with cdab's lower half: f, e, b, a from the lowest element, the
    // order the round instruction expects. The blend below gives h, g, d, c in the same way.
    abef[s] = _mm_alignr_epi8(cdab, efgh, 8);
    cdgh[s] = _mm_blend_epi16(efgh, cdab, 0xF0);
  }
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  for (std::size_t block = 0; block < count; ++block) {
    const std::size_t offset = block * Sha256Lanes::kBlockSize;
    __m128i abef_before[N];
    __m128i cdgh_before[N];
    __m128i m[N][4];
    for (int s = 0; s < N; ++s) {
      // The rounds overwrite both registers, and the block's result is the old state plus the new
      // one.
      abef_before[s] = abef[s];
      cdgh_before[s] = cdgh[s];
    }
#pragma GCC unroll 16
    // Each pass does four rounds, 64 in all. Unrolling makes g a constant in every copy, so its
    // range tests need not cost a branch.
    for (int g = 0; g < 16; ++g) {
      const __m128i k =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRoundConstants.data() + 4 * g));
      for (int s = 0; s < N; ++s) {
        // The first four groups use the message itself; later ones find their words already built
        // in the four-entry ring m[s].
        if (g < 4) {
          const std::uint8_t* at = blocks[static_cast<std::size_t>(s)] + offset + 16 * g;
          m[s][g] =
              _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), byte_swap);
        }
        __m128i words = _mm_add_epi32(m[s][g & 3], k);
        // Two rounds turn the old ABEF into the new CDGH, so only the new ABEF is computed, and it
        // lands in the cdgh variable. The second call swaps the roles back, and after four rounds
        // both names are right again.
        cdgh[s] = _mm_sha256rnds2_epu32(cdgh[s], abef[s], words);
        // Finishes the words of group g + 1, which are first needed at group 4. carried holds the
        // words seven places back: for g = 3 these are words 9 to 12, for building words 16 to 19.
        // This must come before the msg1 step below, which overwrites the entry that carried
        // reads.
        if (g >= 3 && g <= 14) {
          const __m128i carried = _mm_alignr_epi8(m[s][g & 3], m[s][(g + 3) & 3], 4);
          m[s][(g + 1) & 3] =
              _mm_sha256msg2_epu32(_mm_add_epi32(m[s][(g + 1) & 3], carried), m[s][g & 3]);
        }
        // The round instruction uses only the two lowest words, so the upper pair is moved down
        // for rounds three and four.
        words = _mm_shuffle_epi32(words, 0x0E);
        abef[s] = _mm_sha256rnds2_epu32(abef[s], cdgh[s], words);
        // Starts group g + 3 in the slot of group g - 1, whose words are no longer needed in plain
        // form. The range 1 to 12 covers groups 4 to 15, and each is finished two passes later by
        // the step above.
        if (g >= 1 && g <= 12) {
          m[s][(g + 3) & 3] = _mm_sha256msg1_epu32(m[s][(g + 3) & 3], m[s][g & 3]);
        }
      }
    }
    for (int s = 0; s < N; ++s) {
      abef[s] = _mm_add_epi32(abef[s], abef_before[s]);
      cdgh[s] = _mm_add_epi32(cdgh[s], cdgh_before[s]);
    }
  }
  for (int s = 0; s < N; ++s) {
    // Undoes the packing from the start: feba becomes a, b, e, f and dchg becomes g, h, c, d from
    // the lowest element, and the blend and the align below sort them into two runs of four.
    const __m128i feba = _mm_shuffle_epi32(abef[s], 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh[s], 0xB1);
    alignas(16) std::uint32_t dcba[4];
    alignas(16) std::uint32_t hgfe[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(dcba), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_store_si128(reinterpret_cast<__m128i*>(hgfe), _mm_alignr_epi8(dchg, feba, 8));
    const auto lane = static_cast<std::size_t>(s);
    // Only lanes 0 to N - 1 are written back; other lanes of the state keep their values.
    for (std::size_t w = 0; w < 4; ++w) {
      state[w][lane] = dcba[w];
      state[w + 4][lane] = hgfe[w];
    }
  }
}

#undef KORVANEL_AVX512
#undef KORVANEL_AVX2
#undef KORVANEL_SHA_NI

}  // namespace

bool avx512_runs_here() {
  // Both sets are required, the byte shuffle needing BW and the rest F. The static is set on the
  // first call and reused.
  static const bool supported =
      __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
  return supported;
}

bool avx2_runs_here() {
  static const bool supported = __builtin_cpu_supports("avx2") != 0;
  return supported;
}

bool sha_ni_runs_here() {
  static const bool supported = [] {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 7, subleaf 0 reports the SHA extensions in EBX bit 29. The call returns 0 if the
    // processor has no such leaf, which counts as unsupported.
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool sha = (ebx & (1u << 29)) != 0;
    return sha && __builtin_cpu_supports("sse4.1") != 0 && __builtin_cpu_supports("ssse3") != 0;
  }();
  return supported;
}

// The lane count is ignored because the kernel's width is fixed: all sixteen block pointers must
// be valid. The same holds for the other kernels at their own widths.
void compress_avx512(Sha256Lanes::State& state, const Sha256Lanes::Blocks& blocks, std::size_t,
                     std::size_t count) {
  if (count > 0) avx512_blocks(state, blocks, count);
}

void compress_avx2(Sha256Lanes::State& state, const Sha256Lanes::Blocks& blocks, std::size_t,
                   std::size_t count) {
  if (count > 0) avx2_blocks(state, blocks, count);
}

void compress_sha_ni_x2(Sha256Lanes::State& state, const Sha256Lanes::Blocks& blocks, std::size_t,
                        std::size_t count) {
  if (count > 0) sha_ni_blocks<2>(state, blocks, count);
}

void compress_sha_ni_x4(Sha256Lanes::State& state, const Sha256Lanes::Blocks& blocks, std::size_t,
                        std::size_t count) {
  if (count > 0) sha_ni_blocks<4>(state, blocks, count);
}

#else  // no x86-64: no kernels

// These keep callers free of platform checks. The compress stubs leave the state unchanged, so
// selection has to rely on the tests returning false.
bool avx512_runs_here() { return false; }
bool avx2_runs_here() { return false; }
bool sha_ni_runs_here() { return false; }
void compress_avx512(Sha256Lanes::State&, const Sha256Lanes::Blocks&, std::size_t, std::size_t) {}
void compress_avx2(Sha256Lanes::State&, const Sha256Lanes::Blocks&, std::size_t, std::size_t) {}
void compress_sha_ni_x2(Sha256Lanes::State&, const Sha256Lanes::Blocks&, std::size_t, std::size_t) {
}
void compress_sha_ni_x4(Sha256Lanes::State&, const Sha256Lanes::Blocks&, std::size_t, std::size_t) {
}

#endif

}  // namespace korvanel::scanner::sha256_kernels
