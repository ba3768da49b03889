#include "scanner/lane_pool.h"

#include <algorithm>
#include <memory>

#include "util/error.h"
#include "util/os_error.h"

namespace korvanel::scanner {
namespace {

constexpr std::uint64_t kBlock = Sha256Lanes::kBlockSize;

// The calling thread's pieces of files given by their handle, one kPiece a lane.
std::unique_ptr<std::uint8_t[]>& thread_buffer() {
  thread_local std::unique_ptr<std::uint8_t[]> buffer;
  return buffer;
}

// Throws on out of memory.
void ensure_thread_buffer() {
  std::unique_ptr<std::uint8_t[]>& buffer = thread_buffer();
  if (!buffer) {
    buffer =
        std::make_unique_for_overwrite<std::uint8_t[]>(Sha256Lanes::kMaxLanes * LanePool::kPiece);
  }
}

[[noreturn]] void throw_read_error(int error) {
  if (error == platform::kReadEndedEarly) {
    throw Error("the file ended before the size it was opened with");
  }
  throw Error(os_error_text(error));
}

}  // namespace

LanePool::LanePool(std::span<const Sha256Lanes::Timed> ways) : ways_(ways) {
  for (std::size_t files = 1; files <= Sha256Lanes::kMaxLanes; ++files) {
    if (Sha256Lanes::best_for(files, ways_)) {
      least_paying_ = files;
      break;
    }
  }
  streams_.reserve(64);
}

bool LanePool::is_waiting(const Stream& stream) {
  return !stream.busy_ && stream.error_ == 0 && stream.state_.bytes < stream.whole_;
}

void LanePool::add(Stream& stream) {
  const std::lock_guard lock(mutex_);
  streams_.push_back(&stream);
  if (stream.handle_ >= 0) by_handle_.fetch_add(1, std::memory_order_relaxed);
  if (is_waiting(stream)) waiting_.fetch_add(1, std::memory_order_relaxed);
}

void LanePool::remove(Stream& stream) noexcept {
  std::unique_lock lock(mutex_);
  round_ended_.wait(lock, [&] { return !stream.busy_; });
  const auto at = std::find(streams_.begin(), streams_.end(), &stream);
  if (at == streams_.end()) return;
  *at = streams_.back();
  streams_.pop_back();
  if (stream.handle_ >= 0) by_handle_.fetch_sub(1, std::memory_order_relaxed);
  if (is_waiting(stream)) waiting_.fetch_sub(1, std::memory_order_relaxed);
}

LanePool::Round LanePool::pick(Stream* own, bool any_alone) {
  Round round;
  // A thread without a buffer for pieces read from files leaves those files to others.
  const bool can_read = thread_buffer() != nullptr;
  const auto eligible = [&](const Stream* stream) {
    return is_waiting(*stream) && (stream->handle_ < 0 || can_read);
  };
  if (own != nullptr && eligible(own)) round.streams[round.count++] = own;
  for (Stream* stream : streams_) {
    if (round.count == round.streams.size()) break;
    // A file whose owner waits for it is left to it: taken into the rounds of another, it would
    // keep its owner waiting at a lane's pace.
    if (stream != own && !stream->claimed_ && eligible(stream)) {
      round.streams[round.count++] = stream;
    }
  }
  if (round.count == 0) return round;
  if (const std::optional<Sha256Lanes::Timed> best = Sha256Lanes::best_for(round.count, ways_)) {
    round.way = best->way;
    round.count = std::min(round.count, best->way->lanes);
  } else if (round.streams[0] == own || any_alone) {
    round.count = 1;  // alone
  } else {
    round.count = 0;
    return round;
  }
  for (std::size_t i = 0; i < round.count; ++i) {
    const Stream& stream = *round.streams[i];
    round.pieces[i] = std::min<std::uint64_t>(kPiece, stream.whole_ - stream.state_.bytes);
  }
  for (std::size_t i = 0; i < round.count; ++i) round.streams[i]->busy_ = true;
  waiting_.fetch_sub(round.count, std::memory_order_relaxed);
  return round;
}

LanePool::Round LanePool::alone(Stream& own) {
  Round round;
  round.streams[0] = &own;
  round.count = 1;
  round.pieces[0] = std::min<std::uint64_t>(kAlonePiece, own.whole_ - own.state_.bytes);
  own.busy_ = true;
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  return round;
}

void LanePool::run(const Round& round) {
  // Only this round touches the states of its busy streams, so they are read and fed without the
  // lock.
  std::array<Sha256State, Sha256Lanes::kMaxLanes> states{};
  std::array<int, Sha256Lanes::kMaxLanes> errors{};
  const auto put_back = [&](bool fed) noexcept {
    {
      const std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < round.count; ++i) {
        Stream& stream = *round.streams[i];
        if (fed) {
          if (errors[i] != 0) {
            stream.error_ = errors[i];
          } else {
            stream.state_ = states[i];
          }
        }
        stream.busy_ = false;
        if (is_waiting(stream)) waiting_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    round_ended_.notify_all();
  };
  try {
    std::array<const std::uint8_t*, Sha256Lanes::kMaxLanes> at{};
    for (std::size_t i = 0; i < round.count; ++i) {
      const Stream& stream = *round.streams[i];
      const std::uint64_t offset = stream.state_.bytes;
      if (stream.handle_ < 0) {
        at[i] = stream.bytes_ + offset;
        continue;
      }
      std::uint8_t* buffer = thread_buffer().get() + i * kPiece;
      errors[i] = platform::read_exactly_at(
          stream.handle_, {buffer, static_cast<std::size_t>(round.pieces[i])}, offset);
      at[i] = buffer;  // what a failed read left there is hashed and dropped
    }
    if (round.way == nullptr) {
      Sha256Continued alone(round.streams[0]->state_);
      alone.update({at[0], static_cast<std::size_t>(round.pieces[0])});
      states[0] = alone.state();
    } else {
      Sha256Lanes lanes(*round.way);
      for (std::size_t i = 0; i < round.count; ++i) lanes.set_state(i, round.streams[i]->state_);
      // Every lane moves on together; a lane whose piece is shorter keeps its state once it is
      // fed and then reads a busy lane's bytes, its state dropped, until the longest ends.
      std::uint64_t fed = 0;
      for (;;) {
        std::uint64_t step = 0;
        std::size_t busy = round.count;
        for (std::size_t i = 0; i < round.count; ++i) {
          if (round.pieces[i] <= fed) continue;
          if (step == 0 || round.pieces[i] - fed < step) step = round.pieces[i] - fed;
          busy = i;
        }
        if (busy == round.count) break;
        Sha256Lanes::Blocks blocks{};
        for (std::size_t lane = 0; lane < round.way->lanes; ++lane) {
          const bool feeds = lane < round.count && round.pieces[lane] > fed;
          blocks[lane] = (feeds ? at[lane] : at[busy]) + fed;
        }
        lanes.compress(blocks, static_cast<std::size_t>(step / kBlock));
        fed += step;
        for (std::size_t i = 0; i < round.count; ++i) {
          if (round.pieces[i] == fed) {
            states[i] = lanes.state(i, round.streams[i]->state_.bytes + fed);
          }
        }
      }
    }
  } catch (...) {
    put_back(false);
    throw;
  }
  put_back(true);
}

std::size_t LanePool::help() noexcept {
  if (least_paying_ == 0 || waiting_.load(std::memory_order_relaxed) < least_paying_) return 0;
  if (helping_.exchange(true, std::memory_order_acquire)) return 0;
  struct EndHelp {
    std::atomic<bool>& helping;
    ~EndHelp() { helping.store(false, std::memory_order_release); }
  } end_help{helping_};
  try {
    if (by_handle_.load(std::memory_order_relaxed) > 0) ensure_thread_buffer();
  } catch (...) {
    // Out of memory: the files in memory can still be hashed.
  }
  std::size_t lanes = 0;
  for (std::size_t rounds = 0; rounds < kHelpRounds; ++rounds) {
    Round round;
    {
      const std::lock_guard lock(mutex_);
      round = pick(nullptr);
    }
    if (round.count == 0) break;
    try {
      run(round);
    } catch (...) {
      break;  // the files stay as they were, for their owners
    }
    lanes = std::max(lanes, round.way->lanes);
  }
  return lanes;
}

void LanePool::drain() noexcept {
  for (;;) {
    try {
      if (by_handle_.load(std::memory_order_relaxed) > 0) ensure_thread_buffer();
    } catch (...) {
      // Out of memory: the files in memory can still be hashed.
    }
    Round round;
    {
      const std::lock_guard lock(mutex_);
      round = pick(nullptr, true);
    }
    if (round.count == 0) return;
    try {
      run(round);
    } catch (...) {
      return;  // the files stay as they were, for their owners
    }
  }
}

void LanePool::release_thread_buffer() noexcept { thread_buffer().reset(); }

LanePool::Stream::Stream(LanePool& pool, std::span<const std::uint8_t> bytes)
    : pool_(pool),
      bytes_(bytes.data()),
      size_(bytes.size()),
      whole_(bytes.size() / kBlock * kBlock),
      state_(Sha256Lanes::fresh()) {
  pool_.add(*this);
}

LanePool::Stream::Stream(LanePool& pool, const platform::ReadFile& file, std::uint64_t size)
    : pool_(pool),
      handle_(file.native_handle()),
      size_(size),
      whole_(size / kBlock * kBlock),
      state_(Sha256Lanes::fresh()) {
  pool_.add(*this);
}

LanePool::Stream::~Stream() { pool_.remove(*this); }

bool LanePool::Stream::hashed() const {
  const std::lock_guard lock(pool_.mutex_);
  return !busy_ && (error_ != 0 || state_.bytes == whole_);
}

std::optional<Sha256Digest> LanePool::Stream::finish(const std::atomic<bool>& cancel) {
  if (handle_ >= 0) ensure_thread_buffer();
  for (;;) {
    if (cancel.load(std::memory_order_relaxed)) return std::nullopt;
    Round round;
    {
      std::unique_lock lock(pool_.mutex_);
      if (error_ != 0) {
        const int error = error_;
        lock.unlock();
        throw_read_error(error);
      }
      if (state_.bytes == whole_) break;
      if (busy_) {
        // In another worker's round: the files waiting besides it, if lanes pay for them, else
        // a wait for that round to end (it is not taken again).
        round = pool_.pick(nullptr);
        if (round.count == 0) {
          claimed_ = true;
          pool_.round_ended_.wait(lock, [&] { return !busy_; });
          claimed_ = false;
          continue;
        }
      } else if (pool_.ending_.load(std::memory_order_relaxed)) {
        // Its worker waits on it at the scan's end, where a lane's fraction of one stream's rate
        // would hold the scan up.
        round = pool_.alone(*this);
      } else {
        round = pool_.pick(this);
      }
    }
    pool_.run(round);
  }
  // The last bytes short of a block, with the padding, go through OpenSSL.
  std::array<std::uint8_t, kBlock> tail{};
  const auto rest = static_cast<std::size_t>(size_ - whole_);
  if (handle_ >= 0) {
    if (const int error = platform::read_exactly_at(handle_, {tail.data(), rest}, whole_);
        error != 0) {
      throw_read_error(error);
    }
  } else if (rest > 0) {
    std::copy_n(bytes_ + whole_, rest, tail.data());
  }
  Sha256Continued last(state_);
  last.update({tail.data(), rest});
  return last.finish();
}

}  // namespace korvanel::scanner
