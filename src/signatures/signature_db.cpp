#include "signatures/signature_db.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <utility>

#include "paths.h"
#include "platform/user_dirs.h"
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

bool digest_less(const Digest& a, const Digest& b) noexcept {
  return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

const Digest& eicar_digest() {
  static const Digest digest = *parse_sha256_hex(kEicarSha256);
  return digest;
}

SignatureEntry eicar_entry() { return {"EICAR-Test-File", "Test", std::string("EICAR")}; }

}  // namespace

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

SignatureDb SignatureDb::open(const std::filesystem::path& path) {
  SignatureDb db;
  db.mapping_ = platform::MappedFile::open(path);
  db.bytes_ = db.mapping_.bytes();
  db.index_records();
  return db;
}

SignatureDb SignatureDb::from_bytes(std::vector<std::uint8_t> bytes) {
  SignatureDb db;
  db.owned_ = std::move(bytes);
  db.bytes_ = db.owned_;
  db.index_records();
  return db;
}

void SignatureDb::index_records() {
  const std::uint8_t* data = bytes_.data();
  const std::size_t length = bytes_.size();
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

  // The plausibility bound above caps this reservation by the file's own size.
  std::vector<IndexEntry> index;
  index.reserve(count);
  std::size_t offset = kHeaderSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (length - offset < kRecordHeaderSize) throw Error("record header overruns file");
    IndexEntry entry;
    std::memcpy(entry.digest.data(), data + offset, entry.digest.size());
    entry.offset = offset;
    index.push_back(entry);
    const std::size_t name_start = offset + kRecordHeaderSize;
    if (name_start == length) throw Error("name not null-terminated");
    const void* nul = std::memchr(data + name_start, 0, length - name_start);
    if (nul == nullptr) throw Error("name not null-terminated");
    offset = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data) + 1;
  }
  std::sort(index.begin(), index.end(), [](const IndexEntry& a, const IndexEntry& b) {
    return digest_less(a.digest, b.digest);
  });
  index_ = std::move(index);
  has_file_ = true;
}

std::optional<SignatureEntry> SignatureDb::lookup(const Digest& digest) const {
  if (has_file_ && !index_.empty()) {
    const auto it = std::lower_bound(
        index_.begin(), index_.end(), digest,
        [](const IndexEntry& entry, const Digest& key) { return digest_less(entry.digest, key); });
    if (it != index_.end() && it->digest == digest) {
      // Indexing checked that every record's header and NUL-terminated name lie in the file.
      const std::uint8_t* data = bytes_.data();
      const std::size_t name_start = it->offset + kRecordHeaderSize;
      const auto* name = reinterpret_cast<const char*>(data + name_start);
      const void* nul = std::memchr(name, 0, bytes_.size() - name_start);
      const std::size_t name_length =
          nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - name)
                         : bytes_.size() - name_start;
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
    const std::function<std::filesystem::path()>& resource_path, std::ostream& errors) {
  const auto exists = [](const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::status(path, ec));
  };
  try {
    std::filesystem::path chosen;
    if (installed && exists(*installed)) {
      chosen = *installed;
    } else {
      chosen = resource_path();
    }
    if (!exists(chosen)) throw Error(fmt::format("{} not found", text::path_text(chosen)));
    return std::make_shared<const SignatureDb>(SignatureDb::open(chosen));
  } catch (const std::exception& failure) {
    errors << fmt::format(
        "[korvanel] signature DB unavailable ({}); falling back to embedded set\n", failure.what());
    errors.flush();
    return std::make_shared<const SignatureDb>();
  }
}

SignatureStore::SignatureStore(Config config) : config_(std::move(config)) {
  if (config_.errors == nullptr) config_.errors = &std::cerr;
}

std::shared_ptr<const SignatureDb> SignatureStore::current() {
  std::call_once(created_, [this] {
    auto db = load();
    std::unique_lock lock(db_mutex_);
    db_ = std::move(db);
  });
  std::shared_lock lock(db_mutex_);
  return db_;
}

std::shared_ptr<const SignatureDb> SignatureStore::load() const {
  return load_db_from(data_path(), config_.resource_path, *config_.errors);
}

std::uint64_t SignatureStore::reload() {
  std::shared_ptr<const SignatureDb> fresh = load();
  const std::uint64_t count = fresh->entry_count();
  current();  // the first creation, if nobody has used the store yet
  {
    std::unique_lock lock(db_mutex_);
    db_.swap(fresh);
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
      .resource_path = [] { return resources_dir("data/signatures.bin"); },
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
