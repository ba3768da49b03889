#include "signatures/signature_db.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <iostream>
#include <limits>
#include <utility>

#include "paths.h"
#include "platform/file_open.h"
#include "platform/user_dirs.h"
#include "scanner/file_hash.h"
#include "util/error.h"
#include "util/text.h"

namespace korvanel::signatures {
namespace {

constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kMinRecordSize = 34;     // digest, severity code, NUL of an empty name
constexpr std::size_t kRecordHeaderSize = 33;  // digest and severity code
constexpr std::uint8_t kMagic[8] = {'K', 'V', 'S', 'I', 'G', 0, 0, 0};

std::uint32_t read_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::uint16_t read_u16_be(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// A digest's bucket: the top bits of its first two bytes, as many as the table has buckets.
std::size_t bucket_of(const std::uint8_t* digest, unsigned shift) {
  return read_u16_be(digest) >> shift;
}

// The shift that gives about one bucket per record, at most 65,536 buckets: a small file costs a
// small table, so reading one costs what its records cost.
unsigned bucket_shift_for(std::uint32_t count) {
  const auto bits = static_cast<unsigned>(count <= 1 ? 0 : std::bit_width(count - 1));
  return 16 - std::min(bits, 16u);
}

// The position of the first NUL in [from, limit), or `limit` when there is none. Eight bytes at a
// time: names are a few dozen bytes, and a million of them are scanned twice per load.
std::size_t find_nul(const std::uint8_t* data, std::size_t from, std::size_t limit) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  while (limit - from >= 8) {
    std::uint64_t word;
    std::memcpy(&word, data + from, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    // Marks the lowest zero byte exactly; a mark above it may be false, and is never looked at.
    const std::uint64_t zeros = (word - kOnes) & ~word & kHighs;
    if (zeros != 0) return from + static_cast<std::size_t>(std::countr_zero(zeros) / 8);
    from += 8;
  }
  while (from < limit && data[from] != 0) ++from;
  return from;
}

const Digest& eicar_digest() {
  static const Digest digest = *parse_sha256_hex(kEicarSha256);
  return digest;
}

SignatureEntry eicar_entry() { return {"EICAR-Test-File", "Test", std::string("EICAR")}; }

}  // namespace

bool is_eicar_with_white_space(std::span<const std::uint8_t> file) {
  if (file.size() <= kEicarStringSize || file.size() > kEicarMaxFileSize) return false;
  for (const std::uint8_t byte : file.subspan(kEicarStringSize)) {
    if (byte != ' ' && byte != '\t' && byte != '\r' && byte != '\n' && byte != 0x1A) return false;
  }
  // Compared by digest, so that this program's own bytes hold no test string.
  scanner::Sha256 sha;
  sha.update(file.first(kEicarStringSize));
  return sha.finish() == eicar_digest();
}

namespace {

// Error with the header's first problem, if it has one.
void check_header(const std::uint8_t* data, std::size_t length) {
  if (length < kHeaderSize) throw Error("file too small for header");
  if (std::memcmp(data, kMagic, sizeof kMagic) != 0) throw Error("bad magic");
  const std::uint32_t version = read_u32_le(data + 8);
  if (version != 1) throw Error(fmt::format("unsupported version {}", version));
  const std::uint32_t count = read_u32_le(data + 12);
  const std::size_t body = length - kHeaderSize;
  const std::size_t max = body / kMinRecordSize;
  if (count > max) {
    throw Error(
        fmt::format("count {} exceeds plausible max {} for {}-byte body", count, max, body));
  }
}

}  // namespace

// The first pass over the records: checks that each lies whole in the file and counts them per
// bucket of their digest. It can run behind the reading of the file, on bytes
// still in the cache, and raises nothing until the whole file is there, so the header's problems
// are reported before those of any record.
class RecordCounter {
 public:
  // Counts the records that lie whole in the first `available` bytes.
  void advance(const std::uint8_t* data, std::size_t available) {
    if (available < kHeaderSize) return;
    const std::uint32_t count = read_u32_le(data + 12);
    if (starts_.empty()) {
      shift_ = bucket_shift_for(count);
      starts_.assign((std::size_t{0x10000} >> shift_) + 1, 0);
    }
    while (seen_ < count && available - offset_ > kRecordHeaderSize) {
      // A name cut by the end of what is read so far is scanned on from where the last look
      // ended, so a name as long as the file costs one pass, not one per piece read.
      const std::size_t end =
          find_nul(data, std::max(offset_ + kRecordHeaderSize, scanned_), available);
      if (end == available) {
        scanned_ = available;
        return;
      }
      ++starts_[bucket_of(data + offset_, shift_)];
      offset_ = end + 1;
      ++seen_;
    }
  }

  // With the whole file: the number of records in each of shift()'s buckets (and a zero past the
  // last), or
  // Error with the first problem found.
  std::vector<std::uint32_t> finish(const std::uint8_t* data, std::size_t length) {
    check_header(data, length);
    advance(data, length);
    if (seen_ < read_u32_le(data + 12)) {
      if (length - offset_ < kRecordHeaderSize) throw Error("record header overruns file");
      throw Error("name not null-terminated");
    }
    return std::move(starts_);
  }
  unsigned shift() const { return shift_; }

 private:
  std::vector<std::uint32_t> starts_;  // made once the header's count is known
  unsigned shift_ = 0;
  std::size_t offset_ = kHeaderSize;  // of the first record not yet counted
  std::size_t scanned_ = 0;           // holds no NUL from that record's name up to here
  std::uint32_t seen_ = 0;
};

std::optional<Digest> parse_sha256_hex(std::string_view text) noexcept {
  if (text.size() != 64) return std::nullopt;
  Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    digest[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return digest;
}

std::string_view severity_text(std::uint8_t code) noexcept {
  switch (code) {
    case 0:
      return "Test";
    case 2:
      return "High";
    case 3:
      return "Critical";
    default:
      return "Suspicious";
  }
}

SignatureDb::SignatureDb() = default;

SignatureDb SignatureDb::unloaded(std::string failure) {
  SignatureDb db;
  db.load_error_ = std::move(failure);
  return db;
}

SignatureDb SignatureDb::open(const std::filesystem::path& path) {
  SignatureDb db;
  platform::ReadFile file = [&] {
    try {
      return open_resource_file(path);
    } catch (const std::exception& e) {
      throw ReadError(e.what());
    }
  }();
  // Read once, up to the size the file had when opened: a file that grows meanwhile is cut there,
  // one that shrinks is read as far as it goes and then judged by its format.
  if (file.info().size > std::numeric_limits<std::uint32_t>::max()) {
    throw Error("file too large");
  }
  const auto capacity = static_cast<std::size_t>(file.info().size);
  db.bytes_ = platform::MemoryBlock(capacity);
  RecordCounter counter;
  // Pieces small enough that the first pass reads them from the cache the copy left them in.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  while (db.size_ < capacity) {
    std::size_t n = 0;
    try {
      n = file.read(db.bytes_.data() + db.size_, std::min(kPiece, capacity - db.size_));
    } catch (const std::exception& e) {
      throw ReadError(e.what());
    }
    if (n == 0) break;
    db.size_ += n;
    counter.advance(db.bytes_.data(), db.size_);
  }
  file.close();
  db.index_records(counter);
  return db;
}

SignatureDb SignatureDb::from_bytes(std::vector<std::uint8_t> bytes) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) throw Error("file too large");
  // A bad header costs no bucket table.
  check_header(bytes.data(), bytes.size());
  SignatureDb db;
  db.size_ = bytes.size();
  db.bytes_ = platform::MemoryBlock(db.size_);
  if (db.size_ > 0) std::memcpy(db.bytes_.data(), bytes.data(), db.size_);
  RecordCounter counter;
  db.index_records(counter);
  return db;
}

void SignatureDb::index_records(RecordCounter& counter) {
  const std::uint8_t* data = bytes_.data();
  const std::size_t length = size_;
  std::vector<std::uint32_t> starts = counter.finish(data, length);
  const std::uint32_t count = read_u32_le(data + 12);
  const unsigned shift = counter.shift();
  const std::size_t buckets = starts.size() - 1;

  // Each bucket's first place; starts[b] then serves as bucket b's fill cursor.
  std::uint32_t total = 0;
  for (std::size_t b = 0; b < buckets; ++b) total += std::exchange(starts[b], total);

  // Second pass over the records, now known to be sound: place each in its bucket, in file order.
  platform::MemoryBlock block(std::size_t{count} * sizeof(IndexEntry));
  auto* index = reinterpret_cast<IndexEntry*>(block.data());
  std::size_t offset = kHeaderSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* record = data + offset;
    index[starts[bucket_of(record, shift)]++] =
        IndexEntry{read_u16_be(record + 2), static_cast<std::uint32_t>(offset)};
    offset = find_nul(data, offset + kRecordHeaderSize, length) + 1;  // the first pass found it
  }
  // Filling moved every cursor to its bucket's end, the next bucket's start.
  std::copy_backward(starts.begin(), starts.end() - 1, starts.end());
  starts[0] = 0;

  // Only a large bucket is sorted; among records of one digest the file's first stays first, as
  // in a bucket that keeps the file's order.
  for (std::size_t b = 0; b < buckets; ++b) {
    if (starts[b + 1] - starts[b] < kSortedFrom) continue;
    std::sort(index + starts[b], index + starts[b + 1],
              [data](const IndexEntry& x, const IndexEntry& y) {
                if (x.prefix != y.prefix) return x.prefix < y.prefix;
                const int order = std::memcmp(data + x.offset, data + y.offset, sizeof(Digest));
                return order != 0 ? order < 0 : x.offset < y.offset;
              });
  }
  index_ = std::move(block);
  index_count_ = count;
  bucket_starts_ = std::move(starts);
  bucket_shift_ = shift;
  has_file_ = true;
  // One more pass over bytes the cache mostly still holds: a verdict stored with this text is
  // known to have been made with exactly these records.
  scanner::Sha256 sha;
  sha.update({data, length});
  identity_ = fmt::format("sha256:{}", scanner::digest_hex(sha.finish()));
}

const SignatureDb::IndexEntry* SignatureDb::find(const Digest& digest) const {
  if (!has_file_ || index_count_ == 0) return nullptr;
  const std::uint8_t* data = bytes_.data();
  const std::size_t bucket = bucket_of(digest.data(), bucket_shift_);
  const std::uint16_t prefix = read_u16_be(digest.data() + 2);
  const IndexEntry* first = index() + bucket_starts_[bucket];
  const IndexEntry* last = index() + bucket_starts_[bucket + 1];
  const auto matches = [&](const IndexEntry& entry) {
    return entry.prefix == prefix &&
           std::memcmp(data + entry.offset, digest.data(), digest.size()) == 0;
  };
  if (last - first < static_cast<std::ptrdiff_t>(kSortedFrom)) {
    const IndexEntry* it = std::find_if(first, last, matches);
    return it != last ? it : nullptr;
  }
  const IndexEntry* it =
      std::lower_bound(first, last, digest, [&](const IndexEntry& entry, const Digest& key) {
        if (entry.prefix != prefix) return entry.prefix < prefix;
        return std::memcmp(data + entry.offset, key.data(), key.size()) < 0;
      });
  return it != last && matches(*it) ? it : nullptr;
}

std::optional<SignatureEntry> SignatureDb::lookup(const Digest& digest) const {
  if (const IndexEntry* it = find(digest)) {
    // Indexing checked that every record's header and NUL-terminated name lie in the file.
    const std::uint8_t* data = bytes_.data();
    const std::size_t name_start = it->offset + kRecordHeaderSize;
    const auto* name = reinterpret_cast<const char*>(data + name_start);
    const void* nul = std::memchr(name, 0, size_ - name_start);
    const std::size_t name_length =
        nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - name)
                       : size_ - name_start;
    SignatureEntry entry;
    entry.severity = severity_text(data[it->offset + 32]);
    if (name_length == 0) {
      entry.name = "Malware (unknown family)";
    } else {
      entry.name = text::lossy_utf8({name, name_length});
      entry.family = entry.name;
    }
    return entry;
  }
  if (digest == eicar_digest()) return eicar_entry();
  return std::nullopt;
}

std::optional<SignatureEntry> SignatureDb::lookup(std::string_view sha256_hex) const {
  const std::optional<Digest> digest = parse_sha256_hex(sha256_hex);
  if (!digest) return std::nullopt;
  return lookup(*digest);
}

std::optional<SignatureEntry> lookup(const SignatureDb& db, std::string_view sha256_hex) {
  return db.lookup(sha256_hex);
}

std::shared_ptr<const SignatureDb> load_db_from(
    const std::optional<std::filesystem::path>& installed,
    const std::function<std::filesystem::path()>& resource_path, std::ostream& errors,
    int attempts) {
  // Whether a file is at `path`; Error when that cannot be told.
  const auto exists = [](const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) return false;
    if (ec) throw ReadError(fmt::format("{}: {}", text::path_text(path), ec.message()));
    return true;
  };
  const auto report = [&](const std::string& failure) {
    errors << text::visible_text(fmt::format(
                  "[korvanel] signature DB unavailable ({}); falling back to embedded set",
                  failure))
           << '\n';
    errors.flush();
  };
  std::filesystem::path chosen;
  try {
    if (installed && exists(*installed)) {
      chosen = *installed;
    } else {
      chosen = resource_path();
      if (!exists(chosen)) {
        // No database anywhere: the built-in entry is all there is to know, not a failure.
        report(fmt::format("{} not found", text::path_text(chosen)));
        return std::make_shared<const SignatureDb>();
      }
    }
  } catch (const std::exception& failure) {
    report(failure.what());
    return std::make_shared<const SignatureDb>(SignatureDb::unloaded(failure.what()));
  }
  for (int attempt = 1;; ++attempt) {
    try {
      return std::make_shared<const SignatureDb>(SignatureDb::open(chosen));
    } catch (const ReadError& failure) {
      // A read that failed once (a descriptor limit reached, a disk that stalled) may well work
      // the next time; only a file that keeps failing is given up for this load.
      if (attempt < attempts) continue;
      report(failure.what());
      return std::make_shared<const SignatureDb>(
          SignatureDb::unloaded(fmt::format("{}: {}", text::path_text(chosen), failure.what())));
    } catch (const std::exception& failure) {
      report(failure.what());
      return std::make_shared<const SignatureDb>(
          SignatureDb::unloaded(fmt::format("{}: {}", text::path_text(chosen), failure.what())));
    }
  }
}

SignatureStore::SignatureStore(Config config) : config_(std::move(config)) {
  if (config_.errors == nullptr) config_.errors = &std::cerr;
}

std::shared_ptr<const SignatureDb> SignatureStore::current() {
  bool created_now = false;
  std::call_once(created_, [this, &created_now] {
    created_now = true;
    auto db = load();
    std::unique_lock lock(db_mutex_);
    unloaded_.store(db->load_error().has_value(), std::memory_order_release);
    db_ = std::move(db);
    next_retry_ = std::chrono::steady_clock::now() + config_.retry_spacing;
  });
  if (!created_now && unloaded_.load(std::memory_order_acquire)) retry_unloaded();
  std::shared_lock lock(db_mutex_);
  return db_;
}

void SignatureStore::retry_unloaded() {
  std::unique_lock retry(retry_mutex_, std::try_to_lock);
  if (!retry.owns_lock()) return;  // another caller is loading it
  const auto now = std::chrono::steady_clock::now();
  if (now < next_retry_ || !unloaded_.load(std::memory_order_acquire)) return;
  std::shared_ptr<const SignatureDb> fresh = load();
  next_retry_ = std::chrono::steady_clock::now() + config_.retry_spacing;
  if (fresh->load_error()) return;
  std::unique_lock lock(db_mutex_);
  // A reload that put a database in place meanwhile is newer than this one.
  if (!db_->load_error()) return;
  db_.swap(fresh);
  unloaded_.store(false, std::memory_order_release);
}

std::shared_ptr<const SignatureDb> SignatureStore::load() const {
  return load_db_from(data_path(), config_.resource_path, *config_.errors);
}

std::uint64_t SignatureStore::reload() {
  std::shared_ptr<const SignatureDb> fresh = load();
  const std::uint64_t count = fresh->entry_count();
  current();  // the first creation, if nobody has used the store yet
  if (fresh->load_error()) {
    // The database in use stays: swapping in the built-in entry alone would blind every scan.
    throw Error(*fresh->load_error());
  }
  {
    std::unique_lock lock(db_mutex_);
    db_.swap(fresh);
    unloaded_.store(false, std::memory_order_release);
  }
  // `fresh` now holds the old database; if this was its last holder it is unmapped here, outside
  // the lock.
  return count;
}

void SignatureStore::set_data_path(std::filesystem::path path) {
  std::unique_lock lock(path_mutex_);
  data_path_ = std::move(path);
}

std::optional<std::filesystem::path> SignatureStore::data_path() const {
  std::shared_lock lock(path_mutex_);
  return data_path_;
}

SignatureStore& signature_store() {
  static SignatureStore store(SignatureStore::Config{
      .resource_path = [] { return resource_file("data/signatures.bin"); },
      .errors = &std::cerr,
  });
  return store;
}

std::shared_ptr<const SignatureDb> current_db() { return signature_store().current(); }

std::shared_ptr<const SignatureDb> load_db() { return signature_store().load(); }

std::uint64_t reload_db() { return signature_store().reload(); }

void set_data_path(std::filesystem::path path) { signature_store().set_data_path(std::move(path)); }

std::optional<std::filesystem::path> app_data_signatures_path(const AppHandle& app) {
  std::filesystem::path folder;
  try {
    folder = app.app_data_path();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  try {
    platform::create_private_dirs(folder);
  } catch (const std::exception&) {
    // The updater reports its own failure to write there; the path is still the right one.
  }
  return folder / "signatures.bin";
}

}  // namespace korvanel::signatures
