/*
 * Checks signature verification against keys and signature files that a test signer produces on
 * the spot. Valid input must pass in every combination of form and encoding. Tampered or malformed
 * input must fail with one exact message, so the tests also pin down which check refuses it. The
 * strict Base64 codec that the wrapped files depend on is tested last.
 */
#include "shell/minisign.h"

#include <gtest/gtest.h>

#include <functional>

#include "shell_test_support.h"
#include "util/error.h"

namespace korvanel::shell::minisign {
namespace {

using testing::Signer;

// Turns the outcome of a call into text that can be compared. A call that wrongly succeeds gives
// "no error" and so fails the comparison, while an exception of another type passes through and
// fails the test.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

// The literal is split because a \x escape takes in every hex digit that follows: joined, the E of
// ELF would become part of the number.
const std::string kPackage =
    "\x7f"
    "ELF the new program";

TEST(Minisign, VerifiesBothSignatureFormsInBothEncodings) {
  const Signer signer;
  for (const bool prehashed : {false, true}) {
    const std::string sig = signer.signature_file(kPackage, prehashed);
    EXPECT_NO_THROW(verify(signer.public_key_file(), sig, kPackage)) << prehashed;
    // Key and signature are accepted as plain file text or with the entire file wrapped once more
    // in Base64.
    EXPECT_NO_THROW(verify(base64_encode(signer.public_key_file()), base64_encode(sig), kPackage))
        << prehashed;
    EXPECT_EQ(parse_signature(sig).prehashed, prehashed);
  }
}

TEST(Minisign, RefusesTamperedDataCommentsAndOtherKeys) {
  const Signer signer;
  const Signer other;
  const std::string key = signer.public_key_file();
  for (const bool prehashed : {false, true}) {
    const std::string sig = signer.signature_file(kPackage, prehashed);
    EXPECT_EQ(error_text([&] { verify(key, sig, kPackage + "!"); }),
              "signature verification failed");
    // Only the timestamp changes, 20 characters for 20, so the package's own signature still holds
    // and the refusal must come from the separate signature over the comment.
    std::string forged_comment = sig;
    forged_comment.replace(forged_comment.find("timestamp:1700000000"), 20, "timestamp:1800000000");
    EXPECT_EQ(error_text([&] { verify(key, forged_comment, kPackage); }),
              "the trusted comment's signature does not verify");
    // The key ids are compared before the signature is judged, which gives this clearer message
    // instead of a plain verification failure.
    EXPECT_EQ(error_text([&] { verify(key, other.signature_file(kPackage, prehashed), kPackage); }),
              "the signature was made with another key");
  }
  // Same key id, different key: the id alone proves nothing.
  auto sig = parse_signature(other.signature_file(kPackage, true));
  const PublicKey pk = parse_public_key(key);
  sig.key_id = pk.key_id;
  EXPECT_EQ(error_text([&] { verify(pk, sig, kPackage); }), "signature verification failed");
}

TEST(Minisign, MalformedFilesAreRefused) {
  const Signer signer;
  const std::string sig = signer.signature_file(kPackage, true);
  const std::string no_trusted = sig.substr(0, sig.find("trusted comment:"));
  std::string bad_algorithm = sig;
  // Start of the second line, which holds the encoded signature. Its leading characters encode the
  // algorithm mark, so overwriting four of them leaves the length valid but the algorithm unknown.
  const auto line = bad_algorithm.find('\n') + 1;
  bad_algorithm.replace(line, 4, "AAAA");
  for (const std::string& text :
       {std::string(), std::string("untrusted comment: x\n"), no_trusted, bad_algorithm,
        std::string("not base64 at all!"), sig.substr(0, sig.size() - 10)}) {
    EXPECT_EQ(error_text([&] { parse_signature(text); }), "invalid signature") << text;
  }
  // The second text decodes properly but to only three bytes, too few for a key. The third is
  // correctly wrapped but lacks the key line.
  for (const std::string& text : {std::string(), std::string("untrusted comment: x\nAAAA\n"),
                                  base64_encode("untrusted comment: only one line\n")}) {
    EXPECT_EQ(error_text([&] { parse_public_key(text); }), "invalid public key") << text;
  }
}

TEST(Minisign, Base64IsStrict) {
  EXPECT_EQ(base64_encode("abc"), "YWJj");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  EXPECT_EQ(base64_decode("YWJj"), "abc");
  EXPECT_EQ(base64_decode("YWI="), "ab");
  EXPECT_EQ(base64_decode("YQ=="), "a");
  EXPECT_EQ(base64_decode(""), "");
  // Refused are missing or excess padding, data after padding, spaces, a trailing newline and two
  // encoded texts joined together. Lenient decoders often let some of these through.
  for (const std::string_view bad :
       {"YQ", "Y===", "YQ=a", "YW=j", "YW J", "YWJj\n", "====", "YQ==YQ=="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace korvanel::shell::minisign
