// The file preconditions shared by the PE heuristic and the classifier: what is read at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "scanner/ml_classifier.h"
#include "scanner/pe_analysis.h"
#include "scanner/pe_builder.h"
#include "support/test_support.h"

namespace korvanel::testing {
namespace {

namespace fs = std::filesystem;

// Whether each layer gives a result for `path`.
void expect_analysed(const fs::path& path, bool analysed, const char* what) {
  // Both layers are checked with EXPECT, so a mismatch in the first still lets the second run, and
  // `what` names the case in either failure.
  EXPECT_EQ(pe_analysis::analyze(path).has_value(), analysed) << what;
  EXPECT_EQ(ml::classify(path).has_value(), analysed) << what;
}

TEST(PeLayersFile, SizeLimitIsFiftyMebibytes) {
  TempDir dir;
  std::string bytes = build_pe(plain_pe());
  // 50 * 1,048,576 = 52,428,800. The zeros go after the built image, leaving its headers as they
  // were, so size is all that sets the two cases apart.
  bytes.resize(52'428'800, '\0');
  write_text(dir / "exact.exe", bytes);
  expect_analysed(dir / "exact.exe", true, "52,428,800 bytes");
  // One byte more turns the expected result, so the limit itself is still accepted.
  bytes.push_back('\0');
  write_text(dir / "over.exe", bytes);
  expect_analysed(dir / "over.exe", false, "52,428,801 bytes");
}

TEST(PeLayersFile, OnlyRegularPeFilesAreRead) {
  TempDir dir;
  const std::string pe = build_pe(plain_pe());
  write_text(dir / "a.exe", pe);
  // A copy differing in its first byte alone, which ties the refusal to the signature.
  std::string zm = pe;
  zm[0] = 'Z';
  write_text(dir / "zm.exe", zm);
  write_text(dir / "one.exe", "M");
  write_text(dir / "mz.exe", "MZ");
  fs::create_directory(dir / "folder.exe");
  fs::create_symlink(dir / "a.exe", dir / "link.exe");
  // Must succeed: with no FIFO there, the path would be missing and its case below would pass
  // without testing anything.
  ASSERT_EQ(::mkfifo((dir / "fifo.exe").c_str(), 0600), 0);

  expect_analysed(dir / "a.exe", true, "a PE file");
  expect_analysed(dir / "link.exe", true, "a link to a PE file is followed");
  expect_analysed(dir / "zm.exe", false, "no MZ");
  expect_analysed(dir / "one.exe", false, "one byte");
  expect_analysed(dir / "mz.exe", false, "MZ alone");
  expect_analysed(dir / "missing.exe", false, "missing");
  expect_analysed(dir / "folder.exe", false, "a folder");
  // Opening a FIFO for reading waits for a writer, and none exists here, so a regression would
  // show as a hang, not a failed expectation.
  expect_analysed(dir / "fifo.exe", false, "a FIFO (never opened: it would block)");
}

}  // namespace
}  // namespace korvanel::testing
