// The privileged hosts helper as pkexec runs it: as root, inside a mount namespace of the test's
// own where temporary folders are bound over /etc and /run, so the machine's /etc/hosts and the
// writers' lock are never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "network/blocklist.h"
#include "platform/child_process.h"
#include "support/test_support.h"

namespace korvanel::network {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

const fs::path kHelper = KORVANEL_HOSTS_HELPER;

int run_helper(const std::vector<std::string>& args) {
  return platform::run_child(kHelper, args, std::chrono::seconds(60)).exit_code;
}

std::string bind(const fs::path& source, const fs::path& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return "bind " + target.string() + ": " + std::strerror(errno);
  }
  return {};
}

// A folder to stand in for /etc: the loader's cache (so the helper starts as it would) and a
// hosts file.
void make_etc(const fs::path& etc, std::string_view hosts) {
  write_text(etc / "hosts", hosts);
  std::error_code ec;
  fs::copy_file("/etc/ld.so.cache", etc / "ld.so.cache", ec);
}

TEST(HostsHelper, WritesAndRemovesTheBlockOfTheInstalledListOnly) {
  TempDir dir;
  const std::string user_text = "127.0.0.1 localhost\n::1 localhost\n";
  make_etc(dir / "etc", user_text);
  write_text(dir / "outside_hosts", user_text);
  const Blocklist shipped =
      Blocklist::read_file(fs::path(KORVANEL_SOURCE_RESOURCES) / "data/malicious_urls.bin");
  const auto answer = testing::in_private_mount_namespace([&]() -> std::string {
    if (std::string failed = bind(dir / "etc", "/etc"); !failed.empty()) return failed;
    fs::create_directories(dir / "run");
    if (std::string failed = bind(dir / "run", "/run"); !failed.empty()) return failed;
    // Anything but one of the two actions is refused and changes nothing.
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{}, {"status"}, {"enable", "extra"}, {"--list=/tmp/x", "enable"},
          {"ENABLE"}}) {
      if (run_helper(wrong) != 2) return "accepted a wrong call";
    }
    if (read_text("/etc/hosts") != user_text) return "a wrong call changed the file";

    if (run_helper({"enable"}) != 0) return "enable failed";
    const std::string enabled = read_text("/etc/hosts");
    if (!enabled.starts_with(user_text + "\n# === KORVANEL BEGIN ===\n")) return enabled;
    if (enabled.find("0.0.0.0 blocklist-test.korvanel.invalid\n") == std::string::npos) {
      return "the shipped list's test host is missing";
    }
    std::size_t lines = 0;
    for (std::size_t at = enabled.find("\n0.0.0.0 "); at != std::string::npos;
         at = enabled.find("\n0.0.0.0 ", at + 1)) {
      ++lines;
    }
    if (lines != shipped.name_count()) return "not one line per listed name";
    if (run_helper({"disable"}) != 0) return "disable failed";
    if (read_text("/etc/hosts") != user_text) return "disabled: " + read_text("/etc/hosts");

    // A container's /etc/hosts, bound over from outside, is rewritten in place.
    if (std::string failed = bind(dir / "outside_hosts", "/etc/hosts"); !failed.empty()) {
      return failed;
    }
    if (run_helper({"enable"}) != 0) return "enable over a bind mount failed";
    if (read_text(dir / "outside_hosts").find("0.0.0.0 blocklist-test.korvanel.invalid\n") ==
        std::string::npos) {
      return "the bound file was not rewritten";
    }
    return {};
  });
  if (!answer) GTEST_SKIP() << "needs root and a mount namespace of its own";
  EXPECT_EQ(*answer, "");
}

// Run without root (as a caller without pkexec would), the helper stops at its own check, with its
// line, before it touches anything: here the hosts file, its folder and the lock's folder are all
// open to the caller, so nothing but that check stands in the way.
TEST(HostsHelper, RefusesToRunWithoutRootBeforeTouchingAnything) {
  TempDir dir;
  const std::string user_text = "127.0.0.1 localhost\n";
  make_etc(dir / "etc", user_text);
  fs::create_directories(dir / "run");
  for (const char* open : {"etc", "etc/hosts", "run"}) {
    fs::permissions(dir / open, fs::perms::all);
  }
  const fs::path err = dir / "helper.err";
  const auto answer = testing::in_private_mount_namespace([&]() -> std::string {
    if (std::string failed = bind(dir / "etc", "/etc"); !failed.empty()) return failed;
    if (std::string failed = bind(dir / "run", "/run"); !failed.empty()) return failed;
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
      const int out = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0 || ::dup2(out, 2) < 0) std::_Exit(90);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(90);
      ::execl(kHelper.c_str(), kHelper.c_str(), "enable", static_cast<char*>(nullptr));
      std::_Exit(91);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "the helper did not end";
    if (WEXITSTATUS(status) == 91) return "skip";
    if (WEXITSTATUS(status) != 1) return "exit status " + std::to_string(WEXITSTATUS(status));
    return {};
  });
  if (!answer) GTEST_SKIP() << "needs root and a mount namespace of its own";
  if (*answer == "skip") GTEST_SKIP() << "the build folder is not readable by nobody";
  EXPECT_EQ(*answer, "");
  EXPECT_EQ(read_text(err), "korvanel-hosts-helper: must run as root (through pkexec)\n");
  EXPECT_EQ(read_text(dir / "etc/hosts"), user_text);
  EXPECT_TRUE(fs::is_empty(dir / "run")) << "the lock was taken";
}

}  // namespace
}  // namespace korvanel::network
