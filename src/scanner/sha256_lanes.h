// Sixteen SHA-256 computations advanced side by side, one message in each 32-bit lane of the
// processor's 512-bit vector registers (AVX-512).
//
// One SHA-256 stream is a chain of dependent rounds, so a core hashing one file waits on that
// chain; sixteen independent files fill the vector units instead, and a core then hashes about
// twice the bytes per second its SHA instructions manage on one file. That pays where a scan hashes
// many files, but each lane moves at a sixteenth of that rate: large files are better hashed
// alone (LaneHasher decides). Processors without AVX-512 have no lanes (available() is false), and
// where they are slower than the SHA instructions they are not used (pay_off()).
//
// The caller pads each message itself (pad_message), so every lane always holds whole blocks and
// a lane's state after its last padded block is its digest. One object belongs to one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "scanner/file_hash.h"

namespace korvanel::scanner {

class Sha256Lanes {
 public:
  static constexpr std::size_t kLanes = 16;
  static constexpr std::size_t kBlockSize = 64;
  // The most bytes pad_message appends.
  static constexpr std::size_t kMaxPadding = 2 * kBlockSize;

  using Blocks = std::array<const std::uint8_t*, kLanes>;

  // Whether this processor has the instructions the lanes need (AVX-512F and AVX-512BW).
  static bool available();

  // Whether the lanes hash clearly faster here than one stream through OpenSSL: timed on a few
  // hundred KiB in memory the first time it is asked (a few milliseconds). Processors that run
  // AVX-512 at half width, or slow their clock for it, can lose to their SHA instructions.
  static bool pay_off();

  // Every lane starts as a fresh digest.
  Sha256Lanes();

  // Starts a fresh digest in `lane` (< kLanes).
  void reset(std::size_t lane);

  // Feeds `count` 64-byte blocks to every lane at once, lane j reading count * 64 bytes from
  // blocks[j]; a lane whose digest is not wanted still reads them (point it at zeros). Only when
  // available().
  void compress(const Blocks& blocks, std::size_t count);

  // The digest of `lane` once its message's padded blocks have all been fed.
  Sha256Digest digest(std::size_t lane) const;

  // Writes the padding of a message of `message_size` bytes into `tail`, right after the message's
  // last `tail_size` (< 64) bytes that have not been fed yet, which stay in front of it; returns
  // tail_size plus the padding's length, a multiple of 64 (64 or 128). `tail` holds tail_size +
  // kMaxPadding bytes.
  static std::size_t pad_message(std::uint8_t* tail, std::size_t tail_size,
                                 std::uint64_t message_size);

 private:
  // Word w of every lane's state: state_[w][lane].
  alignas(64) std::array<std::array<std::uint32_t, kLanes>, 8> state_;
};

}  // namespace korvanel::scanner
