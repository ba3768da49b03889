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

LaneHasher::LaneHasher(OpenFiles& open_files, const Sha256Lanes::Way* way)
    : open_files_(open_files) {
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
                             std::size_t lanes) {
  const std::uint64_t share = bytes_left / std::max<std::size_t>(1, hashers);
  return bytes <= share / std::max<std::size_t>(1, lanes);
}

bool LaneHasher::fits_a_lane(std::uint64_t bytes, std::uint64_t bytes_left, std::size_t hashers) {
  const Sha256Lanes::Way* way = Sha256Lanes::chosen();
  return fits_a_lane(bytes, bytes_left, hashers, way != nullptr ? way->lanes : 1);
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

}  // namespace korvanel::scanner
