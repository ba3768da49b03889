// What the quarantine keeps on disk: the key file ".qkey", the blob files and the associated data
// that binds a blob to its database row, with the readers and writers of each.
//
// Key file: "KVDP", one byte naming the key-encryption key that wrapped the key, and the wrapped
// bytes; or, from older versions, exactly 32 raw key bytes (read, never written or rewritten).
// Blob: "KVQ1", 0x01, a 12-byte nonce, the ciphertext and a 16-byte tag (AES-256-GCM over the
// associated data of blob_aad); older blobs are the nonce, ciphertext and tag under empty
// associated data. Blobs are sealed and opened in pieces, so memory stays bounded for any size.
//
// Threading: the functions are safe from any thread; the key file is created at most once per
// folder, also when threads or processes race to create it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/key_wrap.h"
#include "util/aes_gcm.h"

namespace korvanel::quarantine {

inline constexpr std::string_view kKeyFileName = ".qkey";
inline constexpr std::string_view kBlobFolderName = "quarantine_store";
inline constexpr std::string_view kBlobSuffix = ".qbin";
inline constexpr std::string_view kBlobMagic = "KVQ1";
inline constexpr std::string_view kKeyMagic = "KVDP";
inline constexpr std::size_t kBlobHeaderSize = 17;  // magic, version, nonce
inline constexpr std::size_t kBlobOverhead = kBlobHeaderSize + aes_gcm::kTagSize;

// A version-4 UUID.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid random();
  // The 36-character hyphenated form (either letter case); nothing for anything else.
  static std::optional<Uuid> parse(std::string_view text);
  std::string text() const;  // lower case, hyphenated
};

// The blob file name {uuid}.qbin; nothing unless `name` is exactly that, so a name taken from
// the database can never reach outside the blob folder.
std::optional<Uuid> parse_blob_name(std::string_view name);

// "KVQ1", 0x01, the UUID's 16 bytes, the size (8 bytes little-endian) and the path text's bytes.
std::string blob_aad(const Uuid& uuid, std::uint64_t size, std::string_view path);

// Decodes a key file's bytes, unwrapping through `wrapper`. Throws "decode .qkey: ..." texts.
aes_gcm::SecretKey decode_key_file(std::string_view bytes, key_wrap::KeyWrapper& wrapper);

// The current layout for a freshly wrapped key.
std::string encode_key_file(const key_wrap::WrappedKey& wrapped);

// The key of the folder `base`, created (and its file published) only when no key file exists.
aes_gcm::SecretKey load_or_create_key(const std::filesystem::path& base,
                                      key_wrap::KeyWrapper& wrapper);

// Reads `size` bytes into `buffer`, fewer only at the end; 0 at the end.
using ReadBytes = std::function<std::size_t(char* buffer, std::size_t size)>;
// Takes each piece of decrypted bytes, in order.
using TakeBytes = std::function<void(std::string_view piece)>;

// Decrypts a blob of `blob_size` bytes read through `read`, handing the plain bytes to `take` as
// they come. Nothing handed over may be trusted until this returns: the tag is checked last.
// Throws the format's texts ("unsupported blob version 2", "encrypted blob too small (11
// bytes)", "AES-GCM decrypt failed: ..."), or "read blob" when the source ends early.
void open_blob(const aes_gcm::SecretKey& key, std::uint64_t blob_size, const ReadBytes& read,
               std::string_view aad, const TakeBytes& take);

// open_blob over bytes in memory.
std::string open_blob_bytes(const aes_gcm::SecretKey& key, std::string_view blob,
                            std::string_view aad);

// Seals a version-1 blob piece by piece: header() first, then update() for the file's bytes in
// order, then finish() for the tag.
class BlobSealer {
 public:
  BlobSealer(const aes_gcm::SecretKey& key, std::string_view aad);
  const std::string& header() const { return header_; }
  void update(std::string_view plain, std::string& out) { cipher_.update(plain, out); }
  std::string finish() { return cipher_.finish_encrypt(); }

 private:
  std::string header_;
  aes_gcm::Cipher cipher_;
};

}  // namespace korvanel::quarantine
