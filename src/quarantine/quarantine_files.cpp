/*
 * Turns the quarantine's key file and blobs into bytes and back. load_or_create_key yields the
 * folder's one key, either decoded from the file or freshly made, wrapped and published; that key
 * then goes to BlobSealer for sealing and to open_blob for opening. A version-1 blob opens only
 * with the UUID, size and path text it was sealed with, because blob_aad feeds them into the tag.
 * Opening streams through callbacks, and failures are reported as Error texts, some of which
 * callers compare or show. The only state shared between calls is the mutex around key creation.
 */
#include "quarantine/quarantine_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "platform/private_files.h"
#include "util/error.h"

namespace korvanel::quarantine {
namespace {

constexpr std::size_t kPiece = 256 * 1024;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Key creation in this process goes one at a time; other processes are held off by the
// no-replace publish of the file.
std::mutex& key_creation_mutex() {
  // A function-local static is built on first use, and the language makes that safe when threads
  // race here.
  static std::mutex mutex;
  return mutex;
}

// Wipes a buffer of key-file bytes whatever happens to the decoding.
struct WipeOnExit {
  // A reference, so the guarded string must be declared before the guard: locals are destroyed in
  // reverse order, and the wipe has to run first.
  std::string& bytes;
  ~WipeOnExit() { aes_gcm::wipe(bytes); }
};

// Whatever Error occurs inside comes out as the single text "read .qkey". The returned string may
// be the raw key, so the caller has to wipe it.
std::string read_whole_key_file(const std::filesystem::path& file) {
  try {
    auto source = platform::SourceFile::open(file);
    if (!source.is_open()) throw Error("not a regular file");
    std::string bytes;
    char buffer[4096];
    // A key file is tiny; one that is not is read only far enough to say its length is wrong.
    while (bytes.size() < (1u << 20)) {
      const std::size_t n = source.read(buffer, sizeof buffer);
      if (n == 0) break;
      bytes.append(buffer, n);
    }
    aes_gcm::wipe(buffer, sizeof buffer);
    // A read that ended before the size the handle reported is not the key: decoded, it would
    // read as a damaged key file.
    if (bytes.size() < std::min<std::uint64_t>(source.identity().size, 1u << 20)) {
      // Part of a raw key may already be here, and the caller's guard never gets to see these
      // bytes.
      aes_gcm::wipe(bytes);
      throw Error("read ended early");
    }
    return bytes;
  } catch (const Error&) {
    throw Error("read .qkey");
  }
}

// When `published` comes back false the returned key is not the folder's key: nothing may be
// sealed with it, and the caller has to load the file instead.
aes_gcm::SecretKey create_key(const std::filesystem::path& file, key_wrap::KeyWrapper& wrapper,
                              bool& published) {
  aes_gcm::SecretKey key = aes_gcm::SecretKey::random();
  key_wrap::WrappedKey wrapped;
  try {
    wrapped = wrapper.wrap(key.view());
  } catch (const Error& e) {
    throw Error(fmt::format("wrap .qkey: {}", e.what()));
  }
  // Once published, such a file would count as present and never be made anew, so it must not
  // reach the disk.
  if (wrapped.bytes.empty()) throw Error("wrap .qkey: the wrapped key is empty");
  try {
    published = platform::publish_new_file(file, encode_key_file(wrapped));
  } catch (const Error&) {
    throw Error("write .qkey");
  }
  return key;
}

}  // namespace

Uuid Uuid::random() {
  Uuid uuid;
  aes_gcm::random_bytes(uuid.bytes.data(), uuid.bytes.size());
  // The high half of byte 6 becomes the version, 4: 0xab turns into 0x4b. The top two bits of byte
  // 8 become the variant, binary 10: 0xff turns into 0xbf.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);
  return uuid;
}

// Checks the shape only, not the version or variant bits. Capitals are accepted but text() writes
// lower case, so a parsed name need not come back letter for letter.
std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid uuid;
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    // With the length fixed at 36, four hyphens leave 32 digits for 16 bytes. Each group has an
    // even number of digits, so i + 1 stays inside the text and `out` inside the array.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    uuid.bytes[out++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return uuid;
}

std::string Uuid::text() const {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Before bytes 4, 6, 8 and 10 means character positions 8, 13, 18 and 23, the ones parse()
    // insists on.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::optional<Uuid> parse_blob_name(std::string_view name) {
  if (!name.ends_with(kBlobSuffix)) return std::nullopt;
  return Uuid::parse(name.substr(0, name.size() - kBlobSuffix.size()));
}

// The parts before the path have fixed lengths (4 + 1 + 16 + 8 = 29 bytes), so different inputs
// cannot run together into the same bytes. Changing the layout would make existing version-1 blobs
// fail their tag check.
std::string blob_aad(const Uuid& uuid, std::uint64_t size, std::string_view path) {
  std::string aad(kBlobMagic);
  aad += '\x01';
  aad.append(reinterpret_cast<const char*>(uuid.bytes.data()), uuid.bytes.size());
  // Lowest byte first on any machine: size 300 (0x012c) gives 2c 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) aad += static_cast<char>((size >> (8 * i)) & 0xff);
  aad.append(path);
  return aad;
}

namespace {

// What holds the key that unwrapped (or failed to unwrap) the quarantine key, as the user can
// look for it.
std::string kek_name(key_wrap::KekSource source) {
  switch (source) {
    case key_wrap::KekSource::SecretService: return "the Secret Service";
    case key_wrap::KekSource::KeyFile: return std::string(key_wrap::kKekFileName);
  }
  // The value is cast straight from a byte of the key file, so it may match no case above.
  return fmt::format("an unknown key source ({})", static_cast<unsigned>(source));
}

}  // namespace

aes_gcm::SecretKey decode_key_file(std::string_view bytes, key_wrap::KeyWrapper& wrapper) {
  const auto wrong_length = [](std::size_t n) {
    return Error(fmt::format("decode .qkey: .qkey has wrong length ({} bytes); expected 32", n));
  };
  // Beyond this check bytes[4], the source byte, is sure to exist; a bare four-byte magic is
  // refused here.
  if (bytes.size() <= kKeyMagic.size()) throw wrong_length(bytes.size());
  // Tested before the raw length, so a wrapped file that happens to be 32 bytes long is unwrapped
  // rather than used as the key itself.
  if (bytes.starts_with(kKeyMagic)) {
    const auto source = static_cast<key_wrap::KekSource>(static_cast<std::uint8_t>(bytes[4]));
    std::string plain;
    try {
      plain = wrapper.unwrap(source, bytes.substr(kKeyMagic.size() + 1));
    } catch (const Error& e) {
      throw Error(fmt::format("decode .qkey: unwrapping the key with {} failed: {}",
                              kek_name(source), e.what()));
    }
    WipeOnExit wipe{plain};
    if (plain.empty()) {
      throw Error(fmt::format("decode .qkey: the key unwrapped with {} is empty", kek_name(source)));
    }
    if (plain.size() != aes_gcm::kKeySize) {
      throw Error(fmt::format("decode .qkey: the key unwrapped with {} has wrong length ({})",
                              kek_name(source), plain.size()));
    }
    return aes_gcm::SecretKey(plain);
  }
  if (bytes.size() == aes_gcm::kKeySize) return aes_gcm::SecretKey(bytes);
  throw wrong_length(bytes.size());
}

std::string encode_key_file(const key_wrap::WrappedKey& wrapped) {
  std::string out(kKeyMagic);
  out += static_cast<char>(wrapped.source);
  return out + wrapped.bytes;
}

aes_gcm::SecretKey load_or_create_key(const std::filesystem::path& base,
                                      key_wrap::KeyWrapper& wrapper) {
  const auto file = base / kKeyFileName;
  const auto load = [&] {
    std::string bytes = read_whole_key_file(file);
    WipeOnExit wipe{bytes};
    return decode_key_file(bytes, wrapper);
  };
  // Only a key file that is not there at all is made anew; one that cannot be read or decoded
  // is an error, because replacing it would lose every blob sealed under it.
  bool missing = false;
  // A failed look-up must not count as missing, or a new key could be attempted for a folder that
  // already has one.
  try {
    missing = !platform::identity_of(file).has_value();
  } catch (const Error&) {
    throw Error("read .qkey");
  }
  if (!missing) return load();
  std::lock_guard lock(key_creation_mutex());
  // Looked up again under the lock: another thread may have published the key while this one
  // waited.
  if (platform::identity_of(file).has_value()) return load();
  bool published = false;
  aes_gcm::SecretKey key = create_key(file, wrapper, published);
  if (published) return key;
  return load();  // another process published its key first: that one is the folder's key
}

void open_blob(const aes_gcm::SecretKey& key, std::uint64_t blob_size, const ReadBytes& read,
               std::string_view aad, const TakeBytes& take) {
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(blob_size, kPiece)), '\0');
  // `read` may return less than asked for, so this loops until the span is full; 0 before then
  // means the source ended early.
  const auto read_exactly = [&](char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const std::size_t n = read(out + got, size - got);
      if (n == 0) throw Error("read blob");
      got += n;
    }
  };
  char head[kBlobHeaderSize];
  // Older blobs have no minimum header, so a 14-byte one is read whole here and refused further
  // down by its length.
  const std::size_t head_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(blob_size, kBlobHeaderSize));
  read_exactly(head, head_size);
  const std::string_view header(head, head_size);

  std::string_view nonce;
  std::string_view used_aad;
  std::uint64_t body;  // ciphertext and tag
  std::string prefix;  // bytes of the body already read with the header
  std::string failure;
  if (blob_size >= kBlobHeaderSize && header.starts_with(kBlobMagic)) {
    const auto version = static_cast<unsigned char>(head[4]);
    if (version != 1) throw Error(fmt::format("unsupported blob version {}", version));
    nonce = header.substr(5, aes_gcm::kNonceSize);
    used_aad = aad;
    body = blob_size - kBlobHeaderSize;
    failure = "AES-GCM decrypt failed: ";
  } else if (blob_size < aes_gcm::kNonceSize) {
    throw Error(fmt::format("encrypted blob too small ({} bytes)", blob_size));
  } else {
    nonce = header.substr(0, aes_gcm::kNonceSize);
    // The 17 bytes read as a header hold a 12-byte nonce and, in this layout, the first 5 bytes of
    // the body, which must be fed before the rest.
    prefix = std::string(header.substr(aes_gcm::kNonceSize));
    body = blob_size - aes_gcm::kNonceSize;
    failure = "AES-GCM decrypt failed (legacy fmt): ";
  }
  // Keeps the unsigned subtraction below from wrapping: an older blob of 20 bytes has a body of 8,
  // less than the 16-byte tag.
  if (body < aes_gcm::kTagSize) throw Error(failure + "authentication failed");
  std::uint64_t remaining = body - aes_gcm::kTagSize;  // ciphertext bytes still to decrypt
  std::string tag;
  std::string plain;
  try {
    aes_gcm::Cipher cipher(aes_gcm::Direction::Decrypt, key, nonce, used_aad);
    const auto feed = [&](std::string_view piece) {
      // Splits a piece where the ciphertext ends, since the tag may straddle two reads. With
      // 262,140 ciphertext bytes the first 262,144-byte piece gives 4 bytes to the tag, and the
      // next piece brings the other 12.
      const std::size_t cipher_part =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), remaining));
      if (cipher_part > 0) {
        plain.clear();
        cipher.update(piece.substr(0, cipher_part), plain);
        // `plain` is reused for the next piece, so the taker must copy what it wants to keep. An
        // empty file never gets here, and `take` is then not called.
        take(plain);
        remaining -= cipher_part;
      }
      tag.append(piece.substr(cipher_part));
    };
    feed(prefix);
    std::uint64_t left = body - prefix.size();
    while (left > 0) {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
      read_exactly(buffer.data(), size);
      feed(std::string_view(buffer.data(), size));
      left -= size;
    }
    cipher.finish_decrypt(tag);
  } catch (const Error& e) {
    aes_gcm::wipe(plain);
    // QuarantineStore::decrypt_blob compares this exact text to tell a short source from a failed
    // decryption, so it passes without the prefix.
    if (std::string_view(e.what()) == "read blob") throw;
    throw Error(failure + e.what());
  }
  aes_gcm::wipe(plain);
}

// Returns only after the tag has been checked, so unlike a `take` callback the caller never holds
// unverified bytes.
std::string open_blob_bytes(const aes_gcm::SecretKey& key, std::string_view blob,
                            std::string_view aad) {
  std::size_t offset = 0;
  std::string out;
  open_blob(
      key, blob.size(),
      [&](char* buffer, std::size_t size) {
        const std::size_t n = std::min(size, blob.size() - offset);
        std::copy_n(blob.data() + offset, n, buffer);
        offset += n;
        return n;
      },
      aad, [&](std::string_view piece) { out.append(piece); });
  return out;
}

namespace {

// Every blob gets a fresh random nonce because they share one key, and AES-GCM loses its
// protection when a nonce repeats under the same key.
std::string blob_header() {
  std::string header(kBlobMagic);
  header += '\x01';
  std::string nonce(aes_gcm::kNonceSize, '\0');
  aes_gcm::random_bytes(nonce.data(), nonce.size());
  return header + nonce;
}

}  // namespace

// header_ must stay declared before cipher_: members are initialised in declaration order, and the
// cipher takes its nonce from header_ after the 5 bytes of magic and version. Each sealer
// therefore serves one blob.
BlobSealer::BlobSealer(const aes_gcm::SecretKey& key, std::string_view aad)
    : header_(blob_header()),
      cipher_(aes_gcm::Direction::Encrypt, key, std::string_view(header_).substr(5), aad) {}

}  // namespace korvanel::quarantine
