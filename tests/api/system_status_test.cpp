/*
 * Checks how the protection status is pieced together from unit states, configuration files and
 * the ClamAV daemon's socket. The status tests build a private root folder, put into it the files
 * or the socket a case needs, and pass that root with a unit-state function and a time limit as
 * the sources, so the machine's own setup does not decide the result. A small daemon on a thread
 * plays the ClamAV side. The parsers, the systemctl caller and the child process runner beneath
 * them are also tested on their own.
 */
#include "api/system_status.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

#include "platform/child_process.h"
#include "support/test_support.h"
#include "util/error.h"

namespace korvanel::api {
namespace {

using korvanel::testing::TempDir;
using korvanel::testing::write_text;

// A stand-in for the ClamAV daemon: one connection on a socket file, answered with `reply` once
// the request's newline came; what was asked is kept for the test to look at.
class FakeDaemon {
 public:
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once even if the thread has not reached accept yet. With `answer` false the daemon takes the
  // request and then stays silent.
  FakeDaemon(const std::filesystem::path& path, std::string reply, bool answer = true) {
    std::filesystem::create_directories(path.parent_path());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a small fixed array. Strictly less leaves room for the closing zero, which comes
    // from the zeroed struct, as the copy below leaves it out.
    EXPECT_LT(path.native().size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    // Started last, because the thread uses the listener set up above.
    thread_ = std::thread([this, reply = std::move(reply), answer] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      char c;
      // Reads byte by byte, so it stops exactly at the newline and does not wait for more than the
      // request.
      while (::read(connection, &c, 1) == 1) {
        asked_ += c;
        if (c == '\n') break;
      }
      if (answer) {
        (void)::write(connection, reply.data(), reply.size());
      } else {
        (void)::read(connection, &c, 1);  // until the asker gives up and closes
      }
      ::close(connection);
    });
  }
  // The shutdown wakes an accept that nobody connected to; without it the join would wait for ever
  // in a test whose code did not connect.
  ~FakeDaemon() {
    ::shutdown(listener_, SHUT_RDWR);
    // Joined before the listener is closed, so the thread cannot be left using a descriptor number
    // that has been given out again.
    thread_.join();
    ::close(listener_);
  }
  // There is no lock. Read it after the status call has seen the reply or the end of the
  // connection, which the thread gives after its last append.
  const std::string& asked() const { return asked_; }

 private:
  int listener_ = -1;
  std::string asked_;
  std::thread thread_;
};

// Replaces systemctl with a fixed table. A unit that is not listed gives nullopt, meaning no state
// could be had, which is not the same as `inactive`.
UnitState units(std::map<std::string, std::string> states) {
  return [states = std::move(states)](const std::string& unit) -> std::optional<std::string> {
    const auto found = states.find(unit);
    if (found == states.end()) return std::nullopt;
    return found->second;
  };
}

TEST(SystemStatus, FirewallIsActiveWhenAnyOfUfwFirewalldOrNftablesRuns) {
  struct Case {
    const char* what;
    // nullopt writes no ufw.conf at all, as on a system without ufw.
    std::optional<std::string> ufw_conf;
    std::map<std::string, std::string> states;
    bool active;
  };
  // ufw needs both its configuration and its unit: ENABLED=yes with a stopped unit is off, and so
  // is an active unit with ENABLED=no. For firewalld and nftables the unit's state decides alone,
  // and no state but `active` counts.
  const Case cases[] = {
      {"nothing installed", std::nullopt, {}, false},
      {"ufw enabled and running",
       "# comment\nENABLED=yes\nLOGLEVEL=low\n",
       {{"ufw.service", "active"}},
       true},
      {"ufw switched off, its unit still active",
       "ENABLED=no\n",
       {{"ufw.service", "active"}},
       false},
      {"ufw enabled, unit stopped", "ENABLED=yes\n", {{"ufw.service", "inactive"}}, false},
      {"ufw enabled but no unit state to be had", "ENABLED=yes\n", {}, false},
      {"ufw's last assignment wins",
       "ENABLED=yes\nENABLED=no\n",
       {{"ufw.service", "active"}},
       false},
      {"firewalld running", std::nullopt, {{"firewalld.service", "active"}}, true},
      {"firewalld failed", std::nullopt, {{"firewalld.service", "failed"}}, false},
      {"firewalld starting is not yet active",
       std::nullopt,
       {{"firewalld.service", "activating"}},
       false},
      {"nftables loaded",
       "ENABLED=no\n",
       {{"nftables.service", "active"}, {"ufw.service", "active"}},
       true},
  };
  for (const auto& c : cases) {
    TempDir root;
    if (c.ufw_conf) write_text(root / "etc/ufw/ufw.conf", *c.ufw_conf);
    // The root takes the place of `/`, so etc/ufw/ufw.conf is looked up inside the temporary
    // folder.
    StatusSources sources{root.path(), units(c.states), std::chrono::seconds(2)};
    const auto status = system_protection_status(sources);
    EXPECT_EQ(status.firewall_active, c.active) << c.what;
    // There is no daemon socket under this root, so the firewall's state must not leak into the
    // daemon's.
    EXPECT_FALSE(status.defender_active) << c.what;
  }
}

TEST(SystemStatus, ReadsTheClamavDaemonsEngineVersionFromItsSocket) {
  struct Case {
    const char* what;
    const char* reply;
    bool active;
    std::optional<std::string> version;
  };
  // The version is the text after `ClamAV ` up to the first slash or the line's end. A version
  // that is empty or has unexpected characters is dropped, yet the daemon counts as active; a
  // reply that does not start as ClamAV's does counts as no daemon.
  const Case cases[] = {
      {"a daemon's answer", "ClamAV 1.0.7/27123/Tue Dec 15 08:24:16 2026\n", true, "1.0.7"},
      {"without the database part", "ClamAV 0.103.11\n", true, "0.103.11"},
      {"a version with odd bytes", "ClamAV 1.0<script>/1/x\n", true, std::nullopt},
      {"an empty version", "ClamAV /27123/x\n", true, std::nullopt},
      {"something else on the socket", "UNKNOWN COMMAND\n", false, std::nullopt},
      {"nothing said", "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir root;
    FakeDaemon daemon(root / "run/clamav/clamd.ctl", c.reply);
    const auto status =
        system_protection_status(StatusSources{root.path(), {}, std::chrono::seconds(2)});
    EXPECT_EQ(status.defender_active, c.active) << c.what;
    EXPECT_EQ(status.defender_engine_version, c.version) << c.what;
    EXPECT_FALSE(status.firewall_active) << c.what;
    // In clamd's protocol the leading `n` marks a command that ends with a newline.
    EXPECT_EQ(daemon.asked(), "nVERSION\n") << c.what;
  }
}

TEST(SystemStatus, FollowsClamdConfAndGivesUpOnASilentDaemon) {
  {
    TempDir root;
    // The commented line names the usual path and must be ignored. The socket exists just at the
    // second path, taken below the root, so finding the daemon proves the file was followed.
    write_text(
        root / "etc/clamav/clamd.conf",
        "#LocalSocket /run/clamav/clamd.ctl\nLocalSocket /srv/clamd/sock\nFixStaleSocket true\n");
    FakeDaemon daemon(root / "srv/clamd/sock", "ClamAV 1.4.1/1/x\n");
    const auto status =
        system_protection_status(StatusSources{root.path(), {}, std::chrono::seconds(2)});
    EXPECT_TRUE(status.defender_active);
    EXPECT_EQ(status.defender_engine_version, "1.4.1");
  }
  {
    TempDir root;  // no socket at all
    EXPECT_FALSE(system_protection_status(StatusSources{root.path(), {}, std::chrono::seconds(2)})
                     .defender_active);
  }
  {
    TempDir root;
    FakeDaemon daemon(root / "run/clamav/clamd.ctl", "", false);
    const auto start = std::chrono::steady_clock::now();
    // The daemon reads the request but does not reply, so the 300 ms limit has to end the call.
    // The 3 second bound below leaves slack for a busy machine.
    const auto status =
        system_protection_status(StatusSources{root.path(), {}, std::chrono::milliseconds(300)});
    EXPECT_FALSE(status.defender_active);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

TEST(SystemStatus, ConfigurationLines) {
  // Spaces, letter case and a matched pair of quotes are tolerated. An unclosed quote, a second
  // word or a longer key such as XENABLED does not count as enabled.
  const std::pair<const char*, bool> ufw[] = {
      {"ENABLED=yes", true},         {"ENABLED=\"yes\"\n", true},
      {"  ENABLED = YES  \n", true}, {"#ENABLED=yes\n", false},
      {"ENABLED=yes please", false}, {"XENABLED=yes", false},
      {"ENABLED='no'", false},       {"", false},
      {"ENABLED=\"yes", false},
  };
  for (const auto& [conf, enabled] : ufw) EXPECT_EQ(read_ufw_enabled(conf), enabled) << conf;

  // The last LocalSocket line wins and the path must be absolute. LocalSocketGroup shares the
  // prefix but is a different key.
  const std::pair<const char*, std::optional<std::string>> clamd[] = {
      {"LocalSocket /run/clamav/clamd.ctl\n", "/run/clamav/clamd.ctl"},
      {"LocalSocket /a\nLocalSocket /b\n", "/b"},
      {"LocalSocket relative/sock", std::nullopt},
      {"# LocalSocket /a", std::nullopt},
      {"LocalSocketGroup clamav\nTCPSocket 3310", std::nullopt},
  };
  for (const auto& [conf, socket] : clamd) EXPECT_EQ(read_clamd_socket(conf), socket) << conf;
}

TEST(SystemStatus, AsksSystemctlForEachUnitWithinTheLimit) {
  TempDir dir;
  const auto systemctl = dir / "systemctl";
  // The script exits with 9 unless it is called as `is-active -- <unit>`, so the answers below
  // also prove the arguments. For an inactive unit it exits with 3, and the printed word is still
  // taken as the state.
  write_text(systemctl,
             "#!/bin/sh\n[ \"$1 $2\" = 'is-active --' ] || exit 9\n"
             "case \"$3\" in\n  firewalld.service) echo active;;\n  slow.service) sleep 30;;\n"
             "  *) echo inactive; exit 3;;\nesac\n");
  ::chmod(systemctl.c_str(), 0700);
  const UnitState state = systemctl_unit_state(systemctl, std::chrono::milliseconds(500));
  EXPECT_EQ(state("firewalld.service"), "active");
  EXPECT_EQ(state("nftables.service"), "inactive");
  // The script would sleep for 30 seconds; the 500 ms limit cuts it off, and the state is then
  // unknown rather than inactive.
  EXPECT_EQ(state("slow.service"), std::nullopt);
  // A systemctl that cannot be started also gives an unknown state and lets no exception out.
  EXPECT_EQ(systemctl_unit_state(dir / "missing", std::chrono::seconds(1))("ufw.service"),
            std::nullopt);

  TempDir root;
  // Joins the real caller to the status: with no ufw.conf under this root, the `active` printed
  // for firewalld is what turns the firewall on.
  const auto status =
      system_protection_status(StatusSources{root.path(), state, std::chrono::milliseconds(500)});
  EXPECT_TRUE(status.firewall_active);
}

TEST(SystemStatus, KeepsTheAnswersKeysWithNotesTrueOnThisSystem) {
  // Compared as text, so the order of the keys is pinned too, and a missing version must appear as
  // null rather than be left out.
  EXPECT_EQ(json::dump_compact(SystemProtectionStatus{}.to_json()),
            R"({"defender_active":false,"defender_engine_version":null,"firewall_active":false,)"
            R"("note":"Korvanel is the only malware scanner on this system."})");
  SystemProtectionStatus clamav{true, "1.0.7", true};
  // The dash's UTF-8 bytes stand in an ordinary literal between the raw ones, because a raw string
  // does not process escapes.
  EXPECT_EQ(json::dump_compact(clamav.to_json()),
            R"({"defender_active":true,"defender_engine_version":"1.0.7","firewall_active":true,)"
            R"("note":"Korvanel works beside the ClamAV daemon )"
            "\xE2\x80\x94"
            R"( both layers are active."})");
}

TEST(ChildProcess, DrainsBothPipesAndStopsAtTheLimit) {
  // 1 MiB on standard error would block a reader that waits for standard output first.
  const auto big =
      platform::run_child("/bin/sh", {"-c", "head -c 1048576 /dev/zero >&2; printf done; exit 3"},
                          std::chrono::seconds(20));
  EXPECT_EQ(big.out, "done");
  EXPECT_EQ(big.err.size(), 1048576u);
  // A non-zero exit is returned as a result and not thrown; the caller has to look at it.
  EXPECT_EQ(big.exit_code, 3);

  const auto slow =
      platform::run_child("/bin/sh", {"-c", "sleep 30"}, std::chrono::milliseconds(200));
  // A run past its limit is likewise reported through a flag.
  EXPECT_TRUE(slow.timed_out);

  // With an inherited terminal, cat would wait for input until the limit; the null device ends it
  // at once.
  const auto input = platform::run_child("/bin/cat", {}, std::chrono::seconds(5));
  EXPECT_EQ(input.out, "");  // standard input is the null device

  // A program that cannot be started has no result to report, so this case does throw.
  EXPECT_THROW(platform::run_child("/no/such/program", {}, std::chrono::seconds(1)), Error);
}

}  // namespace
}  // namespace korvanel::api
