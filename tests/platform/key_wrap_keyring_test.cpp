// Key wrapping against a real Secret Service: gnome-keyring-daemon on a private session bus that
// this test starts (and ends) itself, with its keyrings in a temporary folder.
//
// The test process itself never touches GLib: every wrap and unwrap runs in a forked child, so
// each one is a fresh start of the program, as a restart would be.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/key_wrap.h"
#include "support/test_support.h"
#include "util/error.h"

namespace korvanel::key_wrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSecret(32, 'k');
constexpr const char* kPassword = "keyring password";

std::optional<fs::path> find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/usr/local/bin"}) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A daemon this test started: ended and reaped when the object goes.
class Daemon {
 public:
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { stop(); }

  // Starts `argv` with `input` on its standard input (then closed); false when it cannot start.
  bool start(const fs::path& program, std::vector<std::string> argv, const std::string& input,
             const fs::path& log) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> raw;
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (rc != 0) {
      pid_ = -1;
      ::close(in[1]);
      return false;
    }
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    return true;
  }

  bool running() const {
    if (pid_ <= 0) return false;
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) != 0) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Runs `body` in a forked child; its result is the child's exit status (0 for success) and the
// text it wrote into `note`.
struct ChildResult {
  int status = -1;
  std::string note;
};
ChildResult in_child(const fs::path& note, const std::function<std::string()>& body) {
  fs::remove(note);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 0;
    std::string text;
    try {
      text = body();
    } catch (const std::exception& e) {
      text = std::string("error: ") + e.what();
      code = 1;
    }
    testing::write_text(note, text);
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (fs::exists(note)) result.note = testing::read_text(note);
  return result;
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbus_ = find_program("dbus-daemon");
    keyring_ = find_program("gnome-keyring-daemon");
    send_ = find_program("dbus-send");
    if (!dbus_ || !keyring_ || !send_) {
      GTEST_SKIP() << "dbus-daemon, dbus-send or gnome-keyring-daemon is not installed";
    }
    fs::create_directories(home_);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    const std::string address = "unix:path=" + (dir_ / "bus").native();
    if (!bus_.start(*dbus_, {"dbus-daemon", "--session", "--nofork", "--address=" + address}, "",
                    dir_ / "dbus.log") ||
        !wait_until([&] { return fs::exists(dir_ / "bus"); })) {
      GTEST_SKIP() << "the session bus did not start: " << log_text("dbus.log");
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    if (!start_keyring(true)) {
      GTEST_SKIP() << "gnome-keyring-daemon did not start: " << log_text("keyring.log");
    }
  }

  void TearDown() override {
    keyring_daemon_.stop();
    bus_.stop();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // A private bus and keyring may be slow to start on a loaded machine: up to a minute.
  static bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 6000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string log_text(const char* name) const {
    return fs::exists(dir_ / name) ? testing::read_text(dir_ / name) : std::string("(no output)");
  }

  bool secrets_name_owned() const {
    const fs::path out = dir_ / "owner.log";
    fs::remove(out);
    std::vector<std::string> argv{"dbus-send",
                                  "--session",
                                  "--print-reply",
                                  "--dest=org.freedesktop.DBus",
                                  "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus.NameHasOwner",
                                  "string:org.freedesktop.secrets"};
    Daemon call;
    if (!call.start(*send_, argv, "", out)) return false;
    if (!wait_until([&] { return !call.running(); })) return false;
    return testing::read_text(out).find("boolean true") != std::string::npos;
  }

  // Starts the keyring daemon, unlocking (and at first creating) the login keyring with the
  // password when `unlock` is set, and waits until it serves the Secret Service.
  bool start_keyring(bool unlock) {
    std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (unlock) argv.push_back("--unlock");
    if (!keyring_daemon_.start(*keyring_, argv, unlock ? kPassword : "", dir_ / "keyring.log")) {
      return false;
    }
    return wait_until([&] { return secrets_name_owned(); });
  }

  bool restart_keyring(bool unlock) {
    keyring_daemon_.stop();
    wait_until([&] { return !secrets_name_owned(); });
    return start_keyring(unlock);
  }

  // Wraps kSecret in a fresh child; its note is the source byte and the wrapped bytes.
  ChildResult wrap_in_child() {
    return in_child(dir_ / "wrap.note", [&] {
      const WrappedKey wrapped = system_key_wrapper(app_)->wrap(kSecret);
      return std::string(1, static_cast<char>(wrapped.source)) + wrapped.bytes;
    });
  }
  ChildResult unwrap_in_child(const std::string& wrapped) {
    return in_child(dir_ / "unwrap.note", [&] {
      return system_key_wrapper(app_)->unwrap(static_cast<KekSource>(wrapped[0]),
                                              std::string_view(wrapped).substr(1));
    });
  }

  testing::TempDir dir_;
  fs::path home_ = dir_ / "home";
  fs::path runtime_ = dir_ / "runtime";
  fs::path app_ = dir_ / "app";
  std::optional<fs::path> dbus_;
  std::optional<fs::path> keyring_;
  std::optional<fs::path> send_;
  Daemon bus_;
  Daemon keyring_daemon_;
};

TEST_F(KeyringTest, AKeyWrappedInTheKeyringUnwrapsAfterTheProgramAndTheKeyringRestart) {
  const ChildResult wrapped = wrap_in_child();
  ASSERT_EQ(wrapped.status, 0) << wrapped.note;
  ASSERT_FALSE(wrapped.note.empty());
  EXPECT_EQ(static_cast<KekSource>(wrapped.note[0]), KekSource::SecretService);
  EXPECT_EQ(wrapped.note.find(kSecret), std::string::npos);
  EXPECT_FALSE(fs::exists(app_ / kKekFileName));  // the keyring holds the KEK, no file does

  const ChildResult again = unwrap_in_child(wrapped.note);
  EXPECT_EQ(again.status, 0) << again.note;
  EXPECT_EQ(again.note, kSecret);

  // A second wrap finds the KEK already stored rather than storing another.
  const ChildResult second = wrap_in_child();
  ASSERT_EQ(second.status, 0) << second.note;
  EXPECT_EQ(unwrap_in_child(second.note).note, kSecret);

  ASSERT_TRUE(restart_keyring(true)) << log_text("keyring.log");
  const ChildResult after = unwrap_in_child(wrapped.note);
  EXPECT_EQ(after.status, 0) << after.note;
  EXPECT_EQ(after.note, kSecret);
}

TEST_F(KeyringTest, ALockedKeyringIsAnErrorAndNeverANewKey) {
  const ChildResult wrapped = wrap_in_child();
  ASSERT_EQ(wrapped.status, 0) << wrapped.note;

  // Started again without its password, the keyring holds the KEK locked.
  ASSERT_TRUE(restart_keyring(false)) << log_text("keyring.log");
  const ChildResult unwrapped = unwrap_in_child(wrapped.note);
  EXPECT_EQ(unwrapped.status, 1);
  EXPECT_EQ(unwrapped.note, "error: the Secret Service keyring is locked");
  const ChildResult fresh = wrap_in_child();
  EXPECT_EQ(fresh.status, 1);
  EXPECT_EQ(fresh.note, "error: the Secret Service keyring is locked");
  EXPECT_FALSE(fs::exists(app_ / kKekFileName));

  // Unlocked again, the one KEK it always had still unwraps.
  ASSERT_TRUE(restart_keyring(true)) << log_text("keyring.log");
  const ChildResult later = unwrap_in_child(wrapped.note);
  EXPECT_EQ(later.status, 0) << later.note;
  EXPECT_EQ(later.note, kSecret);
}

}  // namespace
}  // namespace korvanel::key_wrap
