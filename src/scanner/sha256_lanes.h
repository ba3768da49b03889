// Several SHA-256 computations advanced side by side, one message in each lane, in one of the
// ways this processor offers (Sha256Lanes::Way):
//   - sixteen lanes in the 32-bit words of AVX-512 registers,
//   - eight lanes in AVX2 registers,
//   - four or two streams whose rounds are interleaved through the SHA instructions.
//
// One SHA-256 stream is a chain of dependent rounds, so a core hashing one file waits on each
// round's latency (OpenSSL's SHA instructions included); independent files fill the units those
// waits leave idle, and a core then hashes more bytes per second than it manages on one file. That
// pays where a scan job hashes many files, but each lane moves at a fraction of that rate: large
// files are better hashed alone (LaneHasher decides). A path scan hashes every file alone, as it
// is read for YARA (scan_pipeline.h says why). Which way a machine takes follows a rule from the
// processor's features, so that it is the same on every run: AVX-512's sixteen lanes, else four
// and then two interleaved SHA-NI streams, else (only without the SHA instructions, which give one
// OpenSSL stream about eight AVX2 lanes' speed) AVX2's eight lanes. The first use then times each
// of those ways on files of neighbouring sizes, as a scan job's lanes take them, against one
// OpenSSL stream over the same files, in alternating rounds, as a check: a way that
// does not pay there is passed over, and one clearly faster than the rule's takes its place
// (pick()), so a moment of other load cannot flip the choice.
// KORVANEL_HASH_WAYS_OFF, a comma-separated list of way keys ("avx512", "avx2", "sha-ni-x4",
// "sha-ni-x2"), keeps ways out of that choice, so a machine can stand for one that lacks them.
//
// A portable reference (reference()) computes exactly what the vector ways compute, one lane after
// the other, so that everything around a kernel (padding, lane budget, blocks fed per round) can
// be tested on any processor.
//
// The caller pads each message itself (pad_message), so every lane always holds whole blocks and
// a lane's state after its last padded block is its digest. One object belongs to one thread; the
// static functions are safe to call from many threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "scanner/file_hash.h"

namespace korvanel::scanner {

class Sha256Lanes {
 public:
  static constexpr std::size_t kMaxLanes = 16;
  static constexpr std::size_t kBlockSize = 64;
  // The most bytes pad_message appends.
  static constexpr std::size_t kMaxPadding = 2 * kBlockSize;
  // The bytes the check hashes in each way, as many files as the way has lanes: a quarter of a
  // core's own cache, so that the timing is of the hashing, not of memory.
  static constexpr std::size_t kCheckBytes = std::size_t{256} << 10;

  using Blocks = std::array<const std::uint8_t*, kMaxLanes>;
  // Word w of every lane's state: state[w][lane].
  using State = std::array<std::array<std::uint32_t, kMaxLanes>, 8>;

  struct Way {
    std::string_view key;    // as KORVANEL_HASH_WAYS_OFF names it: "avx512", "sha-ni-x2"...
    std::string_view label;  // as the bench shows it
    std::size_t lanes = 0;   // at most kMaxLanes
    // Feeds `count` blocks to the first `lanes` lanes of `state`, lane j reading count * 64
    // bytes from blocks[j].
    void (*compress)(State& state, const Blocks& blocks, std::size_t lanes,
                     std::size_t count) = nullptr;
    bool (*runs_here)() = nullptr;
  };

  // Every way built into the program, whether this processor runs it or not, in the rule's
  // order of preference.
  static std::span<const Way> ways();

  // The way files are hashed in here (see above): decided the first time it is asked, which
  // takes 10-30 ms. Nothing when files are best hashed one at a time.
  static const Way* chosen();

  // A way the rule allows here, with how many times faster than one OpenSSL stream it hashed a
  // group of files in the check.
  struct Timed {
    const Way* way = nullptr;
    double gain = 0;
  };
  // The check passes over a way the rule names only when it hashed no faster than one stream. On
  // an AMD Zen 5 the ways hash a group 1.2 (two SHA-NI streams) to 1.9 (AVX-512) times as fast as
  // one stream, loaded or not; a threshold of 1.25 let a loaded start drop four SHA-NI streams.
  static constexpr double kPays = 1.0;
  // Another way takes the place of the rule's when it is at least this many times faster.
  static constexpr double kClearlyFaster = 1.25;
  // The rule's choice among `candidates`, given in the rule's order: the first that pays, unless
  // another that pays is clearly faster than it, then the fastest of those. Nothing when none
  // pays.
  static const Timed* pick(std::span<const Timed> candidates);

  // What every file hashed alone goes through, as the bench names it.
  static constexpr std::string_view kAloneLabel = "one OpenSSL stream";

  // Whether `key` is among the comma-separated keys of `switched_off` (spaces around a key are
  // ignored).
  static bool is_switched_off(std::string_view switched_off, std::string_view key);

  // The portable reference with `lanes` lanes (1 to kMaxLanes), for tests: the digests of any
  // way with as many lanes, far slower.
  static Way reference(std::size_t lanes);

  // How many times faster than one OpenSSL stream chosen() hashed in the check (1 when nothing
  // was chosen), as the bench reports it.
  static double chosen_gain();

  // Every way the rule allows here, with its gain in the check: the measured rates that the
  // choices between lanes and one stream weigh (chosen() first measures them).
  static std::span<const Timed> measured();

  // Of `ways`, the one that hashes `files` messages of like sizes side by side fastest, and how
  // many times faster than one stream it does: a way with more lanes than messages leaves the rest
  // idle, so it hashes at files / lanes of its gain. Nothing when none beats one stream at that.
  static std::optional<Timed> best_for(std::size_t files, std::span<const Timed> ways);
  static std::optional<Timed> best_for(std::size_t files) { return best_for(files, measured()); }

  // The digests of `messages` (at most way.lanes of them, any lengths), hashed side by side in
  // the lanes of `way` straight from where they lie: only each message's last partial block is
  // copied, to be padded. digests[i] is the digest of messages[i].
  // With a `gain` (the way's, times one stream, on full lanes), once too few lanes are still
  // busy for the way to beat one stream, the messages left go on alone from their lanes' states.
  static void hash_messages(const Way& way, std::span<const std::span<const std::uint8_t>> messages,
                            std::span<Sha256Digest> digests, double gain = 0);

  // Every lane starts as a fresh digest. `way` must run here.
  explicit Sha256Lanes(const Way& way);

  std::size_t lanes() const { return way_.lanes; }
  const Way& way() const { return way_; }

  // Starts a fresh digest in `lane` (< lanes()).
  void reset(std::size_t lane);
  // The state of a message nothing has been fed of yet.
  static Sha256State fresh();
  // Takes up in `lane` (< lanes()) the message another way left at `state`.
  void set_state(std::size_t lane, const Sha256State& state);

  // Feeds `count` 64-byte blocks to every lane at once, lane j reading count * 64 bytes from
  // blocks[j] (j < lanes()); a lane whose digest is not wanted still reads them (point it at
  // zeros).
  void compress(const Blocks& blocks, std::size_t count);

  // The digest of `lane` once its message's padded blocks have all been fed.
  Sha256Digest digest(std::size_t lane) const;

  // The state of `lane` after the `bytes_fed` bytes fed to it: what another way goes on from.
  Sha256State state(std::size_t lane, std::uint64_t bytes_fed) const;

  // Writes the padding of a message of `message_size` bytes into `tail`, right after the message's
  // last `tail_size` (< 64) bytes that have not been fed yet, which stay in front of it; returns
  // tail_size plus the padding's length, a multiple of 64 (64 or 128). `tail` holds tail_size +
  // kMaxPadding bytes.
  static std::size_t pad_message(std::uint8_t* tail, std::size_t tail_size,
                                 std::uint64_t message_size);

 private:
  Way way_;
  alignas(64) State state_;
};

}  // namespace korvanel::scanner
