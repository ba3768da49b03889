// The shipped signatures.bin must be what make_signatures writes from the list beside it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "signatures/signature_db.h"
#include "support/test_support.h"

namespace korvanel::signatures {
namespace {

const std::filesystem::path kData = std::filesystem::path(KORVANEL_SOURCE_RESOURCES) / "data";

// On POSIX std::system returns a wait status rather than the plain exit code, so callers compare
// it only with 0. The tool's stderr is dropped, which means a failing run shows no reason in the
// test output.
int run_tool(const std::string& arguments) {
  return std::system(
      (std::string(KORVANEL_MAKE_SIGNATURES) + " " + arguments + " 2>/dev/null").c_str());
}

TEST(ShippedDatabase, MatchesItsListAndLoads) {
  testing::TempDir dir;
  ASSERT_EQ(run_tool((kData / "signatures.txt").string() + " " + (dir / "out.bin").string()), 0);
  EXPECT_EQ(testing::read_text(dir / "out.bin"), testing::read_text(kData / "signatures.bin"))
      << "run `ninja update_signatures_bin` after editing resources/data/signatures.txt";

  const SignatureDb db = SignatureDb::open(kData / "signatures.bin");
  // The shipped file's single record plus the built-in overlay entry, which entry_count()
  // includes.
  EXPECT_EQ(db.entry_count(), 2u);
  const auto entry = db.lookup("8f75227dd0745995060714b28fdfcdcb6f99f2986ed55b53df6d7532e42bb13a");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "Korvanel-Database-Test-File");
  EXPECT_EQ(entry->severity, "Test");
  // The overlay's own name stands: the list does not rename the EICAR file.
  EXPECT_EQ(db.lookup(kEicarSha256)->family, "EICAR");
}

TEST(MakeSignatures, WritesEverySeverityFormAndRefusesBadLines) {
  testing::TempDir dir;
  const std::string digest(64, 'a');
  // Covers a comment, an empty line, a lower-case severity word, a name with blanks, a CRLF
  // ending, an upper-case digest, a numeric severity and a missing name.
  testing::write_text(
      dir / "list.txt",
      "# comment\n\n" + digest + " critical Name with blanks\r\n" + std::string(64, 'B') + " 7\n");
  ASSERT_EQ(run_tool((dir / "list.txt").string() + " " + (dir / "db.bin").string()), 0);
  const SignatureDb db = SignatureDb::open(dir / "db.bin");
  // Two records and the overlay entry; the comment and the empty line add nothing.
  EXPECT_EQ(db.entry_count(), 3u);
  // The carriage return must not end up in the name, and the severity comes back capitalised.
  EXPECT_EQ(db.lookup(digest),
            (SignatureEntry{"Name with blanks", "Critical", std::string("Name with blanks")}));
  // Written as 'B' and found as 'b', since digests are stored as bytes. Without a name in the list
  // the lookup answers a placeholder.
  EXPECT_EQ(db.lookup(std::string(64, 'b'))->name, "Malware (unknown family)");

  // Three hex digits are not a digest.
  testing::write_text(dir / "bad.txt", "abc Test Name\n");
  EXPECT_NE(run_tool((dir / "bad.txt").string() + " " + (dir / "bad.bin").string()), 0);
  // Here the digest is good and only the severity word is unknown.
  testing::write_text(dir / "bad.txt", digest + " Severe Name\n");
  EXPECT_NE(run_tool((dir / "bad.txt").string() + " " + (dir / "bad.bin").string()), 0);
  // A name the database would refuse is refused here, and one at the bound is written.
  testing::write_text(dir / "bad.txt", digest + " High " + std::string(kMaxNameBytes + 1, 'n'));
  EXPECT_NE(run_tool((dir / "bad.txt").string() + " " + (dir / "bad.bin").string()), 0);
  testing::write_text(dir / "long.txt", digest + " High " + std::string(kMaxNameBytes, 'n'));
  ASSERT_EQ(run_tool((dir / "long.txt").string() + " " + (dir / "long.bin").string()), 0);
  EXPECT_EQ(SignatureDb::open(dir / "long.bin").lookup(digest)->name,
            std::string(kMaxNameBytes, 'n'));
}

}  // namespace
}  // namespace korvanel::signatures
