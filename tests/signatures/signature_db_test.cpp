/*
 * Checks how signature database images are parsed and how digests are looked up in them. Most
 * tests lay out an image in memory with the sig_bytes helpers, load it through from_bytes(), or
 * through a file and open(), and then compare either the exact error text or the entry found. An
 * image is a 16-byte header followed by records of a 32-byte digest, a severity byte and a
 * NUL-ended name, so the smallest record takes 34 bytes; the sizes in these tests follow from
 * that. Entry counts include the built-in overlay entry, one more than the records in the file.
 */
#include "signatures/signature_db.h"

#include <fmt/format.h>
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

// Gives the error text, or "(loaded)" when parsing succeeds, so an image that is wrongly accepted
// shows up as a mismatch in the caller's comparison.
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

// The default fill is not zero, so the tail holds no NUL that could end a name by accident.
Bytes with_tail(Bytes head, std::size_t extra, std::uint8_t fill = 0x41) {
  head.insert(head.end(), extra, fill);
  return head;
}

TEST(SignatureFormat, RejectsDamagedFilesWithTheFirstProblemFound) {
  // The header is 8 bytes of magic, 4 of version and 4 of count; one byte less must be refused
  // before any field is read.
  Bytes fifteen_bytes = sig_header(0);
  fifteen_bytes.pop_back();
  Bytes bad_magic = sig_header(0);
  // Changes the last of the eight magic bytes, a zero, to show that the padding after the letters
  // is compared too.
  bad_magic[7] = 'X';
  Bytes second_record_overruns = sig_header(2);
  append_record(second_record_overruns, digest_of(1), 2, "twenty-byte-name-xyz");  // 54 bytes
  // After the 54-byte record 14 bytes remain, too few for the 33 of a digest and severity. The
  // count check still passes, as 68 / 34 = 2, so the error has to come from the record walk.
  second_record_overruns.insert(second_record_overruns.end(), 14, 0);              // body 68
  Bytes second_header_ends_file = sig_header(2);
  append_record(second_header_ends_file, digest_of(1), 2, "n");          // 35 bytes
  // These 33 bytes are exactly a digest and a severity. The record header fits, but no byte is
  // left for the name or its NUL.
  second_header_ends_file.insert(second_header_ends_file.end(), 33, 7);  // body 68, max 2
  Bytes name_past_bound = sig_header(2);
  // The first name is exactly at the bound and must pass, so the error can only come from the
  // second, one byte longer.
  append_record(name_past_bound, digest_of(1), 2, std::string(signatures::kMaxNameBytes, 'n'));
  append_record(name_past_bound, digest_of(2), 2, std::string(signatures::kMaxNameBytes + 1, 'n'));
  Bytes long_name_cut = sig_header(1);
  // This name is both too long and unterminated; the length is the problem that must be reported.
  append_record(long_name_cut, digest_of(1), 2, std::string(5000, 'n'), false);

  // The plausible maximum is the body size divided by 34, rounded down: 101 bytes allow 2 records
  // and 33 bytes allow none. That check comes before the records are walked, so a count of
  // 4294967295 is refused from the body size alone.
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
      {"a name one byte past the bound", name_past_bound, "record name longer than 1024 bytes"},
      {"a long name cut by the end", long_name_cut, "record name longer than 1024 bytes"},
  };
  for (const BadFile& c : cases) {
    EXPECT_EQ(load_error(c.bytes), c.error) << c.name;
  }
}

TEST(SignatureFormat, EmptyDatabaseIsValidAndCountsTheOverlay) {
  // A file with no records still counts as a file: has_file() tells it from a default-constructed
  // database, although both report one entry.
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
  // Sixty-four zeros are a well-formed digest, so this miss comes from the search and not from
  // parsing the text.
  EXPECT_FALSE(lookup(db, std::string(64, '0')));
}

TEST(SignatureLookup, AnswersRecordsWithTheirSeverityAndFamily) {
  Bytes bytes = sig_header(8);
  // Values 0 to 3 have their own names; the samples above them, up to 255, must all read as
  // "Suspicious" instead of failing the load.
  const std::pair<std::uint8_t, const char*> severities[] = {
      {0, "Test"},       {1, "Suspicious"}, {2, "High"},        {3, "Critical"},
      {4, "Suspicious"}, {7, "Suspicious"}, {255, "Suspicious"}};
  for (std::uint8_t i = 0; i < 7; ++i) {
    // First bytes run down from 0x80 to 0x7a, so the records are not in digest order.
    append_record(bytes, digest_of(static_cast<std::uint8_t>(0x80 - i)), severities[i].first,
                  "Win32.Family");
  }
  append_record(bytes, digest_of(0x01), 3, "");  // empty name
  bytes.insert(bytes.end(), {0xde, 0xad});       // trailing bytes are ignored
  const SignatureDb db = SignatureDb::from_bytes(bytes);
  // Eight records and the overlay entry.
  EXPECT_EQ(db.entry_count(), 9u);

  for (std::uint8_t i = 0; i < 7; ++i) {
    const auto entry = db.lookup(digest_of(static_cast<std::uint8_t>(0x80 - i)));
    ASSERT_TRUE(entry) << int(i);
    EXPECT_EQ(*entry,
              (SignatureEntry{"Win32.Family", severities[i].second, std::string("Win32.Family")}))
        << int(severities[i].first);
  }
  // An empty name is answered with the placeholder, and the family stays unset so that the
  // placeholder is not passed off as one.
  EXPECT_EQ(db.lookup(digest_of(0x01)),
            (SignatureEntry{"Malware (unknown family)", "Critical", std::nullopt}));
  EXPECT_FALSE(db.lookup(digest_of(0x02)));
}

TEST(SignatureLookup, ReplacesInvalidUtf8InNames) {
  Bytes bytes = sig_header(1);
  // 0xff and 0xfe can never occur in UTF-8 and become one U+FFFD each. The pair e2 82 is the start
  // of a three-byte sequence that is cut off, and is replaced by a single U+FFFD.
  append_record(bytes, digest_of(9), 2, "Bad\xff\xfe-\xe2\x82name");
  const auto entry = SignatureDb::from_bytes(bytes).lookup(digest_of(9));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "Bad\xEF\xBF\xBD\xEF\xBF\xBD-\xEF\xBF\xBDname");
  EXPECT_EQ(entry->family, entry->name);
}

TEST(SignatureLookup, DigestTextMustBeExactlySixtyFourHexDigits) {
  Bytes bytes = sig_header(1);
  // Every byte has letters in its hex form, so the lower-case and upper-case texts really differ.
  const Digest digest = digest_of(0xAB, 0xCD);
  append_record(bytes, digest, 1, "Mixed");
  const SignatureDb db = SignatureDb::from_bytes(bytes);
  std::string hex = hex_of(digest);
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(lookup(db, hex));
  EXPECT_TRUE(lookup(db, upper));
  // One digit short, one too many, a letter outside hex, and nothing at all. The last two keep the
  // length at 64 but hold a blank or a plus sign, which a lenient number parser would accept.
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
  // The overlay entry is still counted although the file's record for the same digest hides it, so
  // the count is not one of distinct digests.
  EXPECT_EQ(db.entry_count(), 2u);
  EXPECT_EQ(lookup(db, kEicarSha256),
            (SignatureEntry{"Renamed-Eicar", "High", std::string("Renamed-Eicar")}));
}

TEST(SignatureLookup, FindsEveryRecordOfAnUnsortedFile) {
  // A fixed seed gives the same digests on every run, so a failure can be repeated.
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
  // Flips one bit in the last byte of a stored digest: a lookup that compared only a prefix would
  // report a hit here.
  absent[31] ^= 1;
  EXPECT_FALSE(db.lookup(absent));
}

TEST(SignatureLookup, TellsApartDigestsThatShareTheirFirstBytes) {
  // Records whose digests agree in all but one byte, listed from the highest down, and one each
  // side of them that differs early.
  std::vector<Digest> digests;
  // Eleven digests, with last bytes 40, 36 and so on down to 0.
  for (int last = 40; last >= 0; last -= 4) {
    Digest d = digest_of(0x7a, 0x55);
    d[31] = static_cast<std::uint8_t>(last);
    digests.push_back(d);
  }
  // These two differ from the rest from the second byte on, and sort just below and just above
  // them.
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
  // 2 lies between the stored last bytes 0 and 4, so a search that settles for the nearest record
  // would answer wrongly.
  between[31] = 2;
  EXPECT_FALSE(db.lookup(between));
}

TEST(SignatureLookup, SmallFilesShareBucketsAcrossTheirFirstTwoBytes) {
  // A small file has a small table: forty records whose digests differ only in their second byte
  // (listed from the highest down) share one bucket, large enough to be sorted, and are still
  // told apart; so are twelve, read through unsorted.
  for (const int records : {40, 12}) {
    std::vector<Digest> digests;
    for (int second = records - 1; second >= 0; --second) {
      digests.push_back(digest_of(0x00, static_cast<std::uint8_t>(second)));
    }
    Bytes bytes = sig_header(static_cast<std::uint32_t>(digests.size()));
    for (std::size_t i = 0; i < digests.size(); ++i) {
      append_record(bytes, digests[i], 2, "Small-" + std::to_string(i));
    }
    const SignatureDb db = SignatureDb::from_bytes(bytes);
    for (std::size_t i = 0; i < digests.size(); ++i) {
      const auto entry = db.lookup(digests[i]);
      ASSERT_TRUE(entry) << records << " " << i;
      EXPECT_EQ(entry->name, "Small-" + std::to_string(i));
    }
    // The fill used here is one past the highest stored one, with the same first byte as every
    // record.
    EXPECT_FALSE(db.lookup(digest_of(0x00, static_cast<std::uint8_t>(records))));
    // No record starts with 0xff; this asks at the far end of the range of first bytes.
    EXPECT_FALSE(db.lookup(digest_of(0xff, 0x00)));
  }
}

TEST(SignatureLookup, FindsEveryRecordOfACrowdedBucketAndTheFirstOfTwins) {
  // One bucket (the digests' first two bytes) with few records, and with enough that it is
  // sorted; the next two bytes repeat, so records are told apart by their last byte only.
  for (const int crowd : {5, 40, 400}) {
    // Remainder and quotient by 7 together make each j distinct: near(3) has bytes 3 and 0,
    // near(10) has 3 and 1. The largest j, 399, gives a quotient of 57, which fits in a byte.
    const auto near = [](int j) {
      Digest d = digest_of(0x7a, 0x55);
      d[2] = 0;
      d[3] = static_cast<std::uint8_t>(j % 7);
      d[31] = static_cast<std::uint8_t>(j / 7);
      return d;
    };
    // Record 3 comes first and its twins last, so a sort that moves equal digests apart from
    // their file order would let a twin answer.
    Bytes bytes = sig_header(static_cast<std::uint32_t>(crowd + 5));
    append_record(bytes, digest_of(0x7a, 0x54), 1, "Below");
    append_record(bytes, near(3), 2, "Near-3");
    for (int j = crowd - 1; j >= 0; --j) {
      if (j != 3) append_record(bytes, near(j), 2, "Near-" + std::to_string(j));
    }
    // The twins carry another name and severity than record 3, so an answer from one of them is
    // visible in the name check below.
    for (int twin = 0; twin < 3; ++twin) append_record(bytes, near(3), 3, "Twin");
    append_record(bytes, digest_of(0x7a, 0x56), 1, "Above");
    const SignatureDb db = SignatureDb::from_bytes(bytes);
    // The crowd, three twins, "Below" and "Above" make crowd + 5 records, and the overlay adds
    // one. Duplicates are counted, not merged.
    EXPECT_EQ(db.entry_count(), static_cast<std::uint64_t>(crowd + 6)) << crowd;

    for (int j = 0; j < crowd; ++j) {
      const auto entry = db.lookup(near(j));
      ASSERT_TRUE(entry) << crowd << " " << j;
      // For j = 3 this also proves that the first of the equal digests in file order wins.
      EXPECT_EQ(entry->name, "Near-" + std::to_string(j)) << crowd;
    }
    EXPECT_EQ(db.lookup(digest_of(0x7a, 0x54))->name, "Below") << crowd;
    EXPECT_EQ(db.lookup(digest_of(0x7a, 0x56))->name, "Above") << crowd;
    Digest absent = near(1);
    // Stored last bytes go no higher than 57, so 0xff is absent although the first 31 bytes match
    // a record.
    absent[31] = 0xff;
    EXPECT_FALSE(db.lookup(absent)) << crowd;
    absent = near(1);
    // Now the fourth byte is the odd one: stored values stop at 6, so 0x80 sorts after the whole
    // crowd.
    absent[3] = 0x80;
    EXPECT_FALSE(db.lookup(absent)) << crowd;
  }
}

TEST(SignatureFormat, FindsEachNameEndUpToTheLastByteOfTheFile) {
  // Two records whose names together take twenty bytes, split at every place; the second name's
  // NUL is the file's last byte, and without it the file is damaged.
  const auto name = [](std::size_t length, char first) {
    std::string text;
    for (std::size_t k = 0; k < length; ++k) {
      // The bytes cycle through 0x01, 0x7f and a letter. None is NUL, but 0x01 is the value that a
      // search testing several bytes at once by subtraction can mistake for one. All are ASCII, so
      // the names come back unchanged by the UTF-8 repair.
      text.push_back(k % 3 == 0 ? '\x01' : k % 3 == 1 ? '\x7f' : static_cast<char>(first + k));
    }
    return text;
  };
  // Both ends are included, so each of the two names is empty once and answered with the
  // placeholder.
  for (std::size_t split = 0; split <= 20; ++split) {
    const std::string head = name(split, 'a');
    const std::string tail = name(20 - split, 'A');
    Bytes bytes = sig_header(2);
    append_record(bytes, digest_of(0x01, 0x00), 1, head);
    append_record(bytes, digest_of(0x02, 0x80), 2, tail);
    const SignatureDb db = SignatureDb::from_bytes(bytes);
    const auto first = db.lookup(digest_of(0x01, 0x00));
    const auto second = db.lookup(digest_of(0x02, 0x80));
    ASSERT_TRUE(first && second) << split;
    EXPECT_EQ(first->name, head.empty() ? "Malware (unknown family)" : head) << split;
    EXPECT_EQ(second->name, tail.empty() ? "Malware (unknown family)" : tail) << split;

    // Takes away the second name's NUL. The body shrinks from 88 to 87 bytes, which still allows
    // two records, so the count check does not hide the missing terminator.
    bytes.pop_back();
    EXPECT_EQ(load_error(bytes), "name not null-terminated") << split;
  }
}

TEST(SignatureFile, ReadsRecordsWhoseNamesRunAcrossManyReads) {
  testing::TempDir dir;
  // Names as long as the bound allows, enough of them that the file takes many reads and
  // names run across the ends of reads.
  constexpr std::uint32_t kRecords = 4096;
  const auto name = [](std::uint32_t i) {
    std::string text(signatures::kMaxNameBytes, 'n');
    // Overwrites the first eight characters in place, so the length stays at the bound while each
    // name is unique: 97 gives "00000097" followed by n's.
    text.replace(0, 8, fmt::format("{:08}", i));
    return text;
  };
  const auto digest = [](std::uint32_t i) {
    // The low byte of i goes first and the high byte fills the rest, which keeps all 4096 digests
    // apart. The fill stays below 16, so none equals the "First" digest with its fill of 0x33.
    Digest d = digest_of(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8));
    d[31] = 0x5a;
    return d;
  };
  Bytes bytes = sig_header(kRecords + 1);
  append_record(bytes, digest_of(0x10, 0x33), 1, "First");
  for (std::uint32_t i = 0; i < kRecords; ++i) append_record(bytes, digest(i), 2, name(i));
  testing::write_text(dir / "whole.bin", testing::as_string(bytes));
  const SignatureDb db = SignatureDb::open(dir / "whole.bin");
  EXPECT_EQ(db.lookup(digest_of(0x10, 0x33))->name, "First");
  // Samples every 97th record, which still spreads the checks over the whole file.
  for (std::uint32_t i = 0; i < kRecords; i += 97) {
    ASSERT_TRUE(db.lookup(digest(i))) << i;
    EXPECT_EQ(db.lookup(digest(i))->name, name(i)) << i;
  }

  // Cut inside a name: the count is still plausible for the bytes that are left.
  bytes.resize(bytes.size() / 2);
  // Half of the 4333623 bytes ends 997 bytes into a name. That is below the bound of 1024, so the
  // missing NUL is reported and not the length.
  testing::write_text(dir / "cut.bin", testing::as_string(bytes));
  try {
    SignatureDb::open(dir / "cut.bin");
    ADD_FAILURE() << "a cut file loaded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "name not null-terminated");
  }
}

// A name past the bound (here 3 MiB, as a damaged or hostile update carries one) would become
// the name of every hit on its digest: the file is refused, whether the name ends or not.
TEST(SignatureFile, ARecordWhoseNameRunsPastTheBoundIsRefused) {
  testing::TempDir dir;
  for (const bool terminated : {true, false}) {
    SCOPED_TRACE(terminated ? "ended" : "not ended");
    // In the unterminated case only two records follow, but the body is large enough for the count
    // of 3 to pass, so the name itself has to be what is refused.
    Bytes bytes = sig_header(3);
    append_record(bytes, digest_of(0x10), 1, "First");
    append_record(bytes, digest_of(0x20), 2, std::string(3u << 20, 'n'), terminated);
    if (terminated) append_record(bytes, digest_of(0x30), 3, "Last");
    testing::write_text(dir / "long.bin", testing::as_string(bytes));
    // Handlers are tried in order, so ReadError stands before Error: a failure to read the file
    // must not pass for the refusal of its content.
    try {
      SignatureDb::open(dir / "long.bin");
      ADD_FAILURE() << "a record with a 3 MiB name loaded";
    } catch (const ReadError& e) {
      ADD_FAILURE() << e.what();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "record name longer than 1024 bytes");
    }
  }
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
  // The file is now empty, so the answer can only come from memory that the database holds itself.
  ASSERT_TRUE(db.lookup(digest));
  EXPECT_EQ(db.lookup(digest)->name, "Held-In-Memory");

  // The same size with other content: a database still tied to the file would now see x's where
  // its record was.
  testing::write_text(dir / "signatures.bin", std::string(bytes.size(), 'x'));
  EXPECT_EQ(db.lookup(digest)->name, "Held-In-Memory");
}

}  // namespace
}  // namespace korvanel::signatures
