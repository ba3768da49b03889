// Every test process runs in a home of its own: HOME, the XDG folders and TMPDIR point into one
// fresh temporary folder that is removed when the process ends, so no test can touch the real
// home folder or see another test's files.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

class IsolatedHome final : public ::testing::Environment {
 public:
  IsolatedHome() {
    const char* base = std::getenv("KORVANEL_TEST_TMP");  // lets CI put all of it in one place
    std::string pattern = std::string(base ? base : "/tmp") + "/korvanel-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    // A test process that crashed leaves its folder; the next one removes it.
    korvanel::testing::write_owner(root_);
    korvanel::testing::sweep_stale_test_folders(root_.parent_path());
    const auto set = [&](const char* name, const std::filesystem::path& value) {
      std::filesystem::create_directories(value);
      ::setenv(name, value.c_str(), 1);
    };
    set("HOME", root_ / "home");
    set("XDG_DATA_HOME", root_ / "home/.local/share");
    set("XDG_CONFIG_HOME", root_ / "home/.config");
    set("XDG_CACHE_HOME", root_ / "home/.cache");
    set("XDG_STATE_HOME", root_ / "home/.local/state");
    set("XDG_RUNTIME_DIR", root_ / "runtime");
    set("TMPDIR", root_ / "tmp");
    // A test that reaches for the cloud without a fake of its own asks a loopback port where
    // nothing listens, never the real service.
    ::setenv("KORVANEL_CLOUD_BASE_URL", "http://127.0.0.1:9", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Texts that follow the user's language are English unless a test chooses another, whatever
    // the language of the session that runs the suite.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) ::unsetenv(name);
    ::setenv("LANG", "C.UTF-8", 1);
  }
  ~IsolatedHome() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace

int main(int argc, char** argv) {
  // Set up before gtest parses anything, so static initialisers in tests see the isolated home.
  static IsolatedHome home;
  // OpenSSL's exit handler frees its process-wide state while the runtime's worker threads may
  // still hold per-thread parts of it, which the leak check then reports; the process ends anyway.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
