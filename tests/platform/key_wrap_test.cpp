/*
 * Checks that a wrapped secret comes back only through the key-encryption key named beside it, and
 * that a lost or damaged KEK file is reported, not replaced. Each test takes a wrapper on a fresh
 * temporary folder and hands the source and bytes from wrap back to unwrap. The KEK file in that
 * folder is the state wrappers share.
 */
#include "platform/key_wrap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "records/store_fixture.h"
#include "support/test_support.h"

namespace korvanel::key_wrap {
namespace {

namespace fs = std::filesystem;

using testing::error_of;

// The mask drops the file type and keeps the permission bits, so a regular file's 0100600 comes
// back as 0600. A failed stat leaves the struct zeroed and returns 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

const std::string kSecret(32, 's');

TEST(KeyWrap, TheKeyFileFormWrapsAndUnwrapsWithAPrivateKekFile) {
  testing::TempDir dir;
  const fs::path app_data = dir / "app";
  auto wrapper = file_key_wrapper(app_data);
  const WrappedKey wrapped = wrapper->wrap(kSecret);
  EXPECT_EQ(wrapped.source, KekSource::KeyFile);
  EXPECT_EQ(wrapped.bytes.find(kSecret), std::string::npos);
  EXPECT_EQ(wrapper->unwrap(wrapped.source, wrapped.bytes), kSecret);
  EXPECT_EQ(mode_of(app_data), 0700u);
  EXPECT_EQ(mode_of(app_data / kKekFileName), 0600u);
  EXPECT_EQ(fs::file_size(app_data / kKekFileName), 32u);
  // A second wrapper on the folder finds the same KEK.
  EXPECT_EQ(file_key_wrapper(app_data)->unwrap(wrapped.source, wrapped.bytes), kSecret);
}

TEST(KeyWrap, UnwrappingUsesOnlyTheNamedKekAndNeverMakesOne) {
  testing::TempDir dir;
  auto wrapper = file_key_wrapper(dir.path());
  const WrappedKey wrapped = wrapper->wrap(kSecret);
  std::string tampered = wrapped.bytes;
  // One flipped bit must make unwrap fail instead of returning an altered secret.
  tampered[20] ^= 1;

  struct Case {
    const char* name;
    KekSource source;
    std::string bytes;
    std::string error;
  };
  // The first case keeps the bytes intact, so only the source can cause its refusal.
  const Case cases[] = {
      {"other kek", KekSource::SecretService, wrapped.bytes,
       "the key was wrapped by the Secret Service, which is not in use here"},
      {"tampered", KekSource::KeyFile, tampered,
       "the key does not unwrap under its key-encryption key"},
      {"too short", KekSource::KeyFile, "abc",
       "the key does not unwrap under its key-encryption key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { wrapper->unwrap(c.source, c.bytes); }), c.error) << c.name;
  }

  // A lost KEK file is an error; a new one would make the old key unreadable for good.
  fs::remove(dir / kKekFileName);
  EXPECT_EQ(error_of([&] { wrapper->unwrap(KekSource::KeyFile, wrapped.bytes); }),
            "key-encryption key file is missing");
  EXPECT_FALSE(fs::exists(dir / kKekFileName));

  testing::write_text(dir / kKekFileName, "short");
  EXPECT_EQ(error_of([&] { wrapper->wrap(kSecret); }), "key-encryption key file has wrong length");
  EXPECT_EQ(testing::read_text(dir / kKekFileName), "short");
}

TEST(KeyWrap, WithoutASessionBusTheSystemFormUsesTheKekFile) {
  testing::TempDir dir;
  ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);  // the test main clears it
  auto wrapper = system_key_wrapper(dir.path());
  const WrappedKey wrapped = wrapper->wrap(kSecret);
  EXPECT_EQ(wrapped.source, KekSource::KeyFile);
  EXPECT_EQ(wrapper->unwrap(wrapped.source, wrapped.bytes), kSecret);
  EXPECT_EQ(error_of([&] { wrapper->unwrap(KekSource::SecretService, wrapped.bytes); }),
            "the Secret Service is not reachable");
  // The bytes would unwrap under the KEK file, so a source of 9 has to be refused rather than
  // treated as KeyFile.
  EXPECT_EQ(error_of([&] { wrapper->unwrap(static_cast<KekSource>(9), wrapped.bytes); }),
            "unknown key-encryption key");
}

TEST(KeyWrap, RacingWrappersShareOneKekFile) {
  testing::TempDir dir;
  // Sized before any thread starts, so elements never move and each thread writes its own without
  // a lock.
  std::vector<WrappedKey> wrapped(8);
  std::vector<std::thread> threads;
  for (auto& w : wrapped) {
    threads.emplace_back([&] { w = file_key_wrapper(dir.path())->wrap(kSecret); });
  }
  for (auto& t : threads) t.join();
  auto wrapper = file_key_wrapper(dir.path());
  // Had two racers each kept a KEK of their own, whatever was wrapped under the one that is not in
  // the file would fail here.
  for (const auto& w : wrapped) EXPECT_EQ(wrapper->unwrap(w.source, w.bytes), kSecret);
}

}  // namespace
}  // namespace korvanel::key_wrap
