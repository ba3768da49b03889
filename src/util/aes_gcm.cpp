/*
 * Encrypts and decrypts with AES-256-GCM through OpenSSL's EVP interface. A Cipher takes key,
 * nonce and associated data when built, then message pieces through update, and is closed by one
 * finish call that yields or checks the tag. When decrypting, update hands out plaintext before
 * the tag has been checked, so a caller must discard it if finish_decrypt throws, as open does.
 */
#include "util/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "util/error.h"

namespace korvanel::aes_gcm {

struct Cipher::Context {
  // Null when the allocation fails; Cipher's constructor checks for it, and the free call accepts
  // null.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Direction direction;
  ~Context() { EVP_CIPHER_CTX_free(ctx); }
};

namespace {

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

SecretKey::SecretKey(std::string_view bytes) {
  if (bytes.size() != kKeySize) throw Error("key has wrong length");
  for (std::size_t i = 0; i < kKeySize; ++i) bytes_[i] = static_cast<unsigned char>(bytes[i]);
}

SecretKey::~SecretKey() { wipe(bytes_.data(), bytes_.size()); }

SecretKey SecretKey::random() {
  SecretKey key;
  random_bytes(key.bytes_.data(), key.bytes_.size());
  return key;
}

void random_bytes(void* out, std::size_t size) {
  // RAND_bytes takes an int, so a larger size is refused before the cast could cut it short.
  if (size > INT_MAX || RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(size)) != 1) {
    throw Error("random generator failed");
  }
}

void wipe(void* data, std::size_t size) noexcept {
  // A plain memset on memory that is not read again may be optimised away; OPENSSL_cleanse is not.
  if (size > 0) OPENSSL_cleanse(data, size);
}

void wipe(std::string& text) noexcept {
  // Wiping comes before clear, which sets the size to 0 and would leave nothing to overwrite.
  wipe(text.data(), text.size());
  text.clear();
}

Cipher::Cipher(Direction direction, const SecretKey& key, std::string_view nonce,
               std::string_view aad)
    : context_(std::make_unique<Context>()) {
  context_->direction = direction;
  EVP_CIPHER_CTX* ctx = context_->ctx;
  const bool encrypt = direction == Direction::Encrypt;
  // The cipher is chosen first without key or nonce, because the nonce length has to be set before
  // the nonce itself is given.
  if (ctx == nullptr || nonce.size() != kNonceSize ||
      EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) !=
          1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), bytes_of(nonce), encrypt ? 1 : 0) != 1) {
    throw Error("cipher setup failed");
  }
  // Associated data goes in pieces the cipher's int length can carry.
  while (!aad.empty()) {
    const std::size_t piece = std::min<std::size_t>(aad.size(), 1u << 30);
    int ignored = 0;
    // A null output pointer marks the input as associated data: covered by the tag, not encrypted.
    if (EVP_CipherUpdate(ctx, nullptr, &ignored, bytes_of(aad), static_cast<int>(piece)) != 1) {
      throw Error("associated data refused");
    }
    aad.remove_prefix(piece);
  }
}

Cipher::~Cipher() = default;

void Cipher::update(std::string_view in, std::string& out) {
  if (processed_ + in.size() > kMaxMessage) throw Error("message too long");
  while (!in.empty()) {
    const std::size_t piece = std::min<std::size_t>(in.size(), 1u << 30);
    const std::size_t start = out.size();
    // Growing may move the buffer, so `in` must not view `out`.
    out.resize(start + piece);
    int written = 0;
    if (EVP_CipherUpdate(context_->ctx, reinterpret_cast<unsigned char*>(out.data() + start),
                         &written, bytes_of(in), static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece) {
      out.resize(start);
      throw Error("message too long");
    }
    processed_ += piece;
    in.remove_prefix(piece);
  }
}

std::string Cipher::finish_encrypt() {
  unsigned char ignored[16];
  int written = 0;
  std::string tag(kTagSize, '\0');
  // The tag can be fetched only after the final step has run.
  if (EVP_CipherFinal_ex(context_->ctx, ignored, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(context_->ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1) {
    throw Error("encryption failed");
  }
  return tag;
}

void Cipher::finish_decrypt(std::string_view tag) {
  if (tag.size() != kTagSize) throw Error("authentication failed");
  std::string copy(tag);
  unsigned char ignored[16];
  int written = 0;
  // The expected tag must be in place before the final step, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(context_->ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          copy.data()) != 1 ||
      EVP_CipherFinal_ex(context_->ctx, ignored, &written) != 1) {
    throw Error("authentication failed");
  }
}

std::string seal(const SecretKey& key, std::string_view plain, std::string_view aad) {
  std::string nonce(kNonceSize, '\0');
  // GCM loses its protection when a nonce repeats under one key, so each call draws a new one.
  random_bytes(nonce.data(), nonce.size());
  Cipher cipher(Direction::Encrypt, key, nonce, aad);
  std::string out = nonce;
  cipher.update(plain, out);
  return out + cipher.finish_encrypt();
}

std::string open(const SecretKey& key, std::string_view sealed, std::string_view aad) {
  // An empty message seals to 12 + 16 = 28 bytes; anything shorter would make the length below
  // wrap around.
  if (sealed.size() < kNonceSize + kTagSize) throw Error("authentication failed");
  Cipher cipher(Direction::Decrypt, key, sealed.substr(0, kNonceSize), aad);
  std::string plain;
  try {
    cipher.update(sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize), plain);
    cipher.finish_decrypt(sealed.substr(sealed.size() - kTagSize));
  } catch (...) {
    wipe(plain);
    throw;
  }
  return plain;
}

}  // namespace korvanel::aes_gcm
