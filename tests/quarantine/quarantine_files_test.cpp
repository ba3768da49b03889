/*
 * Checks the quarantine's key file, its sealed blobs and the sweep of abandoned files, below the
 * level of a whole store. The key tests decode given bytes or let `load_or_create_key` work on a
 * temporary folder, also with threads and processes racing for it. The blob tests seal in memory
 * with one fixed key and open the result again, intact, damaged or with the wrong associated data.
 * A fake key wrapper stands in for the real key store, and failures are compared by their full
 * text.
 */
#include "quarantine/quarantine_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>
#include <vector>

#include "platform/private_files.h"
#include "quarantine_fixture.h"
#include "support/injected_faults.h"
#include "support/test_support.h"

namespace korvanel::quarantine {
namespace {

using testing::error_of;
using testing::FakeKeyWrapper;

const aes_gcm::SecretKey kKey(std::string(32, '\x07'));

// The order is fixed: the header starts the blob, `update` appends the sealed content to it, and
// what `finish` returns must come last.
std::string seal_blob(const aes_gcm::SecretKey& key, std::string_view plain, std::string_view aad) {
  BlobSealer sealer(key, aad);
  std::string blob = sealer.header();
  sealer.update(plain, blob);
  return blob + sealer.finish();
}

// The older form has no header of its own and is sealed with empty associated data, so nothing
// ties it to an entry.
std::string legacy_seal(std::string_view plain) { return aes_gcm::seal(kKey, plain, ""); }

TEST(QuarantineKeyFile, DecodesEachLayoutAndNamesEachFault) {
  FakeKeyWrapper wrapper;
  const std::string key(32, 'k');
  // A wrapped key file is the magic, one byte for the key's source, then the wrapped key: 4 + 1 +
  // 37 = 42 bytes here. In the 32-byte case further down, the fifth byte is an 'x', which is why
  // the error names source 120.
  const std::string wrapped = "KVDP" + std::string(1, '\x02') + "fake:" + key;
  EXPECT_EQ(decode_key_file(wrapped, wrapper).view(), key);
  // The legacy layout is the raw key.
  EXPECT_EQ(decode_key_file(key, wrapper).view(), key);
  // A 32-byte file that starts with the magic is always unwrapped, never taken raw.
  EXPECT_EQ(error_of([&] { decode_key_file("KVDP" + std::string(28, 'x'), wrapper); }),
            "decode .qkey: unwrapping the key with an unknown key source (120) failed: not ours");

  struct Case {
    std::string bytes;
    std::string error;
  };
  // 31 and 33 sit on either side of the one length a raw key may have. The magic alone, with no
  // source byte after it, is judged as a raw key of 4 bytes.
  const Case cases[] = {
      {"", "decode .qkey: .qkey has wrong length (0 bytes); expected 32"},
      {"KVDP", "decode .qkey: .qkey has wrong length (4 bytes); expected 32"},
      {std::string(33, 'x'), "decode .qkey: .qkey has wrong length (33 bytes); expected 32"},
      {std::string(31, 'x'), "decode .qkey: .qkey has wrong length (31 bytes); expected 32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { decode_key_file(c.bytes, wrapper); }), c.error) << c.bytes.size();
  }
  // The wrapper now hands back a key of its own choosing, so the length is checked after
  // unwrapping too. A key of 16 bytes would still suit AES, but not this file.
  wrapper.unwrap_result = std::string(16, 'k');
  EXPECT_EQ(error_of([&] { decode_key_file(wrapped, wrapper); }),
            "decode .qkey: the key unwrapped with .qkek has wrong length (16)");
  wrapper.unwrap_result = std::string();
  EXPECT_EQ(error_of([&] { decode_key_file(wrapped, wrapper); }),
            "decode .qkey: the key unwrapped with .qkek is empty");
  // The key's source is named as the user can look for it.
  wrapper.unwrap_result.reset();
  // Source byte 1 is the Secret Service. With `unwrap_result` cleared, the fake wrapper looks for
  // its "fake:" prefix again and throws "not ours".
  const std::string in_keyring = "KVDP" + std::string(1, '\x01') + std::string(31, 'x');
  EXPECT_EQ(error_of([&] { decode_key_file(in_keyring, wrapper); }),
            "decode .qkey: unwrapping the key with the Secret Service failed: not ours");
}

TEST(QuarantineKeyFile, IsCreatedOnceAndNeverReplaced) {
  testing::TempDir dir;
  FakeKeyWrapper wrapper;
  // Copied into a string because the view points into a key that is gone at the end of the
  // statement.
  const std::string first(load_or_create_key(dir.path(), wrapper).view());
  EXPECT_EQ(load_or_create_key(dir.path(), wrapper).view(), first);
  // The second call read the file instead of wrapping a new key.
  EXPECT_EQ(wrapper.wraps, 1);
  struct stat st {};
  ASSERT_EQ(::stat((dir / ".qkey").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An undecodable key file is an error and stays exactly as it was.
  testing::write_text(dir / ".qkey", "garbage");
  EXPECT_EQ(error_of([&] { load_or_create_key(dir.path(), wrapper); }),
            "decode .qkey: .qkey has wrong length (7 bytes); expected 32");
  EXPECT_EQ(testing::read_text(dir / ".qkey"), "garbage");

  // A legacy raw key is used as it is and not rewritten.
  testing::write_text(dir / ".qkey", std::string(32, 'r'));
  EXPECT_EQ(load_or_create_key(dir.path(), wrapper).view(), std::string(32, 'r'));
  EXPECT_EQ(testing::read_text(dir / ".qkey"), std::string(32, 'r'));
}

// A read of the key file that ends before its end (cut or rewritten under the reader) is no key of
// another length: it is an error, and the file stays as it is.
TEST(QuarantineKeyFile, AReadThatEndsEarlyIsAnErrorAndReplacesNothing) {
  testing::TempDir dir;
  FakeKeyWrapper wrapper;
  const std::string key(load_or_create_key(dir.path(), wrapper).view());
  const std::string stored = testing::read_text(dir / ".qkey");
  // Zero bytes would look like an empty file and five like a cut one. Taking either for a missing
  // key and making a new one would leave the existing blobs unreadable.
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{5}}) {
    SCOPED_TRACE(bytes);
    const testing::FaultScope faults;
    testing::end_reads_early("/.qkey", bytes);
    EXPECT_EQ(error_of([&] { load_or_create_key(dir.path(), wrapper); }), "read .qkey");
    // Proves that the error came from the injected fault.
    EXPECT_EQ(testing::faults_fired(), 1);
    EXPECT_EQ(testing::read_text(dir / ".qkey"), stored);
  }
  EXPECT_EQ(load_or_create_key(dir.path(), wrapper).view(), key);
}

TEST(QuarantineKeyFile, AFailedWrapWritesNothing) {
  testing::TempDir dir;
  FakeKeyWrapper wrapper;
  wrapper.fail_wrap = true;
  EXPECT_EQ(error_of([&] { load_or_create_key(dir.path(), wrapper); }), "wrap .qkey: no key store");
  // A file left behind here would make later calls fail to decode it instead of making a key.
  EXPECT_FALSE(std::filesystem::exists(dir / ".qkey"));
}

TEST(QuarantineKeyFile, RacingThreadsAllEndWithTheOneKeyThatWon) {
  testing::TempDir dir;
  FakeKeyWrapper wrapper;
  // Sized before the threads start, so each one writes to its own element and nothing moves under
  // it.
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (auto& key : keys) {
    threads.emplace_back(
        [&] { key = std::string(load_or_create_key(dir.path(), wrapper).view()); });
  }
  for (auto& t : threads) t.join();
  for (const auto& key : keys) EXPECT_EQ(key, keys.front());
  // The threads that lost the race took the winner's key and never wrapped one of their own.
  EXPECT_EQ(wrapper.wraps, 1);
}

TEST(QuarantineKeyFile, RacingProcessesAllEndWithTheOneKeyThatWon) {
  testing::TempDir dir;
  std::vector<pid_t> children;
  for (int i = 0; i < 6; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Each child has its own wrapper, so wraps cannot be counted across them; the children leave
    // the key they saw in files instead. `_exit` skips destructors, so a child does not delete the
    // folder the others still use.
    if (pid == 0) {
      FakeKeyWrapper wrapper;
      const std::string key(load_or_create_key(dir.path(), wrapper).view());
      testing::write_text(dir / ("seen-" + std::to_string(i)), key);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  FakeKeyWrapper wrapper;
  const std::string key(load_or_create_key(dir.path(), wrapper).view());
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(testing::read_text(dir / ("seen-" + std::to_string(i))), key);
}

TEST(QuarantineBlob, AssociatedDataHasTheFixedLayout) {
  const auto uuid = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(uuid.text(), "00112233-4455-6677-8899-aabbccddeeff");
  // The 29 fixed bytes are the magic (4), a version (1), the UUID (16) and the size (8), followed
  // by the path. The size is little-endian: 0x0102 is stored as 02 01 and six zeros.
  const std::string aad = blob_aad(uuid, 0x0102, "/a/b");
  EXPECT_EQ(aad.size(), 29u + 4u);
  EXPECT_EQ(aad.substr(0, 5), std::string("KVQ1\x01", 5));
  EXPECT_EQ(static_cast<unsigned char>(aad[5]), 0x00);
  EXPECT_EQ(static_cast<unsigned char>(aad[20]), 0xff);
  EXPECT_EQ(aad.substr(21, 8), std::string("\x02\x01\0\0\0\0\0\0", 8));
  EXPECT_EQ(aad.substr(29), "/a/b");
}

TEST(QuarantineBlob, BlobNamesAreOnlyUuidsWithTheSuffix) {
  EXPECT_TRUE(parse_blob_name("00112233-4455-6677-8899-aabbccddeeff.qbin"));
  // A blob name is joined to the store's folder, so one with a slash or ".." could lead out of it.
  for (const char* name :
       {"00112233-4455-6677-8899-aabbccddeeff", "../x.qbin",
        "00112233-4455-6677-8899-aabbccddeef/.qbin", "00112233-4455-6677-8899-aabbccddeeff.qbin/..",
        "001122334455667788990aabbccddeeff.qbin", ""}) {
    EXPECT_FALSE(parse_blob_name(name)) << name;
  }
  const Uuid a = Uuid::random();
  // The high half of byte 6 holds the UUID version, which is 4 for random ones.
  EXPECT_EQ((a.bytes[6] >> 4), 4);
  EXPECT_EQ(Uuid::parse(a.text())->bytes, a.bytes);
}

TEST(QuarantineBlob, SealedBlobsOpenOnlyWithTheirOwnAssociatedData) {
  const auto uuid = Uuid::random();
  const std::string plain = "MZ payload \x00\x01 bytes";
  const std::string aad = blob_aad(uuid, plain.size(), "/home/u/evil.exe");
  const std::string blob = seal_blob(kKey, plain, aad);
  // The 33 extra bytes are the magic (4), the version (1), the nonce (12) and the tag (16).
  EXPECT_EQ(blob.size(), plain.size() + 33);
  EXPECT_EQ(open_blob_bytes(kKey, blob, aad), plain);

  Uuid other = uuid;
  other.bytes[15] ^= 1;
  // One bit of the UUID, one byte of size or one letter of the path is enough to refuse, so a blob
  // does not open for another entry's row.
  const std::string tampered[] = {
      blob_aad(other, plain.size(), "/home/u/evil.exe"),
      blob_aad(uuid, plain.size() + 1, "/home/u/evil.exe"),
      blob_aad(uuid, plain.size(), "/home/u/evil.exf"),
  };
  for (const auto& wrong : tampered) {
    EXPECT_EQ(error_of([&] { open_blob_bytes(kKey, blob, wrong); }),
              "AES-GCM decrypt failed: authentication failed");
  }
  EXPECT_EQ(error_of([&] { open_blob_bytes(aes_gcm::SecretKey::random(), blob, aad); }),
            "AES-GCM decrypt failed: authentication failed");
}

TEST(QuarantineBlob, DamagedBlobsFailWithTheirTexts) {
  const std::string aad = blob_aad(Uuid::random(), 5, "/p");
  const std::string blob = seal_blob(kKey, "hello", aad);
  std::string flipped = blob;
  // The header takes bytes 0 to 16, so byte 20 is the fourth of the five sealed ones. Byte 4 is
  // the version, which is judged before anything is decrypted.
  flipped[20] ^= 0x10;
  std::string version2 = blob;
  version2[4] = 2;
  struct Case {
    std::string name;
    std::string blob;
    std::string error;
  };
  // Without the magic a blob is read as the older form, which needs at least its 12-byte nonce: 11
  // bytes are too small, while 12 and 16 pass that check and fail for want of a whole tag.
  const Case cases[] = {
      {"bit flipped", flipped, "AES-GCM decrypt failed: authentication failed"},
      {"tag cut", blob.substr(0, blob.size() - 1), "AES-GCM decrypt failed: authentication failed"},
      {"only header", blob.substr(0, 20), "AES-GCM decrypt failed: authentication failed"},
      {"version 2", version2, "unsupported blob version 2"},
      {"11 bytes", std::string(11, 'x'), "encrypted blob too small (11 bytes)"},
      {"12 bytes", std::string(12, 'x'),
       "AES-GCM decrypt failed (legacy fmt): authentication failed"},
      {"16 bytes", std::string(16, 'x'),
       "AES-GCM decrypt failed (legacy fmt): authentication failed"},
      {"no magic", "KVQ2" + blob.substr(4),
       "AES-GCM decrypt failed (legacy fmt): authentication failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { open_blob_bytes(kKey, c.blob, aad); }), c.error) << c.name;
  }
}

TEST(QuarantineBlob, EmptyFilesAndLegacyBlobsOpen) {
  const std::string aad = blob_aad(Uuid::random(), 0, "/empty");
  const std::string empty = seal_blob(kKey, "", aad);
  EXPECT_EQ(empty.size(), 33u);
  EXPECT_EQ(open_blob_bytes(kKey, empty, aad), "");
  // Legacy blobs ignore the associated data they are given.
  EXPECT_EQ(open_blob_bytes(kKey, legacy_seal("old file"), aad), "old file");
  EXPECT_EQ(open_blob_bytes(kKey, legacy_seal(""), "anything"), "");
}

TEST(QuarantineBlob, LargeContentCrossesPieceBoundaries) {
  // 614,407 bytes: the odd 7 leaves a partial last piece for any piece size that is a power of
  // two. The fill wraps at 256, so byte 9 is 279 - 256 = 23.
  std::string plain(600 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 31);
  const std::string aad = blob_aad(Uuid::random(), plain.size(), "/big");
  EXPECT_EQ(open_blob_bytes(kKey, seal_blob(kKey, plain, aad), aad), plain);
  EXPECT_EQ(open_blob_bytes(kKey, legacy_seal(plain), aad), plain);
}

TEST(QuarantineSweep, AsksAgainOnceItHoldsAFilesLock) {
  // A blob its writer has just named in a row is only known as such on the second question.
  testing::TempDir dir;
  testing::write_text(dir / "named-since", "blob");
  testing::write_text(dir / "abandoned", "blob");
  std::map<std::string, int> asked;
  const std::size_t removed = platform::remove_abandoned_files(dir.path(), [&](const std::string& name) {
    // Says yes to each name the first time, and the second time only to "abandoned". A sweep that
    // trusted the first answer would delete "named-since", a blob that a row has named in the
    // meantime.
    return ++asked[name] == 1 || name == "abandoned";
  });
  EXPECT_EQ(removed, 1u);
  EXPECT_EQ(asked["named-since"], 2);
  EXPECT_TRUE(std::filesystem::exists(dir / "named-since"));
  EXPECT_FALSE(std::filesystem::exists(dir / "abandoned"));
}

}  // namespace
}  // namespace korvanel::quarantine
