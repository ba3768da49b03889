#include "scanner/lane_hasher.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>

namespace korvanel::scanner {
namespace {

constexpr std::size_t kBlock = Sha256Lanes::kBlockSize;
constexpr std::size_t kLaneStride = LaneHasher::kLaneBuffer + Sha256Lanes::kMaxPadding;

}  // namespace

bool LaneHasher::OpenFiles::take() {
  std::size_t open = open_.load(std::memory_order_relaxed);
  while (open < most_) {
    if (open_.compare_exchange_weak(open, open + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

LaneHasher::LaneHasher(OpenFiles& open_files, const Sha256Lanes::Way* way, double gain)
    : open_files_(open_files), gain_(gain) {
  if (way == nullptr) return;
  lanes_.emplace(*way);
  lane_count_ = way->lanes;
  lane_buffers_ = std::make_unique_for_overwrite<std::uint8_t[]>(kLaneStride * lane_count_);
  for (std::size_t i = 0; i < lane_count_; ++i) {
    lane_[i].buffer = lane_buffers_.get() + i * kLaneStride;
  }
}

LaneHasher::~LaneHasher() { release_all(); }

bool LaneHasher::fits_a_lane(std::uint64_t bytes, std::uint64_t bytes_left, std::size_t hashers,
                             std::size_t lanes, double gain) {
  const double slower = static_cast<double>(lanes) - gain;  // a lane's time less its time alone
  if (slower <= 0) return true;
  const double share = static_cast<double>(bytes_left / std::max<std::size_t>(1, hashers));
  return static_cast<double>(bytes) * slower <= share;
}

bool LaneHasher::fits_a_lane(std::uint64_t bytes, std::uint64_t bytes_left, std::size_t hashers) {
  const Sha256Lanes::Way* way = Sha256Lanes::chosen();
  if (way == nullptr) return false;
  return fits_a_lane(bytes, bytes_left, hashers, way->lanes, Sha256Lanes::chosen_gain());
}

bool LaneHasher::lanes_pay(std::size_t busy, std::size_t lanes, double gain) {
  return static_cast<double>(busy) * gain > static_cast<double>(lanes) * Sha256Lanes::kPays;
}

void LaneHasher::release_all() noexcept {
  for (Lane& lane : lane_) {
    close_file(lane);
    lane.busy = false;
  }
}

void LaneHasher::close_file(Lane& lane) noexcept {
  lane.file.close();
  if (lane.counted) open_files_.give_back();
  lane.counted = false;
}

void LaneHasher::hash_alone(const File& file, const Done& done, const std::atomic<bool>& cancel) {
  if (!alone_buffer_) alone_buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kAloneBuffer);
  std::optional<Sha256Digest> digest;
  std::uint64_t read = 0;
  try {
    digest = hash_file_prefix(std::filesystem::path(file.path), file.max_bytes, cancel,
                              {alone_buffer_.get(), kAloneBuffer}, &read);
    if (!digest) return;  // cancelled inside the file
  } catch (const std::exception&) {
    // Unreadable: reported without a digest.
  }
  done(file.id, digest,
       digest && read <= kWholeFile ? std::span<const std::uint8_t>(alone_buffer_.get(), read)
                                    : std::span<const std::uint8_t>());
}

void LaneHasher::leave_lane(Lane& lane, std::size_t index, const Done& done,
                            const std::atomic<bool>& cancel) {
  if (!alone_buffer_) alone_buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kAloneBuffer);
  // The lane has been fed every byte before `begin`, a whole number of blocks.
  Sha256Continued sha(lanes_->state(index, lane.read - (lane.end - lane.begin)));
  sha.update({lane.buffer + lane.begin, lane.end - lane.begin});
  bool read_on = false;  // bytes past the lane's buffer were read
  while (lane.left > 0) {
    if (cancel.load(std::memory_order_relaxed)) return;
    const std::size_t n =
        lane.file.read(alone_buffer_.get(),
                       static_cast<std::size_t>(std::min<std::uint64_t>(lane.left, kAloneBuffer)));
    if (n == 0) break;
    sha.update({alone_buffer_.get(), n});
    lane.read += n;
    lane.left -= n;
    read_on = true;
  }
  close_file(lane);
  lane.busy = false;
  const bool whole = lane.kept && !read_on && lane.read <= kWholeFile;
  done(lane.id, sha.finish(),
       whole ? std::span<const std::uint8_t>(lane.buffer, static_cast<std::size_t>(lane.read))
             : std::span<const std::uint8_t>());
}

// Opens the file into an idle lane, within a place of open_files_ taken by the caller. Throws
// Error with the OS text when it cannot be opened.
void LaneHasher::start(Lane& lane, const File& file, std::size_t index) {
  lane.counted = true;
  lane.file = platform::open_regular_file(std::filesystem::path(file.path));
  lane.id = file.id;
  lane.left = file.max_bytes;
  lane.read = 0;
  lane.begin = lane.end = 0;
  lane.padded = false;
  lane.kept = true;
  lanes_->reset(index);
  lane.busy = true;
}

// Tops the lane's buffer up once fewer than a block's bytes are left to feed; at the file's end
// (or its max_bytes) the file is closed and the padding follows the last bytes.
void LaneHasher::refill(Lane& lane, const std::atomic<bool>& cancel) {
  if (lane.padded || lane.end - lane.begin >= kBlock) return;
  const std::size_t carried = lane.end - lane.begin;
  if (lane.begin > 0) lane.kept = false;
  std::memmove(lane.buffer, lane.buffer + lane.begin, carried);
  lane.begin = 0;
  lane.end = carried;
  while (lane.end < kBlock && lane.left > 0) {
    if (cancel.load(std::memory_order_relaxed)) return;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(lane.left, kLaneBuffer - lane.end));
    const std::size_t n = lane.file.read(lane.buffer + lane.end, want);
    if (n == 0) break;
    lane.end += n;
    lane.read += n;
    lane.left -= n;
  }
  if (lane.end >= kBlock && lane.left > 0) return;
  close_file(lane);
  const std::size_t tail = lane.end % kBlock;
  lane.end =
      lane.end - tail + Sha256Lanes::pad_message(lane.buffer + lane.end - tail, tail, lane.read);
  lane.padded = true;
}

void LaneHasher::run(const Next& next, const Done& done, const std::atomic<bool>& cancel) {
  struct ReleaseOnExit {
    LaneHasher& hasher;
    ~ReleaseOnExit() { hasher.release_all(); }
  } release{*this};

  // An open or read error ends the file without a digest.
  const auto fail = [&](Lane& lane, std::size_t id) {
    close_file(lane);
    lane.busy = false;
    done(id, std::nullopt, {});
  };
  if (!lanes_) {
    while (!cancel.load(std::memory_order_relaxed)) {
      const std::optional<File> file = next();
      if (!file) return;
      hash_alone(*file, done, cancel);
    }
    return;
  }
  bool more = true;
  for (;;) {
    if (cancel.load(std::memory_order_relaxed)) return;
    // Idle lanes take the next files; large ones (and all, without lanes) are hashed alone.
    for (std::size_t i = 0; more && i < lane_count_; ++i) {
      Lane& lane = lane_[i];
      while (more && !lane.busy) {
        if (cancel.load(std::memory_order_relaxed)) return;
        const std::optional<File> file = next();
        if (!file) {
          more = false;
          break;
        }
        if (!lanes_ || file->alone || !open_files_.take()) {
          hash_alone(*file, done, cancel);
          continue;
        }
        try {
          start(lane, *file, i);
          refill(lane, cancel);
        } catch (const std::exception&) {
          fail(lane, file->id);
        }
      }
    }
    if (cancel.load(std::memory_order_relaxed)) return;

    // Nothing left to hand out: once the busy lanes no longer beat one stream, their files go on
    // alone from where their lanes left them (a padded one ends in a round or two where it is).
    if (!more) {
      std::size_t busy = 0;
      for (std::size_t i = 0; i < lane_count_; ++i) busy += lane_[i].busy ? 1 : 0;
      if (busy > 0 && !lanes_pay(busy, lane_count_, gain_)) {
        for (std::size_t i = 0; i < lane_count_; ++i) {
          Lane& lane = lane_[i];
          if (!lane.busy || lane.padded) continue;
          try {
            leave_lane(lane, i, done, cancel);
          } catch (const std::exception&) {
            fail(lane, lane.id);
          }
          if (cancel.load(std::memory_order_relaxed)) return;
        }
      }
    }

    // Every busy lane holds at least one block; feed as many as all of them hold.
    std::size_t count = 0;
    const std::uint8_t* any = nullptr;
    for (std::size_t i = 0; i < lane_count_; ++i) {
      const Lane& lane = lane_[i];
      if (!lane.busy) continue;
      const std::size_t blocks = (lane.end - lane.begin) / kBlock;
      if (any == nullptr || blocks < count) count = blocks;
      if (any == nullptr) any = lane.buffer + lane.begin;
    }
    if (any == nullptr) return;  // nothing left anywhere
    Sha256Lanes::Blocks blocks{};
    for (std::size_t i = 0; i < lane_count_; ++i) {
      // An idle lane reads another lane's bytes and its state is dropped.
      blocks[i] = lane_[i].busy ? lane_[i].buffer + lane_[i].begin : any;
    }
    lanes_->compress(blocks, count);

    for (std::size_t i = 0; i < lane_count_; ++i) {
      Lane& lane = lane_[i];
      if (!lane.busy) continue;
      lane.begin += count * kBlock;
      if (lane.padded && lane.begin == lane.end) {
        // A cancel set by an earlier file's `done` stops the files finished with it too.
        if (cancel.load(std::memory_order_relaxed)) return;
        lane.busy = false;
        const bool whole = lane.kept && lane.read <= kWholeFile;
        done(lane.id, lanes_->digest(i),
             whole ? std::span<const std::uint8_t>(lane.buffer, static_cast<std::size_t>(lane.read))
                   : std::span<const std::uint8_t>());
        continue;
      }
      try {
        refill(lane, cancel);
      } catch (const std::exception&) {
        fail(lane, lane.id);
      }
    }
  }
}

bool LaneBatch::takes(std::uint64_t size) {
  static const bool pays = Sha256Lanes::best_for(Sha256Lanes::kMaxLanes).has_value();
  return pays && size <= kMostFileBytes;
}

std::span<std::uint8_t> LaneBatch::room(std::size_t size) {
  if (size > kMostFileBytes || count_ == held_.size() || kBytes - used_ < size) return {};
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBytes);
  return {buffer_.get() + used_, size};
}

void LaneBatch::add(std::size_t id, std::size_t size) {
  held_[count_++] = {id, {buffer_.get() + used_, size}};
  used_ += size;
}

void LaneBatch::hash(const Hashed& hashed) { hash(hashed, Sha256Lanes::measured()); }

void LaneBatch::hash(const Hashed& hashed, std::span<const Sha256Lanes::Timed> ways) {
  struct EmptyOnExit {
    LaneBatch& batch;
    ~EmptyOnExit() { batch.used_ = batch.count_ = 0; }
  } empty_on_exit{*this};
  if (count_ == 0) return;
  std::array<Sha256Digest, Sha256Lanes::kMaxLanes> digests{};
  if (const std::optional<Sha256Lanes::Timed> best = Sha256Lanes::best_for(count_, ways)) {
    std::array<std::span<const std::uint8_t>, Sha256Lanes::kMaxLanes> messages{};
    for (std::size_t i = 0; i < count_; ++i) messages[i] = held_[i].bytes;
    const std::size_t lanes = best->way->lanes;
    // The way's gain on full lanes, which the files that outlast the others leave by.
    const double full_gain =
        best->gain * static_cast<double>(lanes) / static_cast<double>(std::min(count_, lanes));
    for (std::size_t at = 0; at < count_; at += lanes) {
      const std::size_t n = std::min(lanes, count_ - at);
      Sha256Lanes::hash_messages(*best->way, std::span(messages).subspan(at, n),
                                 std::span(digests).subspan(at, n), full_gain);
    }
  } else {
    for (std::size_t i = 0; i < count_; ++i) {
      Sha256 sha;
      sha.update(held_[i].bytes);
      digests[i] = sha.finish();
    }
  }
  for (std::size_t i = 0; i < count_; ++i) hashed(held_[i].id, digests[i], held_[i].bytes);
}

}  // namespace korvanel::scanner
