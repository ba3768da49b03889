/*
 * Reads minisign public keys and signatures from text and checks them against data with OpenSSL.
 * Text passes through file_text, which undoes the optional whole-file base64, then through
 * split_lines, and the base64 lines are cut into fixed-size fields. verify works on the parsed
 * structs: first the key ids must match, then the signature over the data must hold, then the one
 * over the trusted comment. Nothing is kept between calls, and a failed parse or check ends in a
 * thrown Error.
 */
#include "shell/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "util/error.h"

namespace korvanel::shell::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Comments are one line each; anything longer than this is not a signature file of ours.
constexpr std::size_t kMaxFileText = 64 * 1024;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

// The views point into text, so its storage must outlive them. Empty lines at the end are dropped,
// but one in the middle counts and upsets the exact line counts the parsers ask for.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(trim_line(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The file text itself, or the file text that a base64 form encodes.
std::optional<std::string> file_text(std::string_view text) {
  if (text.size() > kMaxFileText) return std::nullopt;
  if (text.starts_with(kUntrusted)) return std::string(text);
  auto decoded = base64_decode(trim_line(text));
  if (!decoded || !std::string_view(*decoded).starts_with(kUntrusted)) return std::nullopt;
  return decoded;
}

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool ed25519_verify(const PublicKey& key, const std::uint8_t* signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, KeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 hashes internally, so no digest is named here, and OpenSSL offers it only through the
  // one-shot EVP_DigestVerify. That returns 1 for a match; 0 and negative results both count as a
  // failure.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature, 64,
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::string blake2b512(std::string_view data) {
  std::string digest(64, '\0');
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                 EVP_blake2b512(), nullptr) != 1 ||
      length != 64) {
    throw Error("BLAKE2b-512 is not available");
  }
  return digest;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  // Empty text passes and gives an empty string, not nullopt; the parsers catch it by their size
  // checks.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding is accepted only in the last two places of the last group. Its zero value fills up
      // the 24 bits, and its count drops output bytes: "TWE=" gives 19, 22, 4, 0, so triple is
      // 0x4D6100 and the two bytes "Ma" come out.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[j] = base64_value(c);
      if (v[j] < 0) return std::nullopt;
    }
    const unsigned triple = (static_cast<unsigned>(v[0]) << 18) |
                            (static_cast<unsigned>(v[1]) << 12) |
                            (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((triple >> 16) & 0xff));
    if (padding < 2) out.push_back(static_cast<char>((triple >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(triple & 0xff));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    // The unsigned char cast keeps a byte above 0x7F from sign-extending over its neighbours in
    // triple. A short last group leaves zero bits: "Ma" becomes 19, 22, 4 and one "=", hence
    // "TWE=".
    unsigned triple = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
    if (n > 1) triple |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (n > 2) triple |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 2]));
    out.push_back(kAlphabet[(triple >> 18) & 63]);
    out.push_back(kAlphabet[(triple >> 12) & 63]);
    out.push_back(n > 1 ? kAlphabet[(triple >> 6) & 63] : '=');
    out.push_back(n > 2 ? kAlphabet[triple & 63] : '=');
  }
  return out;
}

PublicKey parse_public_key(std::string_view text) {
  const Error invalid("invalid public key");
  // key_line is a view; whole is declared out here so that the decoded text still exists when the
  // line is decoded below.
  std::string whole;
  std::string_view key_line;
  if (const auto file = file_text(text)) {
    whole = *file;
    const auto lines = split_lines(whole);
    if (lines.size() != 2) throw invalid;
    key_line = lines[1];
  } else {
    key_line = trim_line(text);  // the key line alone
  }
  const auto raw = base64_decode(key_line);
  // 42 bytes are 2 of algorithm mark, 8 of key id and 32 of key. Checking the exact size first
  // keeps the indexing and the copies within raw.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') throw invalid;
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Signature parse_signature(std::string_view text) {
  const Error invalid("invalid signature");
  const auto file = file_text(text);
  if (!file) throw invalid;
  const auto lines = split_lines(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    throw invalid;
  }
  const auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 74 || (*raw)[0] != 'E') throw invalid;
  Signature signature;
  if ((*raw)[1] == 'D') {
    signature.prehashed = true;
  } else if ((*raw)[1] != 'd') {
    throw invalid;
  }
  std::copy_n(raw->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, signature.signature.begin());
  // The text is not yet proven genuine here; that takes a verify call that returns.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) throw invalid;
  std::copy_n(global->begin(), 64, signature.global_signature.begin());
  return signature;
}

void verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  if (signature.key_id != key.key_id) throw Error("the signature was made with another key");
  // digest is a named local because the view passed on the next line points into it.
  const std::string digest = signature.prehashed ? blake2b512(data) : std::string();
  if (!ed25519_verify(key, signature.signature.data(), signature.prehashed ? digest : data)) {
    throw Error("signature verification failed");
  }
  // The global signature covers the 64 signature bytes and then the comment without its "trusted
  // comment: " prefix, which ties the comment to this one signature.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  global_message += signature.trusted_comment;
  if (!ed25519_verify(key, signature.global_signature.data(), global_message)) {
    throw Error("the trusted comment's signature does not verify");
  }
}

void verify(std::string_view public_key_text, std::string_view signature_text,
            std::string_view data) {
  verify(parse_public_key(public_key_text), parse_signature(signature_text), data);
}

}  // namespace korvanel::shell::minisign
