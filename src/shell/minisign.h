// Minisign signatures (Ed25519), as the updater's packages carry them.
//
// A public key file is an untrusted comment line and a base64 line of "Ed", an 8-byte key id and
// the 32-byte Ed25519 key. A signature file is an untrusted comment line, a base64 line of "Ed"
// (signature over the data) or "ED" (signature over the data's BLAKE2b-512 digest), the key id and
// the 64-byte signature, a "trusted comment: " line, and a base64 line of the global signature over
// the signature bytes followed by the trusted comment. Both files also travel base64-encoded as a
// whole (the configuration's key, the update record's signature); every function here accepts
// either form. Parsers are bounded and throw Error on anything malformed. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvanel::shell::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard base64 with padding; none on any other character or a wrong length.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// Throws Error("invalid public key").
PublicKey parse_public_key(std::string_view text);

// Throws Error("invalid signature").
Signature parse_signature(std::string_view text);

// Checks that `signature` was made over `data` by `key`, and that its trusted comment is
// genuine. Throws Error: "the signature was made with another key", "signature verification
// failed" or "the trusted comment's signature does not verify".
void verify(const PublicKey& key, const Signature& signature, std::string_view data);

// parse_public_key, parse_signature and verify in one.
void verify(std::string_view public_key_text, std::string_view signature_text,
            std::string_view data);

}  // namespace korvanel::shell::minisign
