// SHA-256 of a file's content, computed the way every scan does it: 64 KiB reads into a buffer
// of the caller's, never the whole file in memory.
//
// Files are opened without blocking and must be regular files (platform::open_regular_file), so a
// FIFO or device swapped in for a file fails the open instead of hanging a worker. Readers and
// hashers belong to one thread; the functions are safe to call from many threads at once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/file_open.h"

struct evp_md_ctx_st;   // OpenSSL's EVP_MD_CTX
struct SHA256state_st;  // OpenSSL's SHA256_CTX

namespace korvanel::scanner {

inline constexpr std::size_t kChunkSize = 65536;

using ChunkBuffer = std::array<std::uint8_t, kChunkSize>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// An open file read front to back in chunks.
using FileReader = platform::ReadFile;

// Opens a file for hashing. Throws Error with the OS text.
FileReader open_reader(const std::filesystem::path& path);

// Reads the next piece of the file, up to 65,536 bytes, into `buffer`; returns its length, 0 at
// the end of the file. Throws Error with the OS text of a read error.
std::size_t read_chunk(FileReader& reader, ChunkBuffer& buffer);

// Closes the file; a closed reader reads as at its end.
void close_reader(FileReader& reader) noexcept;

// An incremental SHA-256 (OpenSSL EVP).
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed so far; the hasher is then spent.
  Sha256Digest finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// A SHA-256 between two blocks: its eight words and the bytes fed so far (a multiple of 64), so
// that a message one way of hashing began is finished by another.
struct Sha256State {
  std::array<std::uint32_t, 8> words{};
  std::uint64_t bytes = 0;
};

// A SHA-256 taken up from the state another way reached, hashed on by OpenSSL (with the SHA
// instructions where the processor has them), as fast as one Sha256 stream.
class Sha256Continued {
 public:
  explicit Sha256Continued(const Sha256State& state);
  Sha256Continued(const Sha256Continued&) = delete;
  Sha256Continued& operator=(const Sha256Continued&) = delete;
  ~Sha256Continued();

  void update(std::span<const std::uint8_t> bytes);
  // Where it stands, for another way to go on from: only while the bytes fed are whole blocks.
  Sha256State state() const;
  // The digest of the whole message; the hasher is then spent.
  Sha256Digest finish();

 private:
  std::unique_ptr<SHA256state_st> ctx_;
};

// The processor time threads spend hashing, summed while it is switched on: the bench's share of
// SHA-256 in a scan's worker time. Switched off (the program's case), each hashing step costs one
// relaxed load more.
namespace hash_timing {
void switch_on(bool on) noexcept;
bool is_on() noexcept;
// Nanoseconds counted since it was last switched on.
std::uint64_t ns() noexcept;
void add(std::uint64_t ns) noexcept;

// Counts its own lifetime when timing is on.
class Scope {
 public:
  Scope() noexcept;
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope();

 private:
  std::int64_t start_ns_ = -1;  // -1: timing was off
};
}  // namespace hash_timing

// The digest of the whole file, reading through `buffer`. Throws Error with the OS text when the
// file cannot be opened or read.
Sha256Digest hash_file(const std::filesystem::path& path, ChunkBuffer& buffer);

// The same with a buffer of the calling thread's own.
Sha256Digest hash_file(const std::filesystem::path& path);

// The digest of the file's first `max_bytes` bytes at most (all of a file that is shorter), as a
// scan hashes a file it collected at that size, reading through `buffer` (not empty). `cancel` is
// read before every read, so a cancel acts within one read of the buffer's size even inside a huge
// file; nothing comes back once it is set. Throws Error with the OS text when the file cannot be
// opened or read. The bytes hashed are counted in `*bytes_read` when given; when they fit the
// buffer, they are all in it, from its start.
std::optional<Sha256Digest> hash_file_prefix(const std::filesystem::path& path,
                                             std::uint64_t max_bytes,
                                             const std::atomic<bool>& cancel,
                                             std::span<std::uint8_t> buffer,
                                             std::uint64_t* bytes_read = nullptr);

// 64 lower-case hexadecimal characters, high half of each byte first.
std::string digest_hex(const Sha256Digest& digest);

}  // namespace korvanel::scanner
