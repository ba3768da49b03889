/*
 * Computes SHA-256 digests of files by pulling pieces through a caller's or per-thread buffer into
 * an incremental hasher. The whole-file loop runs until a read returns 0; the prefix loop also
 * stops at a byte limit or on cancel. A second hasher starts from exported state words and a byte
 * count, so a message begun elsewhere can be finished here. Update and finish calls in both
 * hashers open a timing scope, which adds thread CPU time to a shared atomic total while timing is
 * on.
 */
#include "scanner/file_hash.h"

// The low-level SHA-256 calls are the only ones that take a state from outside: a message that
// leaves a lane goes on from there.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <time.h>

#include <algorithm>

#include "util/error.h"

namespace korvanel::scanner {
namespace {

// Fetched once: an implicit fetch on every EVP_DigestInit_ex costs a lookup per file.
const EVP_MD* sha256_algorithm() {
  // A function-local static is initialised once even when threads race here, and the fetched
  // algorithm is kept for the life of the process.
  static const EVP_MD* const algorithm = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return algorithm;
}

}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), sha256_algorithm(), nullptr) != 1) {
    throw Error("sha256: cannot start digest");
  }
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  const hash_timing::Scope timed;
  if (!bytes.empty()) EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  const hash_timing::Scope timed;
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length);
  return digest;
}

// SHA256_Init also sets the digest length that SHA256_Final relies on, so it must run before the
// words and counters are overwritten.
Sha256Continued::Sha256Continued(const Sha256State& state) : ctx_(std::make_unique<SHA256_CTX>()) {
  SHA256_Init(ctx_.get());
  for (std::size_t i = 0; i < 8; ++i) ctx_->h[i] = state.words[i];
  // OpenSSL counts message length in bits, split over two 32-bit halves: 536,870,912 bytes are
  // 2^32 bits, giving Nl = 0 and Nh = 1.
  const std::uint64_t bits = state.bytes * 8;
  ctx_->Nl = static_cast<SHA_LONG>(bits);
  ctx_->Nh = static_cast<SHA_LONG>(bits >> 32);
  // No partial block is pending, which holds only because the state was taken at a multiple of 64
  // bytes.
  ctx_->num = 0;
}

// Defined here because the header only forward-declares the context type, and unique_ptr needs the
// complete type to delete it.
Sha256Continued::~Sha256Continued() = default;

void Sha256Continued::update(std::span<const std::uint8_t> bytes) {
  const hash_timing::Scope timed;
  if (!bytes.empty()) SHA256_Update(ctx_.get(), bytes.data(), bytes.size());
}

// Bytes of an unfinished block sit in the context's own buffer and are not exported, though the
// count would include them.
Sha256State Sha256Continued::state() const {
  Sha256State out;
  for (std::size_t i = 0; i < 8; ++i) out.words[i] = ctx_->h[i];
  out.bytes = ((std::uint64_t{ctx_->Nh} << 32) | ctx_->Nl) / 8;
  return out;
}

Sha256Digest Sha256Continued::finish() {
  const hash_timing::Scope timed;
  Sha256Digest digest{};
  SHA256_Final(digest.data(), ctx_.get());
  return digest;
}

namespace hash_timing {
namespace {

std::atomic<bool> g_on{false};
std::atomic<std::uint64_t> g_ns{0};

// The calling thread's processor time: on a loaded machine the wall time of a step counts the
// moments other programs had the core.
std::int64_t now_ns() noexcept {
  struct timespec now {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

void switch_on(bool on) noexcept {
  if (on) g_ns.store(0, std::memory_order_relaxed);
  g_on.store(on, std::memory_order_relaxed);
}

bool is_on() noexcept { return g_on.load(std::memory_order_relaxed); }

std::uint64_t ns() noexcept { return g_ns.load(std::memory_order_relaxed); }

void add(std::uint64_t ns) noexcept { g_ns.fetch_add(ns, std::memory_order_relaxed); }

Scope::Scope() noexcept {
  if (is_on()) start_ns_ = now_ns();
}

Scope::~Scope() {
  // Tests the recorded start, not the switch, so a scope begun while timing was on still counts if
  // it is switched off meanwhile.
  if (start_ns_ >= 0)
    add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_ns() - start_ns_)));
}

}  // namespace hash_timing

FileReader open_reader(const std::filesystem::path& path) {
  return platform::open_regular_file(path);
}

std::size_t read_chunk(FileReader& reader, ChunkBuffer& buffer) {
  return reader.read(buffer.data(), buffer.size());
}

void close_reader(FileReader& reader) noexcept { reader.close(); }

Sha256Digest hash_file(const std::filesystem::path& path, ChunkBuffer& buffer) {
  FileReader reader = open_reader(path);
  Sha256 sha;
  for (;;) {
    const std::size_t n = read_chunk(reader, buffer);
    if (n == 0) break;
    sha.update({buffer.data(), n});
  }
  close_reader(reader);
  return sha.finish();
}

std::optional<Sha256Digest> hash_file_prefix(const std::filesystem::path& path,
                                             std::uint64_t max_bytes,
                                             const std::atomic<bool>& cancel,
                                             std::span<std::uint8_t> buffer,
                                             std::uint64_t* bytes_read) {
  FileReader reader = open_reader(path);
  Sha256 sha;
  std::uint64_t left = max_bytes;
  std::size_t filled = 0;  // a short read is followed by the next bytes, not read over
  while (left > 0) {
    if (cancel.load(std::memory_order_relaxed)) return std::nullopt;
    if (filled == buffer.size()) filled = 0;
    // With a 65,536-byte buffer, 65,000 filled and 10,000 left, this asks for 536; once those
    // arrive, the next pass wraps to the start and asks for 9,464.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size() - filled));
    const std::size_t n = reader.read(buffer.data() + filled, want);
    if (n == 0) break;
    sha.update({buffer.data() + filled, n});
    filled += n;
    left -= n;
  }
  close_reader(reader);
  // Written only on normal completion; a cancelled call leaves the caller's value untouched.
  if (bytes_read != nullptr) *bytes_read = max_bytes - left;
  return sha.finish();
}

Sha256Digest hash_file(const std::filesystem::path& path) {
  thread_local ChunkBuffer buffer{};
  return hash_file(path, buffer);
}

std::string digest_hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(digest.size() * 2, '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // Byte 0xAF gives 'a' from the high half, then 'f' from the low half.
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace korvanel::scanner
