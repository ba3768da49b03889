// LaneHasher: the SHA-256 of many files on one thread, several at a time side by side in the
// lanes of one of Sha256Lanes's ways (sixteen, eight, four or two), each digest exactly what
// hash_file_prefix gives for the file.
//
// A lane moves at a fraction of the core's rate: the choice between a lane and one OpenSSL stream
// weighs the two ways' measured rates (fits_a_lane). A file that would hold its lane past the rest
// of the work is hashed alone with the processor's SHA instructions (OpenSSL) when it is handed
// out; so is every file where no way pays off. Once no file is left to hand out and too few lanes
// are busy for the lanes to beat one stream, the files still in them leave their lanes partway:
// each lane's SHA-256 state goes on in one OpenSSL stream (Sha256Continued). Each lane reads
// through a buffer of its own: a file that fits is read whole and closed at once, and one buffer
// per lane is all a run allocates. A larger file stays open while its lane works through it, so
// the hashers of one scan share a budget of open files (OpenFiles); a file that finds it spent is
// hashed alone. A hasher belongs to one thread. It serves work that reads files only to hash
// them; the pipeline's files, read whole for their layers anyway, go through LaneBatch.
//
// LaneBatch: the files a pipeline worker reads whole for its layers, hashed side by side once a
// few are in, so that the one read of each file serves its digest and every layer after it.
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
  // `hashers` hashers of `lanes` lanes each hashing `gain` times as fast as one stream, are better
  // hashed in a lane than alone. In a lane they take lanes / gain times as long as alone; the work
  // left keeps the lanes full for bytes_left / (hashers * gain) of that time, and once the lanes
  // empty the file leaves its lane for one stream, so what it can have left then takes at most
  // its time alone. It fits when the two together cover its time in a lane, or the scan would end
  // waiting on one lane. Without `lanes` and `gain`, those of the way hashers take by default
  // (Sha256Lanes::chosen()).
  static bool fits_a_lane(std::uint64_t bytes, std::uint64_t bytes_left, std::size_t hashers,
                          std::size_t lanes, double gain);
  static bool fits_a_lane(std::uint64_t bytes, std::uint64_t bytes_left, std::size_t hashers);

  // Whether `busy` lanes of `lanes`, the whole set hashing `gain` times as fast as one stream,
  // still beat one stream: below that the files in them leave their lanes.
  static bool lanes_pay(std::size_t busy, std::size_t lanes, double gain);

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
  // the lanes of `way` (which must run here, and outlive the hasher), which hashes `gain` times
  // as fast as one stream; without one every file is hashed alone. By default, the way that pays
  // off here, if any, and its measured gain.
  explicit LaneHasher(OpenFiles& open_files, const Sha256Lanes::Way* way = Sha256Lanes::chosen(),
                      double gain = Sha256Lanes::chosen_gain());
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
  // Finishes the file of `lane` (busy, not padded) in one OpenSSL stream from the lane's state.
  void leave_lane(Lane& lane, std::size_t index, const Done& done, const std::atomic<bool>& cancel);
  void release_all() noexcept;

  OpenFiles& open_files_;
  double gain_ = 1;
  std::optional<Sha256Lanes> lanes_;  // nothing: every file is hashed alone
  std::size_t lane_count_ = 0;        // the lanes of lane_ in use
  std::array<Lane, Sha256Lanes::kMaxLanes> lane_{};
  std::unique_ptr<std::uint8_t[]> lane_buffers_;
  std::unique_ptr<std::uint8_t[]> alone_buffer_;
};

// A pipeline worker's files read whole, hashed side by side once the batch is full or the worker
// has no more to add: one buffer of kBytes a worker, into which each file is read once, its bytes
// then serving its digest and the layers after it. The batch hashes in the way that pays most for
// the files it holds (Sha256Lanes::best_for), or each file alone when none does. A batch belongs
// to one thread.
class LaneBatch {
 public:
  // The buffer the files of one batch share, only as much of it resident as the largest batch
  // fills. Batches of 48 MiB cut a scan's hashing by a further sixth at twice the memory.
  static constexpr std::size_t kBytes = std::size_t{16} << 20;
  // Larger files go through the scan's LanePool (or alone as they are read, where it has none): a
  // batch holds at least four files.
  static constexpr std::size_t kMostFileBytes = kBytes / 4;

  // Whether files of `size` bytes go through batches here: some way pays for a full batch.
  static bool takes(std::uint64_t size);

  LaneBatch() = default;
  LaneBatch(const LaneBatch&) = delete;
  LaneBatch& operator=(const LaneBatch&) = delete;

  // Whether a file of `size` bytes fits after the files held; when not, the batch must be hashed
  // first. An empty file needs no bytes but still a lane.
  bool has_room(std::size_t size) const {
    return size <= kMostFileBytes && count_ < held_.size() && kBytes - used_ >= size;
  }
  // Room for a file of `size` bytes after the files held, when has_room(size); else empty. The
  // buffer is allocated on first use. Throws on out of memory.
  std::span<std::uint8_t> room(std::size_t size);
  // Keeps the first `size` bytes of the last room() as the file `id`.
  void add(std::size_t id, std::size_t size);
  bool empty() const { return count_ == 0; }

  // Called for each file held, in the order added, with its digest and its bytes (valid during the
  // call).
  using Hashed = std::function<void(std::size_t id, const Sha256Digest& digest,
                                    std::span<const std::uint8_t> bytes)>;
  // Hashes the files held, hands each to `hashed` and empties the batch (also when `hashed`
  // throws). `ways` are those to choose from, by default the measured ones.
  void hash(const Hashed& hashed);
  void hash(const Hashed& hashed, std::span<const Sha256Lanes::Timed> ways);

 private:
  struct Held {
    std::size_t id = 0;
    std::span<const std::uint8_t> bytes;
  };
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
  std::size_t count_ = 0;
  std::array<Held, Sha256Lanes::kMaxLanes> held_{};
};

}  // namespace korvanel::scanner
