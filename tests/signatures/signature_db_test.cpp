#include "signatures/signature_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "signatures/sig_bytes.h"
#include "support/test_support.h"
#include "util/error.h"

namespace korvanel::signatures {
namespace {

using testing::append_record;
using testing::Bytes;
using testing::digest_of;
using testing::hex_of;
using testing::sig_header;

std::string load_error(Bytes bytes) {
  try {
    SignatureDb::from_bytes(std::move(bytes));
  } catch (const Error& e) {
    return e.what();
  }
  return "(loaded)";
}

struct BadFile {
  const char* name;
  Bytes bytes;
  const char* error;
};

Bytes with_tail(Bytes head, std::size_t extra, std::uint8_t fill = 0x41) {
  head.insert(head.end(), extra, fill);
  return head;
}

TEST(SignatureFormat, RejectsDamagedFilesWithTheFirstProblemFound) {
  Bytes fifteen_bytes = sig_header(0);
  fifteen_bytes.pop_back();
  Bytes bad_magic = sig_header(0);
  bad_magic[7] = 'X';
  Bytes second_record_overruns = sig_header(2);
  append_record(second_record_overruns, digest_of(1), 2, "twenty-byte-name-xyz");  // 54 bytes
  second_record_overruns.insert(second_record_overruns.end(), 14, 0);              // body 68
  Bytes second_header_ends_file = sig_header(2);
  append_record(second_header_ends_file, digest_of(1), 2, "n");          // 35 bytes
  second_header_ends_file.insert(second_header_ends_file.end(), 33, 7);  // body 68, max 2

  const BadFile cases[] = {
      {"empty", {}, "file too small for header"},
      {"fifteen bytes", fifteen_bytes, "file too small for header"},
      {"magic", bad_magic, "bad magic"},
      {"version", sig_header(0, 2), "unsupported version 2"},
      {"version zero", sig_header(0, 0), "unsupported version 0"},
      {"count above bound", with_tail(sig_header(3), 101),
       "count 3 exceeds plausible max 2 for 101-byte body"},
      {"bound before record check", with_tail(sig_header(1), 33),
       "count 1 exceeds plausible max 0 for 33-byte body"},
      {"huge count", with_tail(sig_header(0xFFFFFFFF), 68),
       "count 4294967295 exceeds plausible max 2 for 68-byte body"},
      {"unterminated name", with_tail(sig_header(1), 34), "name not null-terminated"},
      {"second record overruns", second_record_overruns, "record header overruns file"},
      {"header ends at end of file", second_header_ends_file, "name not null-terminated"},
  };
  for (const BadFile& c : cases) {
    EXPECT_EQ(load_error(c.bytes), c.error) << c.name;
  }
}

TEST(SignatureFormat, EmptyDatabaseIsValidAndCountsTheOverlay) {
  const SignatureDb db = SignatureDb::from_bytes(sig_header(0));
  EXPECT_TRUE(db.has_file());
  EXPECT_EQ(db.entry_count(), 1u);
  EXPECT_EQ(SignatureDb().entry_count(), 1u);
  EXPECT_FALSE(SignatureDb().has_file());
}

TEST(SignatureLookup, OverlayAloneDetectsEicar) {
  const SignatureDb db;
  const auto entry = lookup(db, kEicarSha256);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (SignatureEntry{"EICAR-Test-File", "Test", std::string("EICAR")}));
  EXPECT_FALSE(lookup(db, std::string(64, '0')));
}

TEST(SignatureLookup, AnswersRecordsWithTheirSeverityAndFamily) {
  Bytes bytes = sig_header(8);
  const std::pair<std::uint8_t, const char*> severities[] = {
      {0, "Test"},       {1, "Suspicious"}, {2, "High"},        {3, "Critical"},
      {4, "Suspicious"}, {7, "Suspicious"}, {255, "Suspicious"}};
  for (std::uint8_t i = 0; i < 7; ++i) {
    append_record(bytes, digest_of(static_cast<std::uint8_t>(0x80 - i)), severities[i].first,
                  "Win32.Family");
  }
  append_record(bytes, digest_of(0x01), 3, "");  // empty name
  bytes.insert(bytes.end(), {0xde, 0xad});       // trailing bytes are ignored
  const SignatureDb db = SignatureDb::from_bytes(bytes);
  EXPECT_EQ(db.entry_count(), 9u);

  for (std::uint8_t i = 0; i < 7; ++i) {
    const auto entry = db.lookup(digest_of(static_cast<std::uint8_t>(0x80 - i)));
    ASSERT_TRUE(entry) << int(i);
    EXPECT_EQ(*entry,
              (SignatureEntry{"Win32.Family", severities[i].second, std::string("Win32.Family")}))
        << int(severities[i].first);
  }
  EXPECT_EQ(db.lookup(digest_of(0x01)),
            (SignatureEntry{"Malware (unknown family)", "Critical", std::nullopt}));
  EXPECT_FALSE(db.lookup(digest_of(0x02)));
}

TEST(SignatureLookup, ReplacesInvalidUtf8InNames) {
  Bytes bytes = sig_header(1);
  append_record(bytes, digest_of(9), 2, "Bad\xff\xfe-\xe2\x82name");
  const auto entry = SignatureDb::from_bytes(bytes).lookup(digest_of(9));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "Bad\xEF\xBF\xBD\xEF\xBF\xBD-\xEF\xBF\xBDname");
  EXPECT_EQ(entry->family, entry->name);
}

TEST(SignatureLookup, DigestTextMustBeExactlySixtyFourHexDigits) {
  Bytes bytes = sig_header(1);
  const Digest digest = digest_of(0xAB, 0xCD);
  append_record(bytes, digest, 1, "Mixed");
  const SignatureDb db = SignatureDb::from_bytes(bytes);
  std::string hex = hex_of(digest);
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(lookup(db, hex));
  EXPECT_TRUE(lookup(db, upper));
  const std::string rejected[] = {hex.substr(1),           hex + "0",
                                  hex.substr(0, 63) + "g", "",
                                  " " + hex.substr(1),     hex.substr(0, 62) + "+1"};
  for (const std::string& text : rejected) EXPECT_FALSE(lookup(db, text)) << text;
  EXPECT_EQ(parse_sha256_hex(upper), digest);
}

TEST(SignatureLookup, FileRecordWinsOverTheOverlayButBothCount) {
  Bytes bytes = sig_header(1);
  append_record(bytes, *parse_sha256_hex(kEicarSha256), 2, "Renamed-Eicar");
  const SignatureDb db = SignatureDb::from_bytes(bytes);
  EXPECT_EQ(db.entry_count(), 2u);
  EXPECT_EQ(lookup(db, kEicarSha256),
            (SignatureEntry{"Renamed-Eicar", "High", std::string("Renamed-Eicar")}));
}

TEST(SignatureLookup, FindsEveryRecordOfAnUnsortedFile) {
  std::mt19937 random(1234);
  std::vector<Digest> digests(500);
  for (Digest& d : digests) {
    for (auto& b : d) b = static_cast<std::uint8_t>(random());
  }
  Bytes bytes = sig_header(static_cast<std::uint32_t>(digests.size()));
  for (std::size_t i = 0; i < digests.size(); ++i) {
    append_record(bytes, digests[i], 3, "Family-" + std::to_string(i));
  }
  const SignatureDb db = SignatureDb::from_bytes(bytes);
  for (std::size_t i = 0; i < digests.size(); ++i) {
    const auto entry = db.lookup(hex_of(digests[i]));
    ASSERT_TRUE(entry) << i;
    EXPECT_EQ(entry->name, "Family-" + std::to_string(i));
  }
  Digest absent = digests[0];
  absent[31] ^= 1;
  EXPECT_FALSE(db.lookup(absent));
}

TEST(SignatureLookup, TellsApartDigestsThatShareTheirFirstBytes) {
  // Records whose digests agree in all but one byte, listed from the highest down, and one each
  // side of them that differs early.
  std::vector<Digest> digests;
  for (int last = 40; last >= 0; last -= 4) {
    Digest d = digest_of(0x7a, 0x55);
    d[31] = static_cast<std::uint8_t>(last);
    digests.push_back(d);
  }
  digests.push_back(digest_of(0x7a, 0x54));
  digests.push_back(digest_of(0x7a, 0x56));
  Bytes bytes = sig_header(static_cast<std::uint32_t>(digests.size()));
  for (std::size_t i = 0; i < digests.size(); ++i) {
    append_record(bytes, digests[i], 2, "Near-" + std::to_string(i));
  }
  const SignatureDb db = SignatureDb::from_bytes(bytes);
  for (std::size_t i = 0; i < digests.size(); ++i) {
    const auto entry = db.lookup(digests[i]);
    ASSERT_TRUE(entry) << i;
    EXPECT_EQ(entry->name, "Near-" + std::to_string(i));
  }
  Digest between = digest_of(0x7a, 0x55);
  between[31] = 2;
  EXPECT_FALSE(db.lookup(between));
}

TEST(SignatureFile, SurvivesTheFileBeingTruncatedOrRewrittenWhileLoaded) {
  testing::TempDir dir;
  const Digest digest = digest_of(0x42);
  Bytes bytes = sig_header(1);
  append_record(bytes, digest, 3, "Held-In-Memory");
  testing::write_text(dir / "signatures.bin", testing::as_string(bytes));
  const SignatureDb db = SignatureDb::open(dir / "signatures.bin");

  // Shrinking the file under a mapping makes every read of the lost pages fault.
  std::filesystem::resize_file(dir / "signatures.bin", 0);
  ASSERT_TRUE(db.lookup(digest));
  EXPECT_EQ(db.lookup(digest)->name, "Held-In-Memory");

  testing::write_text(dir / "signatures.bin", std::string(bytes.size(), 'x'));
  EXPECT_EQ(db.lookup(digest)->name, "Held-In-Memory");
}

}  // namespace
}  // namespace korvanel::signatures
