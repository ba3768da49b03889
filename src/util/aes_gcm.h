// AES-256-GCM with a 96-bit nonce and a 128-bit tag, fed in pieces so that a file of any size
// passes through a fixed amount of memory. Also the process's random bytes and key wiping.
//
// One cipher object per message, used by one thread. Failures throw Error with a short text of
// the cipher's own ("authentication failed", "message too long").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korvanel::aes_gcm {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// The longest message GCM accepts with a 96-bit nonce: 2^36 - 32 bytes would be exact; the
// quarantine keeps the round 2^36 of its file format and lets the cipher refuse the last bytes.
inline constexpr std::uint64_t kMaxMessage = std::uint64_t{1} << 36;

// 32 key bytes that are overwritten with zeros when they go away.
class SecretKey {
 public:
  SecretKey() { bytes_.fill(0); }
  explicit SecretKey(std::string_view bytes);  // exactly kKeySize bytes
  SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}
  SecretKey& operator=(const SecretKey& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~SecretKey();
  static SecretKey random();

  const unsigned char* data() const { return bytes_.data(); }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::array<unsigned char, kKeySize> bytes_;
};

// Fills `size` bytes at `out` from the process's generator (seeded by the operating system).
void random_bytes(void* out, std::size_t size);

// Overwrites a buffer that held secret bytes.
void wipe(void* data, std::size_t size) noexcept;
void wipe(std::string& text) noexcept;

enum class Direction { Encrypt, Decrypt };

class Cipher {
 public:
  Cipher(Direction direction, const SecretKey& key, std::string_view nonce, std::string_view aad);
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  ~Cipher();

  // Encrypts or decrypts `in`, appending exactly in.size() bytes to `out`.
  void update(std::string_view in, std::string& out);
  // Encrypt: the tag. Decrypt: checks `tag` and throws "authentication failed" when it differs.
  std::string finish_encrypt();
  void finish_decrypt(std::string_view tag);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  std::uint64_t processed_ = 0;
};

// One-shot forms for short messages: nonce, ciphertext, tag in one string.
std::string seal(const SecretKey& key, std::string_view plain, std::string_view aad);
std::string open(const SecretKey& key, std::string_view sealed, std::string_view aad);

}  // namespace korvanel::aes_gcm
