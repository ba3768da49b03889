/*
 * Checks how files are read in chunks and hashed with SHA-256, comparing the results with digests
 * taken over the same bytes in memory or with fixed hex strings. Test files live in a temporary
 * folder of the test's own and go through the chunk calls, hash_file or hash_file_prefix. The two
 * hashing calls end without a digest in different ways: hash_file throws an Error, while a
 * cancelled hash_file_prefix returns an empty result.
 */
#include "scanner/file_hash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "signatures/signature_db.h"
#include "support/test_support.h"
#include "util/error.h"

namespace korvanel::scanner {
namespace {

// The doubled backslash is one byte in the file. The text must stay exact to the byte, since its
// digest is compared with a constant.
constexpr std::string_view kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::vector<std::size_t> chunk_sizes(const std::filesystem::path& path) {
  FileReader reader = open_reader(path);
  ChunkBuffer buffer{};
  std::vector<std::size_t> sizes;
  for (;;) {
    const std::size_t n = read_chunk(reader, buffer);
    // Stored before the end check, so the closing 0 is part of the list: 65537 bytes give 65536,
    // 1, 0.
    sizes.push_back(n);
    if (n == 0) break;
  }
  close_reader(reader);
  return sizes;
}

std::string hex_of_file(const std::filesystem::path& path) { return digest_hex(hash_file(path)); }

TEST(FileHash, EmptyAndChunkBoundaryFiles) {
  testing::TempDir dir;
  testing::write_text(dir / "empty", "");
  testing::write_text(dir / "exact", std::string(65536, 'x'));
  testing::write_text(dir / "one_more", std::string(65537, 'x'));

  EXPECT_EQ(chunk_sizes(dir / "empty"), (std::vector<std::size_t>{0}));
  EXPECT_EQ(chunk_sizes(dir / "exact"), (std::vector<std::size_t>{65536, 0}));
  EXPECT_EQ(chunk_sizes(dir / "one_more"), (std::vector<std::size_t>{65536, 1, 0}));

  EXPECT_EQ(hex_of_file(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Chunked digests must equal the digest of the whole content at once.
  for (const char* name : {"exact", "one_more"}) {
    const std::string content = testing::read_text(dir / name);
    Sha256 whole;
    whole.update({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    EXPECT_EQ(hash_file(dir / name), whole.finish()) << name;
  }
  EXPECT_EQ(hex_of_file(dir / "exact"),
            "1f8745f0d2d1387ec1af2211a3cf417b2e9e885e853472649c1d979d0e9370e3");
}

TEST(FileHash, EicarFileHasTheOverlayDigest) {
  testing::TempDir dir;
  testing::write_text(dir / "eicar.com", kEicar);
  EXPECT_EQ(hex_of_file(dir / "eicar.com"), signatures::kEicarSha256);
}

TEST(FileHash, DigestHexIsLowerCaseHighHalfFirst) {
  Sha256Digest digest{};
  // Byte 0 becomes characters 0 and 1, byte 31 characters 62 and 63. 0x0F must keep its leading
  // zero as "0f", or the length would fall below 64.
  digest[0] = 0xAB;
  digest[1] = 0x0F;
  digest[31] = 0xF0;
  const std::string hex = digest_hex(digest);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 4), "ab0f");
  EXPECT_EQ(hex.substr(62), "f0");
  EXPECT_EQ(signatures::parse_sha256_hex(hex), digest);
}

TEST(FileHash, FifoOrDeviceSwappedInFailsTheOpenInsteadOfHanging) {
  testing::TempDir dir;
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo((dir / "looks_like.exe").c_str(), 0600), 0);
  const auto error = [](const std::filesystem::path& path) -> std::string {
    try {
      hash_file(path);
    } catch (const Error& e) {
      return e.what();
    }
    // Returned only when nothing was thrown, so a wrongly accepted path shows up as a readable
    // mismatch.
    return "(hashed)";
  };
  EXPECT_EQ(error(dir / "looks_like.exe"), "Invalid argument (os error 22)");
  // Reads of this device never reach an end, so it has to be refused before hashing starts.
  EXPECT_EQ(error("/dev/zero"), "Invalid argument (os error 22)");
  EXPECT_EQ(error(dir / "missing"), "No such file or directory (os error 2)");
  EXPECT_EQ(error(dir.path()), "Is a directory (os error 21)");
}

TEST(FileHash, PrefixStopsAtTheGivenSizeAndAtACancel) {
  testing::TempDir dir;
  // 196618 bytes: three full chunks and a short one of 10.
  const std::string content(3 * 65536 + 10, 'q');
  testing::write_text(dir / "file", content);
  const auto digest_of = [](std::string_view bytes) {
    Sha256 sha;
    sha.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    return sha.finish();
  };
  const std::atomic<bool> go{false};
  ChunkBuffer buffer{};
  for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{65536},
                                    std::uint64_t{65537}, std::uint64_t{content.size()},
                                    std::uint64_t{content.size() + 100}}) {
    const auto got = hash_file_prefix(dir / "file", limit, go, buffer);
    ASSERT_TRUE(got) << limit;
    // substr cuts the limit to the content's length, so a limit 100 past the end expects the
    // digest of the whole file.
    EXPECT_EQ(*got, digest_of(std::string_view(content).substr(0, limit))) << limit;
  }
  const std::atomic<bool> stop{true};
  EXPECT_FALSE(hash_file_prefix(dir / "file", content.size(), stop, buffer));
}

// A cancel set while a large file is being hashed ends the hashing at the next read.
TEST(FileHash, CancelActsInsideAHugeFile) {
  testing::TempDir dir;
  testing::write_text(dir / "huge", "");
  // Far more than can be hashed in the 50 ms before the cancel, yet the hole takes up almost no
  // disk space.
  std::filesystem::resize_file(dir / "huge", std::uint64_t{200} << 30);  // sparse
  std::atomic<bool> cancel{false};
  ChunkBuffer buffer{};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel = true;
  });
  EXPECT_FALSE(hash_file_prefix(dir / "huge", std::uint64_t{200} << 30, cancel, buffer));
  // The thread writes to cancel by reference, and destroying it unjoined would terminate the
  // process.
  canceller.join();
}

}  // namespace
}  // namespace korvanel::scanner
