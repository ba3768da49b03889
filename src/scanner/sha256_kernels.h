// The vector kernels behind Sha256Lanes, one per way of hashing several messages side by side,
// each with the test of whether this processor runs it. Only sha256_lanes.cpp uses them.
//
// Every kernel works on Sha256Lanes::State (word w of lane j at state[w][j]) and feeds `count`
// blocks to its lanes, lane j reading count * 64 bytes from blocks[j]. The round constants are
// shared with the portable reference.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "scanner/sha256_lanes.h"

namespace korvanel::scanner::sha256_kernels {

extern const std::array<std::uint32_t, 64> kRoundConstants;

// Sixteen lanes in AVX-512 registers (AVX-512F and AVX-512BW).
bool avx512_runs_here();
void compress_avx512(Sha256Lanes::State& state, const Sha256Lanes::Blocks& blocks,
                     std::size_t lanes, std::size_t count);

// Eight lanes in AVX2 registers.
bool avx2_runs_here();
void compress_avx2(Sha256Lanes::State& state, const Sha256Lanes::Blocks& blocks, std::size_t lanes,
                   std::size_t count);

// Two or four streams whose rounds are interleaved through the SHA instructions (SHA, SSE4.1,
// SSSE3).
bool sha_ni_runs_here();
void compress_sha_ni_x2(Sha256Lanes::State& state, const Sha256Lanes::Blocks& blocks,
                        std::size_t lanes, std::size_t count);
void compress_sha_ni_x4(Sha256Lanes::State& state, const Sha256Lanes::Blocks& blocks,
                        std::size_t lanes, std::size_t count);

}  // namespace korvanel::scanner::sha256_kernels
