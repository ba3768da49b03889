/*
 * Supplies the shell tests with packed assets, signed files and readers for the scripts the shell
 * runs in a page. Asset tables hold brotli-compressed content, and a signer makes a fresh Ed25519
 * key and writes minisign-style key and signature files that belong together. The two script
 * readers are strict: they take a script apart piece by piece and accept it just when its head,
 * fields and tail match in full.
 */
#include "shell_test_support.h"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "shell/minisign.h"
#include "util/json.h"

namespace korvanel::shell::testing {
namespace {

// The first JSON string literal that starts at `at`, decoded; advances `at` past it.
std::string take_json_string(std::string_view script, std::size_t& at) {
  if (at >= script.size() || script[at] != '"') throw std::runtime_error("no string literal");
  // A backslash skips two characters, so an escaped quote does not end the literal: in "a\"b" the
  // scan passes the inner quote and stops at the last one. Without a closing quote the text is cut
  // at the script's end and left for the parser to reject.
  std::size_t end = at + 1;
  while (end < script.size() && script[end] != '"') end += script[end] == '\\' ? 2 : 1;
  const std::string literal(script.substr(at, end + 1 - at));
  at = end + 1;
  return Json::parse(literal).get<std::string>();
}

}  // namespace

std::string brotli(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  // Passed in as the buffer's capacity and set by the encoder to the bytes written, to which the
  // buffer is then cut.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli failed");
  }
  out.resize(size);
  return out;
}

AssetTable::AssetTable(std::initializer_list<std::pair<std::string, std::string>> files) {
  paths_.reserve(files.size());
  packed_.reserve(files.size());
  for (const auto& [path, content] : files) {
    paths_.push_back(path);
    packed_.push_back(brotli(content));
  }
  // A second pass, because each asset points into the bytes of a packed string. Those strings must
  // be in their final place first: growing packed_ afterwards could move them and leave the
  // pointers dangling.
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    assets_.push_back(Asset{paths_[i], reinterpret_cast<const unsigned char*>(packed_[i].data()),
                            packed_[i].size()});
  }
}

namespace {

std::string bytes_of(const unsigned char* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

EVP_PKEY* pkey(void* key) { return static_cast<EVP_PKEY*>(key); }

}  // namespace

Signer::Signer() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  key_ = key;
  // The random id goes into both the key file and the signature files, which ties them to this
  // signer.
  RAND_bytes(key_id_, sizeof key_id_);
}

Signer::~Signer() { EVP_PKEY_free(pkey(key_)); }

std::string Signer::public_key_file() const {
  unsigned char pk[32];
  std::size_t length = sizeof pk;
  EVP_PKEY_get_raw_public_key(pkey(key_), pk, &length);
  // Two letters, eight bytes of key id and the 32-byte key make 42 bytes before base64. The hex
  // number in the comment line is fixed text and does not match the real id.
  const std::string raw = "Ed" + bytes_of(key_id_, 8) + bytes_of(pk, 32);
  return "untrusted comment: minisign public key 0011223344556677\n" +
         minisign::base64_encode(raw) + "\n";
}

std::string Signer::signature_file(std::string_view data, bool prehashed,
                                   std::string trusted) const {
  std::string message(data);
  // A prehashed signature covers the 64-byte BLAKE2b digest instead of the data and is marked
  // "ED"; the plain form covers the data itself and is marked "Ed".
  if (prehashed) {
    unsigned char digest[64];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_blake2b512(), nullptr);
    message = bytes_of(digest, n);
  }
  const std::string sig = sign(message);
  // The second signature covers the first one's 64 raw bytes followed by the trusted comment, so a
  // changed comment no longer verifies.
  const std::string global = sign(sig + trusted);
  return "untrusted comment: signature from minisign secret key\n" +
         minisign::base64_encode(std::string(prehashed ? "ED" : "Ed") + bytes_of(key_id_, 8) +
                                 sig) +
         "\ntrusted comment: " + trusted + "\n" + minisign::base64_encode(global) + "\n";
}

std::string Signer::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so OpenSSL requires a null digest here and the whole message in one
  // EVP_DigestSign call.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey(key_));
  unsigned char sig[64];
  std::size_t length = sizeof sig;
  EVP_DigestSign(ctx, sig, &length, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  EVP_MD_CTX_free(ctx);
  return bytes_of(sig, length);
}

// Returns nullopt when the script has another shape, but a missing string literal throws from
// take_json_string instead.
std::optional<Answer> read_answer(std::string_view script) {
  constexpr std::string_view kHead = "(function(k){if(k)k._answer(";
  if (!script.starts_with(kHead)) return std::nullopt;
  std::size_t at = kHead.size();
  Answer answer;
  answer.document = take_json_string(script, at);
  if (at >= script.size() || script[at] != ',') return std::nullopt;
  const std::size_t digits = ++at;
  while (at < script.size() && script[at] >= '0' && script[at] <= '9') ++at;
  if (at == digits || at >= script.size() || script[at] != ',') return std::nullopt;
  answer.id = std::stoull(std::string(script.substr(digits, at - digits)));
  // Here at still rests on the comma after the id, so the steps below count it too: 1 + 5 for
  // "true," and 1 + 6 for "false,".
  const std::string_view rest = script.substr(at + 1);
  if (rest.starts_with("true,")) {
    answer.ok = true;
    at += 6;
  } else if (rest.starts_with("false,")) {
    at += 7;
  } else {
    return std::nullopt;
  }
  answer.text = take_json_string(script, at);
  if (script.substr(at) != ");})(window.__KORVANEL__);") return std::nullopt;
  return answer;
}

std::optional<DeliveredEvent> read_event(std::string_view script) {
  constexpr std::string_view kHead = "(function(k){if(k)k._event(";
  if (!script.starts_with(kHead)) return std::nullopt;
  std::size_t at = kHead.size();
  DeliveredEvent event;
  event.event = take_json_string(script, at);
  if (at >= script.size() || script[at] != ',') return std::nullopt;
  ++at;
  // The payload is JSON text inside a string literal. Decoding removes the outer layer alone, so
  // tests compare text such as {"n":1}.
  event.payload_json = take_json_string(script, at);
  if (script.substr(at) != ");})(window.__KORVANEL__);") return std::nullopt;
  return event;
}

}  // namespace korvanel::shell::testing
