// LanePool: the SHA-256 of the large files the workers of one scan hold at the same moment,
// hashed side by side in the lanes of one of Sha256Lanes's ways by whichever worker has a moment.
//
// A worker holds one large file at a time, so lanes within one worker would stay empty; across
// the workers of a scan a dozen large files are in hand at once. A lane moves at a fraction of a
// core's rate, so a worker does not wait on its own file's digest: it registers the file (a
// Stream), runs the layers that need no digest (YARA) on the same bytes, and only then asks for
// the digest (finish), hashing what is left itself. Meanwhile workers that ask for theirs, or have
// a moment between files (help), feed every registered file a piece in one round of lanes. The
// way of a round is the one that pays most for the files waiting, by the measured rates
// (Sha256Lanes::best_for); when no way pays for that many, a worker asking for its own digest
// takes its file's state on alone (Sha256Continued), so a file is never slower than one stream
// unless lanes pay for it. Files in memory are hashed where they lie; a file given by its handle
// is read with bounded reads (pread) into a buffer of the worker running the round, outside the
// pool's lock, which is held only to pick a round's files and to put their states back.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/file_open.h"
#include "scanner/file_hash.h"
#include "scanner/sha256_lanes.h"

namespace korvanel::scanner {

class LanePool {
 public:
  // The most bytes a file is fed in one round: sixteen lanes' pieces read from files fill a
  // buffer of 4 MiB, and a round takes a couple of milliseconds, so a worker whose file is in
  // someone's round waits no longer than that.
  static constexpr std::size_t kPiece = std::size_t{256} << 10;

  // Rounds choose among `ways` (each with its gain over one stream); with none, every file is
  // hashed alone by the worker that holds it. `ways` must outlive the pool.
  explicit LanePool(std::span<const Sha256Lanes::Timed> ways = Sha256Lanes::measured());
  LanePool(const LanePool&) = delete;
  LanePool& operator=(const LanePool&) = delete;
  ~LanePool() = default;  // every Stream is gone first

  // Whether rounds of lanes can pay here for some number of files.
  bool lanes_can_pay() const { return least_paying_ > 0; }

  // One large file's digest, carried through the pool's rounds from when it is made until it is
  // finished or destroyed. Belongs to the thread that made it.
  class Stream {
   public:
    // The digest of `bytes`, which stay where they are, unchanged, until the stream is gone.
    Stream(LanePool& pool, std::span<const std::uint8_t> bytes);
    // The digest of the first `size` bytes of the open `file` (which stays open until the stream
    // is gone), read with bounded reads as rounds reach them: as hash_file_prefix reads them.
    Stream(LanePool& pool, const platform::ReadFile& file, std::uint64_t size);
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // Waits for a round that is feeding it to end, and leaves the pool.
    ~Stream();

    // The digest, hashing what is left (with the files of others in lanes where that pays).
    // Nothing once `cancel` is set (read between rounds). Throws Error when the file could not be
    // read or ended before `size` ("the file ended before the size it was opened with").
    std::optional<Sha256Digest> finish(const std::atomic<bool>& cancel);

   private:
    friend class LanePool;
    LanePool& pool_;
    const std::uint8_t* bytes_ = nullptr;  // a file in memory, or
    int handle_ = -1;                      // an open file read with pread
    std::uint64_t size_ = 0;
    std::uint64_t whole_ = 0;  // the bytes of the whole blocks, which rounds feed
    // Guarded by the pool's mutex:
    Sha256State state_;  // after state_.bytes bytes
    bool busy_ = false;  // in a round
    int error_ = 0;      // the read's errno, kEndedEarly, or 0
  };

  // One round over the files waiting, when some way pays for as many: the lanes it used (0 when
  // no round ran). Does nothing when no file waits. Never throws: a round that could not get its
  // buffer is not run.
  std::size_t help() noexcept;

  // Gives back the calling thread's buffer for the pieces of files given by their handle.
  static void release_thread_buffer() noexcept;

 private:
  // A Stream's error_ when its file ended before its size.
  static constexpr int kEndedEarly = -1;

  struct Round {
    std::array<Stream*, Sha256Lanes::kMaxLanes> streams{};
    std::size_t count = 0;
    const Sha256Lanes::Way* way = nullptr;  // nothing: one stream alone in OpenSSL
    std::uint64_t piece = 0;                // the bytes each is fed, whole blocks
  };
  static bool is_waiting(const Stream& stream);
  // Picks a round's streams, `own` first when given and waiting, and marks them busy; none when
  // no way pays for as many unless `own` is among them, which then goes alone (only a file's
  // owner hashes it alone). Called with the lock held.
  Round pick(Stream* own);
  // Feeds the round's streams their piece, without the lock, and puts their states back (also
  // when it throws, leaving them as they were).
  void run(const Round& round);
  void add(Stream& stream);
  void remove(Stream& stream) noexcept;

  std::span<const Sha256Lanes::Timed> ways_;
  std::size_t least_paying_ = 0;  // the fewest files some way pays for; 0: none does
  std::mutex mutex_;
  std::condition_variable round_ended_;
  std::vector<Stream*> streams_;         // guarded by mutex_: the streams with whole blocks left
  std::atomic<std::size_t> waiting_{0};  // of them, those not in a round
  std::atomic<std::size_t> by_handle_{0};
};

}  // namespace korvanel::scanner
