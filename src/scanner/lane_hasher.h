// LaneHasher: the SHA-256 of many files on one thread, several at a time side by side in the lanes
// of one of Sha256Lanes's ways (sixteen, eight, four or two), each digest exactly what
// hash_file_prefix gives for the file.
//
// A lane moves at a fraction of the core's rate, so a file too large for one (fits_a_lane) is
// hashed alone with the processor's SHA instructions (OpenSSL) when it is handed out; so is every
// file where no way pays off. Each lane reads through a buffer of its own: a file that fits is
// read whole and closed at once, and one buffer per lane is all a run allocates. A larger file stays open while its lane works through it, so the hashers of one
// scan share a budget of open files (OpenFiles); a file that finds it spent is hashed alone. A
// hasher belongs to one thread; a scan runs one on each worker.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/file_open.h"
#include "scanner/file_hash.h"
#include "scanner/sha256_lanes.h"

namespace korvanel::scanner {

class LaneHasher {
 public:
  // Each lane's read buffer: sixteen of them stay within a core's own cache.
  static constexpr std::size_t kLaneBuffer = 64 * 1024;
  // The buffer of a file hashed alone.
  static constexpr std::size_t kAloneBuffer = 256 * 1024;

  struct File {
    std::size_t id = 0;           // passed back to `done`
    std::string_view path;        // valid until `done` is called for the file
    std::uint64_t max_bytes = 0;  // as hash_file_prefix takes it
    bool alone = false;           // hashed alone rather than in a lane
  };
  // The next file to hash, or nothing when none is left.
  using Next = std::function<std::optional<File>()>;
  // The files whose bytes `done` is given: a check of a few bytes then costs no second read.
  static constexpr std::size_t kWholeFile = 128;
  // A file's digest, or nothing when it could not be opened or read; with a digest, `whole` holds
  // the bytes hashed when they were kWholeFile or fewer (valid during the call), else it is empty.
  using Done = std::function<void(std::size_t id, const std::optional<Sha256Digest>& digest,
                                  std::span<const std::uint8_t> whole)>;

  // Whether `bytes` to hash, handed out while `bytes_left` more wait to be handed out to
  // `hashers` hashers of `lanes` lanes each, are better hashed in a lane than alone: in a lane
  // they take as long as `lanes` times as many bytes take the whole hasher, and that must not
  // outlast the work left, or the scan ends waiting on one lane. Without `lanes`, those of the
  // way hashers take by default (Sha256Lanes::chosen()).
  static bool fits_a_lane(std::uint64_t bytes, std::uint64_t bytes_left, std::size_t hashers,
                          std::size_t lanes);
  static bool fits_a_lane(std::uint64_t bytes, std::uint64_t bytes_left, std::size_t hashers);

  // The files the lanes of the hashers sharing it may hold open at once. Sixteen lanes on each of
  // many workers would otherwise run a process out of file handles (1,024 by default), and a
  // file that cannot be opened is not scanned.
  class OpenFiles {
   public:
    static constexpr std::size_t kDefault = 256;
    explicit OpenFiles(std::size_t most = kDefault) : most_(most) {}
    bool take();
    void give_back() { open_.fetch_sub(1, std::memory_order_relaxed); }

   private:
    const std::size_t most_;
    std::atomic<std::size_t> open_{0};
  };

  // Lanes hold files open within `open_files`, which must outlive the hasher. Files go through
  // the lanes of `way` (which must run here, and outlive the hasher); without one every file is
  // hashed alone. By default, the way that pays off here, if any.
  explicit LaneHasher(OpenFiles& open_files, const Sha256Lanes::Way* way = Sha256Lanes::chosen());
  LaneHasher(const LaneHasher&) = delete;
  LaneHasher& operator=(const LaneHasher&) = delete;
  ~LaneHasher();

  // Hashes the files `next` hands out, calling `done` once for each as it is finished, until
  // `next` has none left and every file taken is done. `cancel` is read before every read: once
  // it is set, run returns and the files in flight get no `done`. Exceptions from `next` and
  // `done` leave run (the files in flight are closed).
  void run(const Next& next, const Done& done, const std::atomic<bool>& cancel);

 private:
  struct Lane {
    platform::ReadFile file;
    std::size_t id = 0;
    std::uint64_t left = 0;  // bytes still to read
    std::uint64_t read = 0;  // bytes read so far: the message's length
    std::size_t begin = 0;   // the bytes [begin, end) of the buffer are still to be fed
    std::size_t end = 0;
    bool padded = false;  // the message's end and padding are in the buffer
    bool busy = false;
    bool counted = false;  // holds a place of open_files_
    bool kept = true;      // every byte read is still in the buffer, from its start
    std::uint8_t* buffer = nullptr;
  };

  void start(Lane& lane, const File& file, std::size_t index);
  void close_file(Lane& lane) noexcept;
  void refill(Lane& lane, const std::atomic<bool>& cancel);
  void hash_alone(const File& file, const Done& done, const std::atomic<bool>& cancel);
  void release_all() noexcept;

  OpenFiles& open_files_;
  std::optional<Sha256Lanes> lanes_;  // nothing: every file is hashed alone
  std::size_t lane_count_ = 0;        // the lanes of lane_ in use
  std::array<Lane, Sha256Lanes::kMaxLanes> lane_{};
  std::unique_ptr<std::uint8_t[]> lane_buffers_;
  std::unique_ptr<std::uint8_t[]> alone_buffer_;
};

}  // namespace korvanel::scanner
