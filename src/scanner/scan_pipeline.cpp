#include "scanner/scan_pipeline.h"

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "platform/dir_walker.h"
#include "platform/file_metadata.h"
#include "platform/file_open.h"
#include "platform/large_buffer.h"
#include "platform/mapped_file.h"
#include "platform/private_files.h"
#include "platform/process_limits.h"
#include "records/exclusions.h"
#include "records/scan_cache.h"
#include "scanner/file_inspection.h"
#include "scanner/lane_hasher.h"
#include "scanner/lane_pool.h"
#include "scanner/ml_classifier.h"
#include "scanner/package_files.h"
#include "scanner/pe_analysis.h"
#include "scanner/pe_file.h"
#include "scanner/severity.h"
#include "scanner/yara_rules.h"
#include "signatures/signature_db.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/os_error.h"
#include "util/text.h"

namespace korvanel::scanner {
namespace {

using Steady = std::chrono::steady_clock;

bool cancelled(const std::atomic<bool>& cancel) { return cancel.load(std::memory_order_relaxed); }

std::uint64_t ms_since(Steady::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count());
}

// Where a file's digest is made, from the bytes the pipeline reads for its layers anyway: each
// piece is handed over as it lands (while it is still in the processor's cache) in file order,
// and finish() gives the digest's text. Only the files of a worker's batch are hashed otherwise,
// side by side once the batch is full (LaneBatch).
class ReadDigest {
 public:
  void add(std::span<const std::uint8_t> piece) { sha_.update(piece); }
  std::string finish() { return digest_hex(sha_.finish()); }

 private:
  Sha256 sha_;
};

// The digest of an open file, whether its first two bytes are "MZ" (which both PE layers
// require, so other files are not read again), and whether the caller's buffer now holds the
// whole file, as it does for files of at most 64 KiB: then YARA and the PE layers work on those
// bytes and the file is neither mapped nor read a second time.
struct FileDigest {
  std::string hex;
  bool starts_with_mz = false;
  std::optional<std::size_t> whole_in_buffer;  // the file's length when it is all in the buffer
};

// Reads no more than `limit` bytes (the size the file had when the scan looked at it, at most the
// collection limit), so a file that grows or streams cannot hold the worker, and reads the cancel
// flag before every read: nothing comes back once it is set, nor when the file ends before
// `limit` (it shrank while being read, so the bytes hashed are not all still its own).
std::optional<FileDigest> hash_open_file(platform::ReadFile& file, ChunkBuffer& buffer,
                                         std::uint64_t limit, const std::atomic<bool>& cancel) {
  ReadDigest sha;
  std::uint8_t head[2] = {0, 0};
  std::size_t head_len = 0;
  std::size_t reads = 0;
  std::size_t last = 0;
  std::uint64_t left = limit;
  while (left > 0) {
    if (cancelled(cancel)) return std::nullopt;
    const std::size_t n = file.read(
        buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
    if (n == 0) break;
    left -= n;
    for (std::size_t i = 0; head_len < 2 && i < n; ++i) head[head_len++] = buffer[i];
    sha.add({buffer.data(), n});
    ++reads;
    last = n;
  }
  if (left > 0) return std::nullopt;
  FileDigest digest{sha.finish(), head_len == 2 && head[0] == 'M' && head[1] == 'Z', std::nullopt};
  if (reads <= 1) digest.whole_in_buffer = last;
  return digest;
}

// Files up to this size, the PE layers' limit, may be read whole, once, into their worker's
// buffer, and that one copy feeds the digest, the YARA scan and the PE layers: no mapping, no
// second read. Larger files are hashed in pieces and mapped for YARA, so that a worker never
// holds more than this in memory for one file.
constexpr std::uint64_t kWholeReadBytes = kMaxAnalysedSize;
// A worker's buffer up to this size is kept for the thread's life, so reading the common small
// files allocates nothing; a larger one lasts until the worker's share of a scan is done. Above
// it only PE images are read whole, for their layers: the kernel zeroes every fresh page of a
// larger buffer, some 6 % of a scan job's processor time over files of mixed sizes, while what
// only YARA reads is mapped for it as large files are.
constexpr std::size_t kKeptBufferBytes = 4 << 20;
// The worker's buffers for whole files: each grown to the largest file it has held.
struct WholeBuffers {
  std::unique_ptr<std::uint8_t[]> kept;  // up to kKeptBufferBytes
  std::size_t kept_capacity = 0;
  platform::LargeBuffer large;  // above it, at most kWholeReadBytes
};

WholeBuffers& whole_buffers() {
  thread_local WholeBuffers buffers;
  return buffers;
}

// `size` bytes (at most kWholeReadBytes) of the worker's buffers, their contents unspecified.
// Throws on out of memory.
std::span<std::uint8_t> whole_buffer(std::size_t size) {
  WholeBuffers& buffers = whole_buffers();
  if (size <= kKeptBufferBytes) {
    if (size > buffers.kept_capacity) {
      buffers.kept = std::make_unique_for_overwrite<std::uint8_t[]>(size);
      buffers.kept_capacity = size;
    }
    return {buffers.kept.get(), size};
  }
  if (size > buffers.large.size()) {
    // The largest files come first in a scan, so a worker mostly grows its buffer once, to its
    // first file's size in whole huge pages.
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const std::size_t capacity = (size + kHugePage - 1) / kHugePage * kHugePage;
    buffers.large =
        platform::LargeBuffer(std::min(capacity, static_cast<std::size_t>(kWholeReadBytes)));
  }
  return {reinterpret_cast<std::uint8_t*>(buffers.large.data()), size};
}

// Gives back the worker's buffer for files above kKeptBufferBytes: the memory of a scan is the
// number of workers times that limit while it runs, and the kept buffers' once it is done.
void release_large_buffer() noexcept {
  whole_buffers().large = platform::LargeBuffer();
  LanePool::release_thread_buffer();
}

// Reads at most `limit` bytes (at most kWholeReadBytes) of an open file into the worker's whole
// buffer and hashes each step as it lands, while its bytes are still in the processor's cache:
// one pass over the file's bytes. The cancel flag is read before each step; nothing once
// cancelled, nor when the file ends early (it shrank while being read).
std::optional<std::pair<FileDigest, std::span<const std::uint8_t>>> read_whole_file(
    platform::ReadFile& file, std::uint64_t limit, const std::atomic<bool>& cancel) {
  const std::span<std::uint8_t> buffer = whole_buffer(static_cast<std::size_t>(limit));
  constexpr std::size_t kStep = 256 << 10;
  ReadDigest sha;
  std::size_t got = 0;
  while (got < buffer.size()) {
    if (cancelled(cancel)) return std::nullopt;
    const std::size_t n = file.read(buffer.data() + got, std::min(kStep, buffer.size() - got));
    if (n == 0) break;
    sha.add({buffer.data() + got, n});
    got += n;
  }
  if (got < buffer.size()) return std::nullopt;
  FileDigest digest{sha.finish(), got >= 2 && buffer[0] == 'M' && buffer[1] == 'Z', got};
  return std::pair{std::move(digest), std::span<const std::uint8_t>(buffer.data(), got)};
}

// Reads exactly `limit` bytes (at most kWholeReadBytes) of an open file into the worker's whole
// buffer, for a digest made elsewhere (LanePool): nothing once cancelled or when the file ends
// early (it shrank while being read).
std::optional<std::span<const std::uint8_t>> read_whole_unhashed(platform::ReadFile& file,
                                                                 std::uint64_t limit,
                                                                 const std::atomic<bool>& cancel) {
  const std::span<std::uint8_t> buffer = whole_buffer(static_cast<std::size_t>(limit));
  constexpr std::size_t kStep = 4 << 20;
  std::size_t got = 0;
  while (got < buffer.size()) {
    if (cancelled(cancel)) return std::nullopt;
    const std::size_t n = file.read(buffer.data() + got, std::min(kStep, buffer.size() - got));
    if (n == 0) return std::nullopt;
    got += n;
  }
  return std::span<const std::uint8_t>(buffer.data(), got);
}

// The YARA layer: its matches, or nothing when its scan did not reach the end of the file (the
// file shrank under its mapping, the scan ran past its time bound, the rule engine failed, the
// file could not be mapped or has grown past what a scan reads), so that its bytes were not all
// scanned.
std::optional<std::vector<yara::YaraMatch>> yara_matches(
    const yara::RuleSet* rules, const platform::ReadFile& file,
    std::optional<std::span<const std::uint8_t>> bytes) {
  if (rules == nullptr || rules->get() == nullptr) return std::vector<yara::YaraMatch>{};
  if (bytes) return yara::scan_whole(*rules, *bytes, yara::Memory::Owned);
  if (file.info().size > yara::kMaxScanBytes) return std::nullopt;
  try {
    // The file already open for hashing, so it is opened once.
    const platform::MappedFile mapping = platform::MappedFile::map(file, yara::kMaxScanBytes);
    return yara::scan_mapped(*rules, mapping.bytes());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

}  // namespace

std::optional<std::uint64_t> pe_image_extent(std::span<const std::uint8_t> head,
                                             std::uint64_t file_size, bool* beyond_head) {
  if (beyond_head != nullptr) *beyond_head = false;
  // The DOS header's e_lfanew, the PE signature and the COFF header's fields; every offset is
  // checked against the head before it is read.
  if (head.size() < 0x40 || head[0] != 'M' || head[1] != 'Z') return std::nullopt;
  const std::uint64_t pe = u32_at(head, 0x3C);
  if (pe + 24 > head.size()) {
    if (beyond_head != nullptr) *beyond_head = pe + 24 <= file_size;
    return std::nullopt;
  }
  const auto at = static_cast<std::size_t>(pe);
  if (head[at] != 'P' || head[at + 1] != 'E' || head[at + 2] != 0 || head[at + 3] != 0) {
    return std::nullopt;
  }
  const std::uint64_t sections = u16_at(head, at + 6);
  const std::uint64_t optional_size = u16_at(head, at + 20);
  const std::uint64_t table = pe + 24 + optional_size;
  if (table + sections * 40 > head.size()) {
    if (beyond_head != nullptr) *beyond_head = table + sections * 40 <= file_size;
    return std::nullopt;
  }
  // SizeOfHeaders lies at the same place in PE32 and PE32+ optional headers.
  std::uint64_t end = table + sections * 40;
  if (optional_size >= 64) end = std::max<std::uint64_t>(end, u32_at(head, at + 24 + 60));
  for (std::uint64_t i = 0; i < sections; ++i) {
    const auto entry = static_cast<std::size_t>(table + i * 40);
    const std::uint64_t raw_size = u32_at(head, entry + 16);
    const std::uint64_t raw_at = u32_at(head, entry + 20);
    if (raw_size > 0) end = std::max(end, raw_at + raw_size);
  }
  return std::min(end, file_size);
}

namespace {

// The start of a file too large to be read whole that the PE layers need to find its image's
// extent: the headers and the section table of any real program lie well within it.
constexpr std::size_t kPeHeadBytes = 64 << 10;

// Reads exactly `bytes.size()` bytes at `offset` of the open file. False when it ends first.
// Throws Error with the OS text on a read error.
bool read_exactly_at(const platform::ReadFile& file, std::span<std::uint8_t> bytes,
                     std::uint64_t offset) {
  const int error = platform::read_exactly_at(file.native_handle(), bytes, offset);
  if (error == platform::kReadEndedEarly) return false;
  if (error != 0) throw Error(os_error_text(error));
  return true;
}

// Whether the open file's first two bytes are "MZ", which both PE layers require. Throws Error
// with the OS text on a read error.
bool starts_with_mz(const platform::ReadFile& file) {
  std::array<std::uint8_t, 2> head{};
  return read_exactly_at(file, head, 0) && head[0] == 'M' && head[1] == 'Z';
}

// How the PE layers' bytes of a file too large to be read whole came out.
enum class ImageRead : std::uint8_t { NotAnImage, Read, TooLarge, Failed };

// The bytes of the image of a file larger than kWholeReadBytes that starts with "MZ": its
// headers and its sections' raw data, without what follows them (padding, appended data), read
// with bounded reads into the worker's whole buffer. TooLarge when they reach past
// kWholeReadBytes; Failed when the file could not be read or ended early.
ImageRead read_image_part(const platform::ReadFile& file, std::uint64_t size,
                          std::span<const std::uint8_t>& out) {
  try {
    const std::size_t head_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, kPeHeadBytes));
    const std::span<std::uint8_t> head = whole_buffer(head_size);
    if (!read_exactly_at(file, head, 0)) return ImageRead::Failed;
    bool beyond_head = false;
    const std::optional<std::uint64_t> extent = pe_image_extent(head, size, &beyond_head);
    // Headers that lie past the start read cannot be given to the layers.
    if (!extent) return beyond_head ? ImageRead::TooLarge : ImageRead::NotAnImage;
    if (*extent > kWholeReadBytes) return ImageRead::TooLarge;
    const std::span<std::uint8_t> image = whole_buffer(static_cast<std::size_t>(*extent));
    if (!read_exactly_at(file, image, 0)) return ImageRead::Failed;
    out = image;
    return ImageRead::Read;
  } catch (const std::exception&) {
    return ImageRead::Failed;
  }
}

// How far a file's layers got.
enum class LayersEnd : std::uint8_t {
  Whole,    // every layer ran to its end
  Partly,   // a layer could not finish; the others ran
  Stopped,  // cancelled, or excluded by its digest: no verdict
};

// What one scan of many files shares: the database, the rules and their identities (made once
// a scan, not once a file), the cancel flag.
struct Engine {
  const signatures::SignatureDb& db;
  const yara::RuleSet* rules;
  EngineIdentity identity;
  const std::atomic<bool>& cancel;
  // An inspection of one file (the Investigator) judges it whatever the user excluded.
  bool apply_exclusions = true;
  // Where a scan of many files hashes its large files side by side, across its workers; without
  // one, each is hashed alone as it is read.
  LanePool* pool = nullptr;
  // The handles the workers' pending large files may hold open at once (with a pool).
  LaneHasher::OpenFiles* held_files = nullptr;

  Engine(const signatures::SignatureDb& db_, const yara::RuleSet* rules_,
         const std::atomic<bool>& cancel_)
      : db(db_), rules(rules_), identity(engine_identity(db_, rules_)), cancel(cancel_) {}
};

// The signature layer over a digest: the database's record, or, for the test file with white
// space after its string (whose digest is its own), the bare string's record found by the bytes.
// The record matched, if any.
std::optional<signatures::SignatureEntry> signature_layer(
    const Engine& engine, std::string_view shown, std::string_view hash,
    std::optional<std::span<const std::uint8_t>> whole, std::vector<ThreatHit>& hits) {
  if (auto entry = signatures::lookup(engine.db, hash)) {
    hits.push_back(signature_hit(shown, hash, *entry));
    return entry;
  }
  if (whole && signatures::is_eicar_with_white_space(*whole)) {
    if (auto entry = engine.db.lookup(signatures::kEicarSha256)) {
      ThreatHit hit = signature_hit(shown, hash, *entry);
      hit.description =
          fmt::format("Test string of signature {} followed by white space", entry->name);
      hits.push_back(std::move(hit));
      return entry;
    }
  }
  return std::nullopt;
}

// The layers that follow the digest: exclusion by hash, the signature, YARA (on `in_buffer` when
// it holds the whole file, else on a mapping of `file`) and the PE layers (on `in_buffer`, or on
// the image part of a larger file). A layer that cannot finish does not stop the ones after it.
// `findings`, when given, gets what each layer found, hit or not. `scanned`, when given, is the
// YARA layer's result already had while the digest was being made.
LayersEnd run_layers_after_digest(
    const std::filesystem::path& path, const Engine& engine, platform::ReadFile& file,
    const FileDigest& digest, std::optional<std::span<const std::uint8_t>> in_buffer,
    std::vector<ThreatHit>& hits, LayerFindings* findings = nullptr,
    const std::optional<std::vector<yara::YaraMatch>>* scanned = nullptr) {
  const std::string& hash = digest.hex;
  const std::string shown = text::path_text(path);
  if (findings != nullptr) findings->starts_with_mz = digest.starts_with_mz;

  if (engine.apply_exclusions && is_excluded(path, std::string_view(hash))) {
    return LayersEnd::Stopped;
  }
  if (cancelled(engine.cancel)) return LayersEnd::Stopped;

  std::optional<signatures::SignatureEntry> entry =
      signature_layer(engine, shown, hash, in_buffer, hits);
  if (findings != nullptr) findings->signature = std::move(entry);
  if (cancelled(engine.cancel)) return LayersEnd::Stopped;

  bool whole = true;
  // The test file is reported once, under the database's name: a rule for the test string adds
  // nothing to the signature's hit (and must not raise it as a second hit would).
  const bool test_file = !hits.empty() && hits.back().severity == "Test";
  const std::optional<std::vector<yara::YaraMatch>> matches =
      scanned != nullptr ? *scanned : yara_matches(engine.rules, file, in_buffer);
  if (matches) {
    for (const yara::YaraMatch& match : *matches) {
      if (test_file && match.severity == "Test") continue;
      hits.push_back(yara_hit(shown, hash, match));
    }
  } else {
    whole = false;  // its time bound or the file stopped it; the other layers still run
  }
  if (findings != nullptr) {
    findings->yara_whole = matches.has_value();
    if (matches) findings->yara_matches = *matches;
  }
  if (cancelled(engine.cancel)) return LayersEnd::Stopped;

  if (digest.starts_with_mz) {
    // Both layers want the image's bytes: the whole file when it is in memory already, else its
    // headers and sections read again with bounded reads.
    std::optional<std::span<const std::uint8_t>> image_bytes = in_buffer;
    PeLayersEnd pe_end = PeLayersEnd::Ran;
    if (!image_bytes) {
      std::span<const std::uint8_t> part;
      switch (read_image_part(file, file.info().size, part)) {
        case ImageRead::Read:
          image_bytes = part;
          break;
        case ImageRead::TooLarge:
          pe_end = PeLayersEnd::ImageTooLarge;
          whole = false;
          break;
        case ImageRead::Failed:
          pe_end = PeLayersEnd::ImageUnreadable;
          whole = false;
          break;
        case ImageRead::NotAnImage:
          break;
      }
    }
    if (findings != nullptr) findings->pe_layers = pe_end;
    std::optional<std::string_view> bytes;
    if (image_bytes) {
      bytes.emplace(reinterpret_cast<const char*>(image_bytes->data()), image_bytes->size());
    }
    // One parse serves both layers.
    const std::optional<pe::PeFile> image = bytes ? pe::parse(*bytes) : std::nullopt;
    std::vector<ThreatHit> heuristic;
    if (image) {
      const pe_analysis::PeHeuristicResult scored = pe_analysis::analyze_image(*bytes, *image);
      if (auto hit = pe_hit(shown, hash, scored)) heuristic.push_back(std::move(*hit));
      if (findings != nullptr) findings->pe = scored;
    }
    if (cancelled(engine.cancel)) return LayersEnd::Stopped;
    if (image) {
      const ml::ClassifierResult verdict = ml::classify_image(*bytes, *image, now_unix_secs());
      if (auto hit = classifier_hit(shown, hash, verdict)) heuristic.push_back(std::move(*hit));
      if (findings != nullptr) findings->ml = verdict;
    }
    // What the package manager installed, unchanged, is the system's own: the heuristic layers
    // do not report it.
    if (!heuristic.empty()) {
      if (!package_files::installed_unchanged(path, *bytes)) {
        std::move(heuristic.begin(), heuristic.end(), std::back_inserter(hits));
      } else if (findings != nullptr) {
        findings->installed_unchanged = true;
      }
    }
  }
  file.close();
  if (cancelled(engine.cancel)) return LayersEnd::Stopped;
  return whole ? LayersEnd::Whole : LayersEnd::Partly;
}

// The standing of a file whose layers ended so: one that stopped without a cancel was excluded
// by its digest.
FileStanding standing_after(LayersEnd end, const Engine& engine) {
  switch (end) {
    case LayersEnd::Whole:
      return FileStanding::Judged;
    case LayersEnd::Partly:
      return FileStanding::NotFullyScanned;
    case LayersEnd::Stopped:
      break;
  }
  return cancelled(engine.cancel) ? FileStanding::Cancelled : FileStanding::Passed;
}

// Whether the open file still has the size and last write it was opened with. YARA scans a
// mapping of a large file before the rounds read it for its digest: one that changed in between
// was not judged on the bytes its digest names.
bool unchanged_since_open(const platform::ReadFile& file) {
  struct stat now {};
  if (::fstat(file.native_handle(), &now) != 0) return false;
  const std::int64_t mtime_ns =
      static_cast<std::int64_t>(now.st_mtim.tv_sec) * 1'000'000'000 + now.st_mtim.tv_nsec;
  return static_cast<std::uint64_t>(now.st_size) == file.info().size &&
         mtime_ns == file.info().mtime_ns;
}

// judge_open_file of a file above kKeptBufferBytes in a scan with a LanePool: its digest is
// made in the pool's rounds while YARA scans it (a PE image up to kWholeReadBytes read whole, on
// those very bytes; any other file on a mapping, as it is read for its digest), and the layers
// that need the digest follow. `limit` is the bytes to hash.
FileStanding judge_pooled(const std::filesystem::path& path, const Engine& engine,
                          platform::ReadFile& file, std::uint64_t limit,
                          std::vector<ThreatHit>& hits, std::string& hash, LayerFindings* findings,
                          const std::function<FileStanding(std::string_view)>& failed) {
  constexpr std::string_view kEndedEarly = "the file ended before the size it was opened with";
  FileDigest digest;
  std::optional<std::span<const std::uint8_t>> in_buffer;
  std::optional<std::vector<yara::YaraMatch>> matches;
  try {
    digest.starts_with_mz = starts_with_mz(file);
    if (digest.starts_with_mz && limit <= kWholeReadBytes) {
      in_buffer = read_whole_unhashed(file, limit, engine.cancel);
      if (!in_buffer) return failed(kEndedEarly);
      digest.whole_in_buffer = in_buffer->size();
    }
    std::optional<Sha256Digest> sha;
    {
      // Gone before the file is closed: a round of another worker may be reading it.
      std::optional<LanePool::Stream> stream;
      if (in_buffer) {
        stream.emplace(*engine.pool, *in_buffer);
      } else {
        stream.emplace(*engine.pool, file, limit);
      }
      engine.pool->help();
      if (!cancelled(engine.cancel)) matches = yara_matches(engine.rules, file, in_buffer);
      sha = stream->finish(engine.cancel);
    }
    if (!sha) return failed("the scan was cancelled");
    if (!in_buffer && !unchanged_since_open(file)) matches.reset();
    digest.hex = digest_hex(*sha);
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  hash = digest.hex;
  return standing_after(
      run_layers_after_digest(path, engine, file, digest, in_buffer, hits, findings, &matches),
      engine);
}

// Opens the file, reads and hashes it and runs its layers: the file's standing, its hits
// appended and its digest in `hash` (when it was read).
FileStanding judge_open_file(const std::filesystem::path& path, const platform::FileMeta& meta,
                             const Engine& engine, ChunkBuffer& buffer, platform::ReadFile& file,
                             std::vector<ThreatHit>& hits, std::string& hash,
                             LayerFindings* findings = nullptr) {
  const auto failed = [&](std::string_view why) {
    if (findings != nullptr) findings->unread = why;
    return cancelled(engine.cancel) ? FileStanding::Cancelled : FileStanding::Unreadable;
  };
  constexpr std::string_view kEndedEarly = "the file ended before the size it was opened with";
  FileDigest digest;
  std::optional<std::span<const std::uint8_t>> in_buffer;
  try {
    if (file.info().size < meta.size) {
      // It shrank after it was looked at: a cache row would pair that look's size and time with
      // bytes that are not the file's any more, so it is not clean.
      return failed("the file shrank before it was read");
    }
    const std::uint64_t limit = std::min(meta.size, kMaxCollectedSize);
    if (engine.pool != nullptr && engine.pool->lanes_can_pay() && limit > kKeptBufferBytes) {
      return judge_pooled(path, engine, file, limit, hits, hash, findings, failed);
    }
    if (limit > kChunkSize && limit <= kWholeReadBytes &&
        (limit <= kKeptBufferBytes || starts_with_mz(file))) {
      auto whole = read_whole_file(file, limit, engine.cancel);
      if (!whole) return failed(kEndedEarly);
      digest = std::move(whole->first);
      in_buffer = whole->second;
    } else {
      std::optional<FileDigest> read = hash_open_file(file, buffer, limit, engine.cancel);
      if (!read) return failed(kEndedEarly);
      digest = std::move(*read);
      if (digest.whole_in_buffer) in_buffer.emplace(buffer.data(), *digest.whole_in_buffer);
    }
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  hash = digest.hex;
  return standing_after(
      run_layers_after_digest(path, engine, file, digest, in_buffer, hits, findings), engine);
}

// The scan-cache rows of one scan, written a few hundred to a transaction. One commit per
// file under the store's lock kept the workers of a large scan waiting on each other for a
// quarter of its time. A row is written before the scan returns; one that fails to be written
// only makes its file be scanned again next time.
class CacheRows {
 public:
  CacheRows() = default;
  CacheRows(const CacheRows&) = delete;
  CacheRows& operator=(const CacheRows&) = delete;
  ~CacheRows() { flush(); }

  void add(scan_cache::CacheWrite row) noexcept {
    std::vector<scan_cache::CacheWrite> full;
    try {
      const std::lock_guard lock(mutex_);
      pending_.push_back(std::move(row));
      if (pending_.size() < kRowsPerWrite) return;
      full.swap(pending_);
    } catch (...) {
      return;  // out of memory: this file is scanned again next time
    }
    write(full);
  }

  void flush() noexcept {
    std::vector<scan_cache::CacheWrite> rest;
    {
      const std::lock_guard lock(mutex_);
      rest.swap(pending_);
    }
    write(rest);
  }

 private:
  static constexpr std::size_t kRowsPerWrite = 256;

  static void write(std::span<const scan_cache::CacheWrite> rows) noexcept {
    try {
      scan_cache::scan_cache_upsert_all(rows);
    } catch (...) {
      // These files are simply scanned again next time.
    }
  }

  std::mutex mutex_;
  std::vector<scan_cache::CacheWrite> pending_;  // guarded by mutex_
};

// A file that passed the checks made before it is read, with what its cache row needs.
struct Checked {
  platform::FileMeta meta;
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  // A clean row of this file judged with the current rules but another signature database: its
  // digest is looked up in the current one instead of reading the file. Also the digest of a
  // threat's row made with this very engine, whose hits are in `cached_hits`.
  std::optional<std::string> cached_digest;
  // The hits a row of this engine recorded for the file: reported again without reading it.
  std::optional<std::vector<ThreatHit>> cached_hits = {};
};

// What the scan cache says of a file of this mtime and size: nothing to trust (read it), clean
// for this engine (leave it), clean under these rules with another database (the digest), or a
// threat this engine found, with the hits it reported (the digest and `hits`). A known threat
// left in place is so reported on every scan, as scanning it again would; a threat's row made
// with another database or rules, or without its hits (written before they were kept), is not
// trusted.
enum class CacheSays : std::uint8_t { Read, Clean, DigestOnly, Threat };
CacheSays ask_cache(const std::filesystem::path& path, std::int64_t mtime_ns, std::int64_t size,
                    const EngineIdentity& engine, std::string* digest,
                    std::vector<ThreatHit>* hits = nullptr) noexcept {
  auto row = scan_cache::scan_cache_lookup(path, mtime_ns, size);
  if (!row || row->rules_id.empty() || row->rules_id != engine.rules) return CacheSays::Read;
  if (row->was_threat) {
    if (hits == nullptr || !row->hits || row->signatures_id != engine.signatures) {
      return CacheSays::Read;
    }
    try {
      std::vector<ThreatHit> stored = parse_threat_hits(*row->hits);
      if (stored.empty()) return CacheSays::Read;
      *hits = std::move(stored);
      *digest = std::move(row->hash);
    } catch (...) {
      return CacheSays::Read;  // a broken row only costs a rescan
    }
    return CacheSays::Threat;
  }
  if (row->signatures_id == engine.signatures) return CacheSays::Clean;
  if (row->signatures_id.empty()) return CacheSays::Read;
  try {
    if (digest != nullptr) *digest = row->hash;
  } catch (...) {
    return CacheSays::Read;
  }
  return CacheSays::DigestOnly;
}

// Fills in what the cache says of a file about to be read; false when it is to be left alone.
bool consult_cache(const std::filesystem::path& path, const Engine& engine, Checked& checked) {
  std::string digest;
  std::vector<ThreatHit> hits;
  switch (ask_cache(path, checked.mtime_ns, checked.size, engine.identity, &digest, &hits)) {
    case CacheSays::Clean:
      return false;
    case CacheSays::Threat:
      checked.cached_hits = std::move(hits);
      checked.cached_digest = std::move(digest);
      return true;
    case CacheSays::DigestOnly:
      checked.cached_digest = std::move(digest);
      return true;
    case CacheSays::Read:
      break;
  }
  return true;
}

// The checks that cost no reading: the file's metadata, the exclusions by path and the scan
// cache. Nothing when the file is to be left alone. Throws on out of memory.
std::optional<Checked> check_before_reading(const std::filesystem::path& path,
                                            const Engine& engine) {
  if (cancelled(engine.cancel)) return std::nullopt;
  const std::optional<platform::FileMeta> meta = platform::file_metadata(path);
  if (!meta) return std::nullopt;
  if (is_excluded(path, std::nullopt)) return std::nullopt;
  Checked checked{*meta, std::max<std::int64_t>(0, meta->mtime_ns),
                  static_cast<std::int64_t>(meta->size), std::nullopt};
  if (!consult_cache(path, engine, checked)) return std::nullopt;
  if (cancelled(engine.cancel)) return std::nullopt;
  return checked;
}

// A file whose clean row was made with these rules and another database: only the signature
// layer can judge it differently now, and it needs no more than the stored digest.
FileStanding judge_cached_digest(const std::filesystem::path& path, const Engine& engine,
                                 const std::string& hash, std::vector<ThreatHit>& hits) {
  if (is_excluded(path, std::string_view(hash))) return FileStanding::Passed;
  if (const auto entry = signatures::lookup(engine.db, hash)) {
    hits.push_back(signature_hit(text::path_text(path), hash, *entry));
  }
  return FileStanding::Judged;
}

// The hits carry the path's own bytes when it is not UTF-8.
void add_path_bytes(const std::filesystem::path& path, std::vector<ThreatHit>& hits) {
  if (!hits.empty() && !text::is_valid_utf8(path.native())) {
    for (ThreatHit& hit : hits) hit.path_bytes = path.native();
  }
}

// Hits raised together, carrying the path's own bytes when it is not UTF-8.
void finish_hits(const std::filesystem::path& path, std::vector<ThreatHit>& hits) {
  escalate_multiple_hits(hits);
  add_path_bytes(path, hits);
}

// A file whose row this engine wrote when it found a threat in it, unchanged since: the hits that
// scan reported (already raised together), for the file's path as it is now, unless its digest is
// excluded by now. Its row stays as it is.
FileStanding judge_cached_hits(const std::filesystem::path& path, const std::string& hash,
                               std::vector<ThreatHit> stored, std::vector<ThreatHit>& hits) {
  if (is_excluded(path, std::string_view(hash))) return FileStanding::Passed;
  const std::string shown = text::path_text(path);
  for (ThreatHit& hit : stored) {
    hit.path = shown;
    hit.hash = hash;
    hit.path_bytes.clear();
  }
  add_path_bytes(path, stored);
  hits = std::move(stored);
  return FileStanding::Judged;
}

// The JSON list a threat's cache row keeps of its hits: the path's own bytes are the row's key.
std::optional<std::string> stored_hits(const std::vector<ThreatHit>& hits) {
  if (hits.empty()) return std::nullopt;
  std::vector<ThreatHit> kept = hits;
  for (ThreatHit& hit : kept) hit.path_bytes.clear();
  return threats_json_text(kept);
}

// The end of a file's pipeline: hits raised together, and the cache row queued, with the hits,
// when every layer ran to its end.
void finish_file(const std::filesystem::path& path, const Checked& checked, const Engine& engine,
                 FileOutcome& outcome, std::string hash, CacheRows& rows) {
  finish_hits(path, outcome.hits);
  if (outcome.standing != FileStanding::Judged) return;
  rows.add({scan_cache::scan_cache_key(path), checked.mtime_ns, checked.size, std::move(hash),
            !outcome.hits.empty(), engine.identity.signatures, engine.identity.rules,
            stored_hits(outcome.hits)});
}

// The pipeline of one file after its checks: from the stored digest or from the file's bytes.
FileOutcome judge_checked(const std::filesystem::path& path, const Checked& checked,
                          const Engine& engine, ChunkBuffer& buffer, CacheRows& rows,
                          platform::ReadFile* opened) {
  FileOutcome outcome;
  std::string hash;
  if (checked.cached_hits && checked.cached_digest) {
    outcome.standing =
        judge_cached_hits(path, *checked.cached_digest, *checked.cached_hits, outcome.hits);
    return outcome;
  }
  if (checked.cached_digest) {
    hash = *checked.cached_digest;
    outcome.standing = judge_cached_digest(path, engine, hash, outcome.hits);
  } else {
    platform::ReadFile file;
    if (opened == nullptr) {
      try {
        file = platform::open_regular_file(path);
      } catch (const std::exception&) {
        outcome.standing = FileStanding::Unreadable;
        return outcome;
      }
      opened = &file;
    }
    outcome.standing =
        judge_open_file(path, checked.meta, engine, buffer, *opened, outcome.hits, hash);
  }
  finish_file(path, checked, engine, outcome, std::move(hash), rows);
  return outcome;
}

// scan_file, its cache row going to `rows`.
FileOutcome scan_file_writing(const std::filesystem::path& path, const Engine& engine,
                              ChunkBuffer& buffer, CacheRows& rows) {
  FileOutcome outcome;
  try {
    const std::optional<Checked> checked = check_before_reading(path, engine);
    if (!checked) {
      if (cancelled(engine.cancel)) outcome.standing = FileStanding::Cancelled;
      return outcome;
    }
    return judge_checked(path, *checked, engine, buffer, rows, nullptr);
  } catch (...) {
    // Out of memory and the like: no verdict, so not clean either.
    outcome.standing = FileStanding::Unreadable;
  }
  return outcome;
}

// scan_file_writing of a file a watch reported, opened with no link on its path: its metadata is
// the open handle's, so what is checked against the cache and read is the file opened.
FileOutcome scan_open_file_writing(const std::filesystem::path& path, platform::ReadFile& file,
                                   const Engine& engine, ChunkBuffer& buffer, CacheRows& rows) {
  FileOutcome outcome;
  try {
    if (is_excluded(path, std::nullopt)) return outcome;
    Checked checked;
    checked.meta.kind = platform::EntryKind::Regular;
    checked.meta.size = file.info().size;
    checked.meta.mtime_ns = file.info().mtime_ns;
    checked.mtime_ns = std::max<std::int64_t>(0, file.info().mtime_ns);
    checked.size = static_cast<std::int64_t>(file.info().size);
    if (!consult_cache(path, engine, checked)) return outcome;
    return judge_checked(path, checked, engine, buffer, rows, &file);
  } catch (...) {
    outcome.standing = FileStanding::Unreadable;
  }
  return outcome;
}
// A file of a worker's batch, read whole and waiting for its digest.
struct Batched {
  std::size_t index = 0;  // in the scan's list
  Checked checked;
};

// Reads the checked file at `path` whole into the worker's batch, which is hashed and its files
// judged first (`judge_batch`) when it has no room left: nothing when the file was read to its
// collected size (the caller adds it), else its standing (it could not be opened or read whole,
// or the scan was cancelled).
std::optional<FileStanding> read_into_batch(const std::filesystem::path& path,
                                            const Checked& checked, const Engine& engine,
                                            LaneBatch& batch,
                                            const std::function<void()>& judge_batch) {
  platform::ReadFile file;
  try {
    file = platform::open_regular_file(path);
  } catch (const std::exception&) {
    return FileStanding::Unreadable;
  }
  // It shrank after it was looked at: not clean (judge_open_file says why).
  if (file.info().size < checked.meta.size) return FileStanding::Unreadable;
  const auto size = static_cast<std::size_t>(checked.meta.size);
  // An empty file fills no bytes but a lane, so the batch's lanes are asked, not the room's size.
  if (!batch.has_room(size)) judge_batch();
  const std::span<std::uint8_t> room = batch.room(size);
  std::size_t got = 0;
  try {
    while (got < size) {
      if (cancelled(engine.cancel)) return FileStanding::Cancelled;
      const std::size_t n = file.read(room.data() + got, size - got);
      if (n == 0) break;
      got += n;
    }
  } catch (const std::exception&) {
    return FileStanding::Unreadable;
  }
  if (got < size) return FileStanding::Unreadable;
  return std::nullopt;
}

// The layers after the digest of a file of the batch, on the bytes it was read into.
FileOutcome judge_batched(const std::filesystem::path& path, const Checked& checked,
                          const Engine& engine, const Sha256Digest& sha,
                          std::span<const std::uint8_t> bytes, CacheRows& rows) {
  FileOutcome outcome;
  try {
    const FileDigest digest{digest_hex(sha),
                            bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z', bytes.size()};
    platform::ReadFile closed;  // every byte is in memory
    outcome.standing = standing_after(
        run_layers_after_digest(path, engine, closed, digest, bytes, outcome.hits), engine);
    finish_file(path, checked, engine, outcome, digest.hex, rows);
  } catch (...) {
    outcome.standing = FileStanding::Unreadable;  // out of memory: no verdict, so not clean
  }
  return outcome;
}

// A large file of a worker, other than a PE image it reads whole, whose YARA scan is done and
// whose digest the rounds of the scan's LanePool are making while the worker goes on with its
// next files: the layers that need the digest follow once it is made.
struct Pending {
  std::size_t index = 0;
  Checked checked;
  platform::ReadFile file;                   // open until the stream is gone: rounds read it
  std::unique_ptr<LanePool::Stream> stream;  // destroyed before `file`
  std::optional<std::vector<yara::YaraMatch>> matches;
  bool starts_with_mz = false;  // a PE image above what is read whole: its layers read its image
};

// The large files a worker has pending at most: beyond, it finishes the oldest one's digest
// itself. With a few each, a scan's workers keep enough files in its rounds to fill their lanes.
constexpr std::size_t kMostPending = 4;

// Reads and judges a file of the worker's that its batch does not take, in a scan with a
// LanePool: the file's outcome, or, for a large file other than a PE image read whole, nothing
// and the file left pending in `pending` once its YARA scan is done.
std::optional<FileOutcome> start_large(const std::filesystem::path& path, std::size_t index,
                                       const Engine& engine, ChunkBuffer& buffer, CacheRows& rows,
                                       std::optional<Pending>& pending) {
  FileOutcome outcome;
  try {
    std::optional<Checked> checked = check_before_reading(path, engine);
    if (!checked) {
      if (cancelled(engine.cancel)) outcome.standing = FileStanding::Cancelled;
      return outcome;
    }
    platform::ReadFile file;
    if (!checked->cached_digest) {
      try {
        file = platform::open_regular_file(path);
        if (file.info().size < checked->meta.size) {
          // It shrank after it was looked at: not clean (judge_open_file says why).
          outcome.standing = FileStanding::Unreadable;
          return outcome;
        }
        const std::uint64_t limit = std::min(checked->meta.size, kMaxCollectedSize);
        const bool mz = limit > kKeptBufferBytes && starts_with_mz(file);
        if (limit > kKeptBufferBytes && (limit > kWholeReadBytes || !mz)) {
          pending.emplace();
          pending->starts_with_mz = mz;
          pending->index = index;
          pending->checked = std::move(*checked);
          pending->file = std::move(file);
          pending->stream = std::make_unique<LanePool::Stream>(*engine.pool, pending->file, limit);
          engine.pool->help();
          if (!cancelled(engine.cancel)) {
            pending->matches = yara_matches(engine.rules, pending->file, std::nullopt);
          }
          return std::nullopt;
        }
      } catch (const std::exception&) {
        pending.reset();
        outcome.standing = FileStanding::Unreadable;
        return outcome;
      }
    }
    return judge_checked(path, *checked, engine, buffer, rows,
                         checked->cached_digest ? nullptr : &file);
  } catch (...) {
    pending.reset();
    outcome.standing = FileStanding::Unreadable;  // out of memory: no verdict, so not clean
  }
  return outcome;
}

// The layers after the digest of a pending file, once the digest is made (by the worker itself
// where the rounds have not made it yet).
FileOutcome finish_pending(const std::filesystem::path& path, Pending& pending,
                           const Engine& engine, CacheRows& rows) {
  FileOutcome outcome;
  try {
    const std::optional<Sha256Digest> sha = pending.stream->finish(engine.cancel);
    pending.stream.reset();
    if (!sha) {
      outcome.standing = FileStanding::Cancelled;
      return outcome;
    }
    if (!unchanged_since_open(pending.file)) pending.matches.reset();
    const FileDigest digest{digest_hex(*sha), pending.starts_with_mz, std::nullopt};
    outcome.standing =
        standing_after(run_layers_after_digest(path, engine, pending.file, digest, std::nullopt,
                                               outcome.hits, nullptr, &pending.matches),
                       engine);
    finish_file(path, pending.checked, engine, outcome, digest.hex, rows);
  } catch (...) {
    // It could not be read whole, or out of memory: no verdict, so not clean.
    outcome.standing =
        cancelled(engine.cancel) ? FileStanding::Cancelled : FileStanding::Unreadable;
  }
  return outcome;
}

// The files a worker takes (`take` gives the next index, nothing at the end) through the
// pipeline. Each file of at most LaneBatch::kMostFileBytes is read whole once into the worker's
// batch; once the batch is full, or the worker has taken its last file, its files are hashed side
// by side and each goes through the layers on the bytes it was read into. Larger files, and those
// the cache lets be judged by a stored digest, go through scan_file_writing. `done(index,
// outcome)` hears of every file taken.
void scan_files_batched(const FileList& files,
                        const std::function<std::optional<std::size_t>()>& take,
                        const Engine& engine, ChunkBuffer& buffer, CacheRows& rows,
                        const std::function<void(std::size_t, FileOutcome)>& done) {
  LaneBatch batch;
  std::array<Batched, Sha256Lanes::kMaxLanes> held{};
  std::size_t count = 0;
  bool released = false;
  const auto judge_batch = [&] {
    std::array<bool, Sha256Lanes::kMaxLanes> told{};
    try {
      batch.hash(
          [&](std::size_t slot, const Sha256Digest& sha, std::span<const std::uint8_t> bytes) {
            const Batched& file = held[slot];
            told[slot] = true;
            done(file.index,
                 judge_batched(files.path(file.index), file.checked, engine, sha, bytes, rows));
          });
    } catch (...) {
      // Out of memory while hashing: the files not judged yet have no verdict, so none is clean.
      for (std::size_t slot = 0; slot < count; ++slot) {
        if (!told[slot]) done(held[slot].index, FileOutcome{{}, FileStanding::Unreadable});
      }
    }
    count = 0;
  };
  std::vector<Pending> pending;
  // The pending files whose digests are made, or all of them; and the oldest while more than
  // kMostPending wait.
  const auto settle = [&](bool all) {
    for (std::size_t i = 0; i < pending.size();) {
      if (all || pending.size() > kMostPending || pending[i].stream->hashed()) {
        Pending file = std::move(pending[i]);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        if (engine.held_files != nullptr) engine.held_files->give_back();
        done(file.index, finish_pending(files.path(file.index), file, engine, rows));
      } else {
        ++i;
      }
    }
  };
  const bool pooled = engine.pool != nullptr && engine.pool->lanes_can_pay();
  if (pooled) pending.reserve(kMostPending + 1);
  while (const std::optional<std::size_t> index = take()) {
    // A moment between files feeds the large files other workers hold a round of lanes.
    if (pooled) {
      engine.pool->help();
      settle(false);
    }
    const std::filesystem::path path = files.path(*index);
    if (!LaneBatch::takes(files.collected_size(*index))) {
      if (!pooled) {
        done(*index, scan_file_writing(path, engine, buffer, rows));
        continue;
      }
      std::optional<Pending> started;
      std::optional<FileOutcome> outcome = start_large(path, *index, engine, buffer, rows, started);
      if (outcome) {
        done(*index, std::move(*outcome));
      } else if (engine.held_files != nullptr && !engine.held_files->take()) {
        // The scan's budget of handles is spent: this one is finished now, not left open.
        done(*index, finish_pending(path, *started, engine, rows));
      } else {
        pending.push_back(std::move(*started));
      }
      continue;
    }
    FileOutcome outcome;
    try {
      const std::optional<Checked> checked = check_before_reading(path, engine);
      if (!checked) {
        if (cancelled(engine.cancel)) outcome.standing = FileStanding::Cancelled;
      } else if (checked->cached_digest || checked->meta.size > LaneBatch::kMostFileBytes) {
        // Judged by its stored digest or hits, or grown past a batch's files since it was
        // collected.
        outcome = judge_checked(path, *checked, engine, buffer, rows, nullptr);
      } else if (const std::optional<FileStanding> failed =
                     read_into_batch(path, *checked, engine, batch, judge_batch)) {
        outcome.standing = *failed;
      } else {
        held[count] = {*index, *checked};
        batch.add(count++, static_cast<std::size_t>(checked->meta.size));
        // Files come largest first: this worker's buffer for larger files is not wanted again,
        // so its memory goes before the batch's grows.
        if (!released) release_large_buffer();
        released = true;
        continue;
      }
    } catch (...) {
      outcome.standing = FileStanding::Unreadable;  // out of memory: no verdict, so not clean
    }
    done(*index, std::move(outcome));
  }
  settle(true);
  judge_batch();
  // The large files other workers still scan get this worker's time for their digests.
  if (pooled) engine.pool->drain();
}

}  // namespace

ThreatHit signature_hit(std::string_view path_text, std::string_view hash,
                        const signatures::SignatureEntry& entry) {
  return {
      std::string(path_text),
      entry.name,
      entry.severity,
      std::string(hash),
      "hash",
      fmt::format("Known malware family '{}' (SHA-256 match)", entry.family.value_or(entry.name))};
}

ThreatHit yara_hit(std::string_view path_text, std::string_view hash,
                   const yara::YaraMatch& match) {
  return {std::string(path_text), match.rule,  match.severity,
          std::string(hash),      "yara_rule", match.description};
}

std::optional<ThreatHit> pe_hit(std::string_view path_text, std::string_view hash,
                                const pe_analysis::PeHeuristicResult& result) {
  if (result.score < kPeHitScore) return std::nullopt;
  return ThreatHit{
      std::string(path_text),
      "PE-Heuristic",
      "Suspicious",
      std::string(hash),
      "heuristic",
      fmt::format("PE risk score {} \u2014 {}", result.score, fmt::join(result.reasons, "; "))};
}

std::optional<ThreatHit> classifier_hit(std::string_view path_text, std::string_view hash,
                                        const ml::ClassifierResult& result) {
  if (result.score <= kClassifierHitAbove || result.verdict == ml::ClassifierVerdict::Benign) {
    return std::nullopt;
  }
  const bool likely = result.verdict == ml::ClassifierVerdict::LikelyMalicious;
  return ThreatHit{std::string(path_text),
                   fmt::format("ML-Heuristic ({})", result.model_version),
                   likely ? "High" : "Suspicious",
                   std::string(hash),
                   "ml_classifier",
                   fmt::format("Risk score {}/100 \u2014 top features: {}", result.score,
                               fmt::join(ml::top_features(result.feature_breakdown), ", "))};
}

void escalate_multiple_hits(std::vector<ThreatHit>& hits) {
  if (hits.size() < 2) return;
  for (ThreatHit& hit : hits) hit.severity = escalate_severity(hit.severity);
}

bool has_clean_cache_row(const std::filesystem::path& path, std::int64_t mtime_ns,
                         std::int64_t size, const EngineIdentity& engine) noexcept {
  return ask_cache(path, mtime_ns, size, engine, nullptr) == CacheSays::Clean;
}

EngineIdentity engine_identity(const signatures::SignatureDb& db, const yara::RuleSet* rules) {
  // The PE layers and the classifier are the program's own: a change to them is a new layer
  // version, which every stored verdict then predates.
  return {db.identity(), fmt::format("{}+layers:{}", rules != nullptr ? rules->identity() : "none",
                                     kLayersVersion)};
}

FileOutcome scan_file_outcome(const std::filesystem::path& path, const signatures::SignatureDb& db,
                              const yara::RuleSet* rules, const std::atomic<bool>& cancel,
                              ChunkBuffer& buffer) {
  CacheRows row;  // written when the scan returns
  const Engine engine(db, rules, cancel);
  FileOutcome outcome = scan_file_writing(path, engine, buffer, row);
  release_large_buffer();
  return outcome;
}

std::vector<ThreatHit> scan_file(const std::filesystem::path& path,
                                 const signatures::SignatureDb& db, const yara::RuleSet* rules,
                                 const std::atomic<bool>& cancel, ChunkBuffer& buffer) {
  return scan_file_outcome(path, db, rules, cancel, buffer).hits;
}

FileInspection inspect_open_file(const std::filesystem::path& path, platform::ReadFile& file,
                                 const signatures::SignatureDb& db, const yara::RuleSet* rules) {
  FileInspection inspection;
  const std::atomic<bool> never_cancelled{false};
  Engine engine(db, rules, never_cancelled);
  engine.apply_exclusions = false;
  platform::FileMeta meta;
  meta.kind = platform::EntryKind::Regular;
  meta.size = file.info().size;
  meta.mtime_ns = file.info().mtime_ns;
  try {
    const auto buffer = std::make_unique<ChunkBuffer>();
    inspection.outcome.standing =
        judge_open_file(path, meta, engine, *buffer, file, inspection.outcome.hits,
                        inspection.layers.sha256, &inspection.layers);
  } catch (...) {
    // Out of memory: no verdict, so not clean either.
    inspection.outcome.standing = FileStanding::Unreadable;
  }
  if (inspection.outcome.standing != FileStanding::Judged &&
      inspection.outcome.standing != FileStanding::NotFullyScanned) {
    inspection.outcome.standing = FileStanding::Unreadable;
  }
  release_large_buffer();
  return inspection;
}

std::vector<ThreatHit> scan_file(const std::filesystem::path& path,
                                 const signatures::SignatureDb& db, const yara::RuleSet* rules,
                                 const std::atomic<bool>& cancel) {
  const auto buffer = std::make_unique<ChunkBuffer>();
  return scan_file(path, db, rules, cancel, *buffer);
}

void for_each_file(std::size_t count,
                   const std::function<void(std::size_t index, ChunkBuffer& buffer)>& body) {
  if (count == 0) return;
  // Each worker takes the next index when it is free, so files start in index order (the callers
  // put the largest first, and no worker is left with a large file at the end while the others
  // idle) and a large file never holds up the files behind it. One buffer per worker.
  std::atomic<std::size_t> next{0};
  on_each_worker(count, [&] {
    const auto buffer = std::make_unique<ChunkBuffer>();
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) body(i, *buffer);
  });
}

std::size_t worker_count() {
  return static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
}

void on_each_worker(std::size_t most, const std::function<void()>& body) {
  if (most == 0) return;
  // One body runs on the calling thread: a real-time scan of one small file makes no hop to a
  // worker and back. A worker's buffer for large files goes once its share is done.
  if (most == 1) {
    body();
    release_large_buffer();
    return;
  }
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, std::min(worker_count(), most), 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t w = range.begin(); w != range.end(); ++w) {
          body();
          release_large_buffer();
        }
      },
      tbb::simple_partitioner());
}

std::vector<std::size_t> largest_first(const FileList& files) {
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return files.collected_size(a) > files.collected_size(b);
  });
  return order;
}

namespace {

// Each file's hits with its index in `files`, in index order; files without hits are left out.
// `standings` gets each file's standing (each worker writes those of its own files only); files
// not started before `cancel` was set stay Cancelled. `follow`, when given, hears of each file.
std::vector<std::pair<std::size_t, std::vector<ThreatHit>>> scan_files_indexed(
    const FileList& files, const Engine& scan_engine, std::vector<FileStanding>& standings,
    const FileFollow* follow) {
  standings.assign(files.size(), FileStanding::Cancelled);
  // The workers' large files are hashed side by side across them.
  LanePool pool;
  // A quarter of the handles the process may still open, so that a low limit leaves the other
  // files' opens (and everything else the program does) room.
  LaneHasher::OpenFiles held_files(static_cast<std::size_t>(
      std::min<std::uint64_t>(LaneHasher::OpenFiles::kDefault, platform::open_file_room() / 4)));
  Engine engine = scan_engine;
  engine.pool = &pool;
  engine.held_files = &held_files;
  // Hits are rare, so workers hand them over under one lock (never held while reading a file)
  // together with their file's index, and they are put in file order at the end.
  std::mutex found_mutex;
  std::vector<std::pair<std::size_t, std::vector<ThreatHit>>> found;  // guarded by found_mutex
  const std::vector<std::size_t> order = largest_first(files);
  CacheRows rows;
  const auto keep = [&](std::size_t index, std::vector<ThreatHit> hits) {
    try {
      const std::lock_guard lock(found_mutex);
      found.emplace_back(index, std::move(hits));
    } catch (...) {
      // Out of memory while keeping a hit: it is lost, the scan goes on.
    }
  };
  // A worker's small files go through its batch (scan_files_batched), hashed side by side where
  // that pays; the others are hashed alone as they are read (ReadDigest).
  std::atomic<std::size_t> next{0};
  const auto take = [&]() -> std::optional<std::size_t> {
    if (cancelled(engine.cancel)) return std::nullopt;
    const std::size_t position = next.fetch_add(1, std::memory_order_relaxed);
    if (position >= order.size()) {
      pool.last_files_handed_out();
      return std::nullopt;
    }
    const std::size_t index = order[position];
    if (follow != nullptr && follow->started) follow->started(index);
    return index;
  };
  on_each_worker(order.size(), [&] {
    try {
      const auto buffer = std::make_unique<ChunkBuffer>();
      scan_files_batched(files, take, engine, *buffer, rows,
                         [&](std::size_t index, FileOutcome outcome) {
                           standings[index] = outcome.standing;
                           if (follow != nullptr && follow->finished) {
                             follow->finished(index, outcome);
                           }
                           if (!outcome.hits.empty()) keep(index, std::move(outcome.hits));
                         });
    } catch (...) {
      // Out of memory for the worker's buffers: the other workers take the files.
    }
  });
  rows.flush();
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return found;
}

// The process's current database and rules, as scan_path_inner scans with them.
struct CurrentEngine {
  std::shared_ptr<const signatures::SignatureDb> db = signatures::current_db();
  const yara::RuleSet* rules = nullptr;

  CurrentEngine() {
    try {
      rules = &yara::compiled_rules();
    } catch (...) {
      // The rule engine itself failed; the next scan tries to build the rules again.
    }
  }
};

}  // namespace

FilesScan scan_files_followed(const FileList& files, const signatures::SignatureDb& db,
                              const yara::RuleSet* rules, const std::atomic<bool>& cancel,
                              const FileFollow* follow) {
  FilesScan scan;
  const Engine engine(db, rules, cancel);
  for (auto& [index, hits] : scan_files_indexed(files, engine, scan.standings, follow)) {
    std::move(hits.begin(), hits.end(), std::back_inserter(scan.threats));
  }
  return scan;
}

std::vector<ThreatHit> scan_files(const FileList& files, const signatures::SignatureDb& db,
                                  const yara::RuleSet* rules, std::uint64_t* unreadable_count) {
  const std::atomic<bool> never_cancelled{false};
  FilesScan scan = scan_files_followed(files, db, rules, never_cancelled);
  if (unreadable_count != nullptr) {
    ScanResult counts;
    count_standings(files, scan.standings, counts);
    *unreadable_count += counts.files_unreadable;
  }
  return std::move(scan.threats);
}

void count_standing(std::string_view path, std::uint64_t size, FileStanding standing,
                    ScanResult& result) {
  if (standing != FileStanding::Unreadable && standing != FileStanding::NotFullyScanned) return;
  // Both are files not judged whole: the total counts them together, the second count those
  // that were read.
  ++result.files_unreadable;
  const bool read = standing == FileStanding::NotFullyScanned;
  if (read) ++result.files_not_fully_scanned;
  try {
    note_left_out(result.files_left_out,
                  {text::lossy_utf8(path), size,
                   read ? LeftOutReason::NotFullyScanned : LeftOutReason::Unreadable});
  } catch (...) {
    // Out of memory: the counts still hold the file.
  }
}

void count_standings(const FileList& files, std::span<const FileStanding> standings,
                     ScanResult& result) {
  for (std::size_t i = 0; i < standings.size() && i < files.size(); ++i) {
    count_standing(files[i], files.collected_size(i), standings[i], result);
  }
}

void collect_path_files(const std::filesystem::path& root, FileList& out, std::uint64_t* too_large,
                        std::uint64_t* unlisted, std::vector<LeftOutFile>* left_out_files) {
  collect_path_files(platform::ResolvedRoot{root.native(), root.native()}, out, too_large, unlisted,
                     left_out_files);
}

void collect_path_files(const platform::ResolvedRoot& root, FileList& out, std::uint64_t* too_large,
                        std::uint64_t* unlisted, std::vector<LeftOutFile>* left_out_files) {
  const auto left_out = [&](std::string_view path, std::uint64_t size) {
    if (too_large != nullptr) ++*too_large;
    if (left_out_files != nullptr) {
      note_left_out(*left_out_files, {text::lossy_utf8(path), size, LeftOutReason::TooLarge});
    }
  };
  // An entry gone since its folder was listed held nothing to scan; one that could not be read
  // (a folder that could not be opened: a permission, too many open files) may hold anything.
  const std::string gone = os_error_text(ENOENT);
  // The user's entries may name a file by the root they chose, through its link.
  const auto excluded = [&root](std::string_view path) {
    if (is_excluded_bytes(path, std::nullopt)) return true;
    const std::optional<std::string> configured = root.as_configured(path);
    return configured && is_excluded_bytes(*configured, std::nullopt);
  };
  platform::WalkOptions options;
  platform::FolderSet listed_folders;  // a folder reached again through a bind mount: once
  options.listed_folders = &listed_folders;
  // Links are never collected, so only real folders (and a starting link to one) need the test.
  options.prune = [&excluded](const platform::WalkEntry& entry) {
    return entry.is_dir() && excluded(entry.path());
  };
  platform::DirWalker walker(root.real, std::move(options));
  FileList listed;  // sizes read below
  while (const platform::WalkEntry* entry = walker.next()) {
    if (entry->is_error()) {
      if (unlisted != nullptr && entry->error() != gone) ++*unlisted;
      continue;
    }
    if (!entry->is_file()) continue;
    if (excluded(entry->path())) continue;
    if (entry->depth() == 0) {
      // A starting file, whose link (if it is one) is followed.
      const platform::FileMeta* meta = entry->metadata();
      if (meta != nullptr && meta->size <= kMaxCollectedSize) out.add(entry->path(), meta->size);
      if (meta != nullptr && meta->size > kMaxCollectedSize) left_out(entry->path(), meta->size);
      continue;
    }
    listed.add(entry->path(), 0);
  }
  const std::vector<std::optional<platform::FileMeta>> metadata = listed_metadata(listed);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const std::optional<platform::FileMeta>& meta = metadata[i];
    // Replaced by something else since it was listed: not collected.
    if (!meta || meta->kind != platform::EntryKind::Regular) continue;
    if (meta->size <= kMaxCollectedSize) {
      out.add(listed[i], meta->size);
    } else {
      left_out(listed[i], meta->size);
    }
  }
}

std::vector<std::optional<platform::FileMeta>> listed_metadata(const FileList& listed) {
  std::vector<std::optional<platform::FileMeta>> metadata(listed.size());
  const auto read = [&](std::size_t i) { metadata[i] = platform::entry_metadata(listed.path(i)); };
  constexpr std::size_t kWorthTheWorkers = 64;
  if (listed.size() < kWorthTheWorkers) {
    for (std::size_t i = 0; i < listed.size(); ++i) read(i);
  } else {
    for_each_file(listed.size(), [&](std::size_t i, ChunkBuffer&) { read(i); });
  }
  return metadata;
}

ScanResult scan_path_with(const std::filesystem::path& path, const signatures::SignatureDb& db,
                          const yara::RuleSet* rules) {
  return scan_root_with(platform::ResolvedRoot{path.native(), path.native()}, db, rules);
}

ScanResult scan_root_with(const platform::ResolvedRoot& root, const signatures::SignatureDb& db,
                          const yara::RuleSet* rules) {
  const Steady::time_point start = Steady::now();
  ScanResult result;
  result.path = text::path_text(std::filesystem::path(root.configured));
  FileList files;
  try {
    collect_path_files(root, files, &result.files_too_large, &result.folders_unreadable,
                       &result.files_left_out);
    const std::atomic<bool> never_cancelled{false};
    FilesScan scan = scan_files_followed(files, db, rules, never_cancelled);
    result.threats = std::move(scan.threats);
    count_standings(files, scan.standings, result);
  } catch (...) {
    // Out of memory while walking or gathering: report what was collected, without hits.
  }
  result.files_scanned = files.size();
  result.duration_ms = ms_since(start);
  return result;
}

ScanResult scan_path_inner(const std::filesystem::path& path) {
  const Steady::time_point start = Steady::now();
  const CurrentEngine engine;
  ScanResult result = scan_path_with(path, *engine.db, engine.rules);
  result.duration_ms = ms_since(start);
  return result;
}

ScanResult scan_root_inner(const std::filesystem::path& root) {
  const Steady::time_point start = Steady::now();
  const CurrentEngine engine;
  ScanResult result = scan_root_with(platform::resolve_root(root), *engine.db, engine.rules);
  result.duration_ms = ms_since(start);
  return result;
}

std::vector<WatchedFileScan> scan_watched_files(std::span<const std::filesystem::path> files,
                                                std::uint64_t max_size) {
  const CurrentEngine engine;
  return scan_watched_files_with(files, *engine.db, engine.rules, max_size);
}

std::vector<WatchedFileScan> scan_watched_files_with(std::span<const std::filesystem::path> files,
                                                     const signatures::SignatureDb& db,
                                                     const yara::RuleSet* rules,
                                                     std::uint64_t max_size) {
  const Steady::time_point start = Steady::now();
  std::vector<WatchedFileScan> scans(files.size());
  CacheRows rows;
  const std::atomic<bool> never_cancelled{false};
  const Engine engine(db, rules, never_cancelled);
  // In the order given: a watcher hands its files out in the turns it chose.
  for_each_file(files.size(), [&](std::size_t i, ChunkBuffer& buffer) {
    WatchedFileScan& scan = scans[i];
    try {
      scan.result.path = text::path_text(files[i]);
      platform::ReadFile file;
      try {
        file = platform::open_regular_file_without_links(files[i]);
      } catch (const platform::LinkOnPathError& e) {
        scan.link = e.what();
        return;
      } catch (const std::exception&) {
        return;  // gone, or not a regular file: nothing of the tree to scan
      }
      if (file.info().size > max_size) {
        ++scan.result.files_too_large;
        note_left_out(scan.result.files_left_out,
                      {scan.result.path, file.info().size, LeftOutReason::TooLarge});
        return;
      }
      scan.result.files_scanned = 1;
      FileOutcome outcome = scan_open_file_writing(files[i], file, engine, buffer, rows);
      scan.result.threats = std::move(outcome.hits);
      count_standing(files[i].native(), file.info().size, outcome.standing, scan.result);
    } catch (...) {
      // Out of memory: this file gives nothing.
    }
  });
  rows.flush();
  const std::uint64_t ms = ms_since(start);
  for (WatchedFileScan& scan : scans) scan.result.duration_ms = ms;
  return scans;
}

std::vector<ScanResult> scan_paths_inner(std::span<const std::filesystem::path> paths,
                                         std::uint64_t max_size) {
  const CurrentEngine engine;
  return scan_paths_with(paths, *engine.db, engine.rules, max_size);
}

std::vector<ScanResult> scan_paths_with(std::span<const std::filesystem::path> paths,
                                        const signatures::SignatureDb& db,
                                        const yara::RuleSet* rules, std::uint64_t max_size) {
  const Steady::time_point start = Steady::now();
  std::vector<ScanResult> results(paths.size());
  FileList files;
  std::vector<std::size_t> owner;  // the index in `paths` of each file of `files`
  try {
    std::vector<FileList> collected(paths.size());
    for_each_file(paths.size(), [&](std::size_t i, ChunkBuffer&) {
      try {
        collect_path_files(paths[i], collected[i], &results[i].files_too_large,
                           &results[i].folders_unreadable, &results[i].files_left_out);
      } catch (...) {
        // Out of memory while walking: this path gives no files.
      }
    });
    for (std::size_t i = 0; i < paths.size(); ++i) {
      results[i].path = text::path_text(paths[i]);
      for (std::size_t f = 0; f < collected[i].size(); ++f) {
        if (collected[i].collected_size(f) > max_size) {
          ++results[i].files_too_large;
          note_left_out(results[i].files_left_out,
                        {text::lossy_utf8(collected[i][f]), collected[i].collected_size(f),
                         LeftOutReason::TooLarge});
          continue;
        }
        files.add(collected[i][f], collected[i].collected_size(f));
        owner.push_back(i);
        ++results[i].files_scanned;
      }
    }
    const std::atomic<bool> never_cancelled{false};
    const Engine engine(db, rules, never_cancelled);
    std::vector<FileStanding> standings;
    for (auto& [index, hits] : scan_files_indexed(files, engine, standings, nullptr)) {
      std::vector<ThreatHit>& threats = results[owner[index]].threats;
      std::move(hits.begin(), hits.end(), std::back_inserter(threats));
    }
    for (std::size_t i = 0; i < standings.size(); ++i) {
      count_standing(files[i], files.collected_size(i), standings[i], results[owner[i]]);
    }
  } catch (...) {
    // Out of memory while gathering: what was gathered is reported.
  }
  const std::uint64_t ms = ms_since(start);
  for (ScanResult& result : results) result.duration_ms = ms;
  return results;
}

}  // namespace korvanel::scanner
