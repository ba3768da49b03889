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
// takes its file's state on alone (Sha256Continued). In a lane a file moves at a fraction of one
// stream's rate, which costs nothing while the scan has files to hand out (the worker's time goes
// into the others' files, which then cost them less) but holds up the end of the scan: once the
// last file is handed out, an owner finishes what is left of its file alone. Files in memory are
// hashed where they lie; a file given by its handle is read with bounded reads (pread) into a
// buffer of the worker running the round, outside the pool's lock, which is held only to pick a
// round's files and to put their states back.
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
  // The most bytes a file's owner feeds it alone in one round: the buffer of a round of lanes.
  static constexpr std::size_t kAlonePiece = kPiece;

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

    // Whether every whole block has been fed, or its file could not be read: finish() then has
    // nothing left to wait for.
    bool hashed() const;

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
    Sha256State state_;     // after state_.bytes bytes
    bool busy_ = false;     // in a round
    bool claimed_ = false;  // its owner waits for it: no other worker's round takes it
    int error_ = 0;         // the read's errno, platform::kReadEndedEarly, or 0
  };

  // Rounds over the files waiting, a few at most, while some way pays for as many: the most lanes
  // a round used (0 when none ran). Does nothing when no file waits, nor while another worker is
  // in help(): one core's rounds of lanes hash several times faster than a scan's workers hand
  // large files in, and rounds side by side would only finish the shorter large files early,
  // leaving the longest to thin rounds of their own (or to their owners alone) at the end.
  // Never throws: a round that could not get its buffer is not run.
  std::size_t help() noexcept;
  // The rounds help() runs at most: some twenty milliseconds of a worker between two of its
  // files. As only one worker at a time is in help(), its rounds follow each other closely enough
  // to keep the longest files moving at a lane's rate while others wait with them.
  static constexpr std::size_t kHelpRounds = 16;

  // What a worker with no file left to take does before it leaves: rounds over the files still
  // waiting, alone where lanes do not pay, while their owners are busy with their other layers,
  // until none waits. Never throws.
  void drain() noexcept;

  // Tells the pool that the scan has handed out its last file: from then on a worker's wait on its
  // own file's digest is the scan's end, so what is left of it goes on alone.
  void last_files_handed_out() noexcept { ending_.store(true, std::memory_order_relaxed); }

  // Gives back the calling thread's buffer for the pieces of files given by their handle.
  static void release_thread_buffer() noexcept;

 private:
  struct Round {
    std::array<Stream*, Sha256Lanes::kMaxLanes> streams{};
    std::size_t count = 0;
    const Sha256Lanes::Way* way = nullptr;  // nothing: one stream alone in OpenSSL
    std::array<std::uint64_t, Sha256Lanes::kMaxLanes> pieces{};  // the bytes each is fed
  };
  static bool is_waiting(const Stream& stream);
  // Picks a round's streams, `own` first when given and waiting, and marks them busy. When no way
  // pays for as many, `own` goes alone, or with `any_alone` the first of them; else none. Called
  // with the lock held.
  Round pick(Stream* own, bool any_alone = false);
  // A round of `own` alone (waiting), of up to a whole buffer's bytes. Called with the lock held.
  Round alone(Stream& own);
  // Feeds the round's streams their piece, without the lock, and puts their states back (also
  // when it throws, leaving them as they were).
  void run(const Round& round);
  // Ends a round's hold on its streams, with their new states (and errors) when given. Called
  // with the lock held.
  void put_back(const Round& round, bool notify, std::span<const Sha256State> states = {},
                std::span<const int> errors = {}) noexcept;
  void add(Stream& stream);
  void remove(Stream& stream) noexcept;

  std::span<const Sha256Lanes::Timed> ways_;
  std::size_t least_paying_ = 0;  // the fewest files some way pays for; 0: none does
  // A file's owner feeds it ahead of its layers only in rounds that pay at least this share of
  // full lanes' gain: thin rounds, taken by every owner at once, would split the files waiting
  // among them. The fewest files for that, 0 when none.
  static constexpr double kAheadShare = 0.5;
  std::size_t least_ahead_ = 0;
  std::mutex mutex_;
  std::condition_variable round_ended_;
  std::vector<Stream*> streams_;         // guarded by mutex_: the streams with whole blocks left
  std::atomic<std::size_t> waiting_{0};  // of them, those not in a round
  std::atomic<std::size_t> by_handle_{0};
  std::atomic<bool> ending_{false};
  std::atomic<bool> helping_{false};  // a worker is in help()
};

}  // namespace korvanel::scanner
