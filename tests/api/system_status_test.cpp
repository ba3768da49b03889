#include "api/system_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/child_process.h"
#include "support/test_support.h"
#include "util/error.h"

namespace korvanel::api {
namespace {

using korvanel::testing::TempDir;
using korvanel::testing::write_text;

// A stand-in for PowerShell that answers each query with the text given.
std::filesystem::path fake_powershell(const TempDir& dir, const std::string& defender,
                                      const std::string& firewall) {
  const auto script = dir / "powershell";
  write_text(dir / "defender.out", defender);
  write_text(dir / "firewall.out", firewall);
  write_text(script, "#!/bin/sh\ncase \"$4\" in\n  Get-Mp*) cat '" + (dir / "defender.out").string() +
                         "';;\n  *) cat '" + (dir / "firewall.out").string() + "';;\nesac\n");
  ::chmod(script.c_str(), 0700);
  return script;
}

struct StatusCase {
  const char* defender;
  const char* firewall;
  bool defender_active;
  std::optional<std::string> version;
  bool firewall_active;
};

TEST(SystemStatus, ReadsEachOutputShape) {
  const StatusCase cases[] = {
      {R"({"RealTimeProtectionEnabled":true,"AMEngineVersion":"1.1.24"})", "3\n", true, "1.1.24", true},
      {R"({"RealTimeProtectionEnabled":"True","AMEngineVersion":5})", "0", false, std::nullopt, false},
      {R"({"RealTimeProtectionEnabled":false,"AMEngineVersion":""})", "+2", false, "", true},
      {R"([{"RealTimeProtectionEnabled":true}])", "-1", false, std::nullopt, false},
      {R"({"RealTimeProtectionEnabled":true} x)", "4294967296", false, std::nullopt, false},
      {"", "", false, std::nullopt, false},
      {"error: not found", " 12 \r\n", false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto status = system_protection_status(fake_powershell(dir, c.defender, c.firewall));
    EXPECT_EQ(status.defender_active, c.defender_active) << c.defender;
    EXPECT_EQ(status.defender_engine_version, c.version) << c.defender;
    EXPECT_EQ(status.firewall_active, c.firewall_active) << c.firewall;
  }
}

TEST(SystemStatus, WithoutPowerShellEverythingIsDefault) {
  EXPECT_EQ(find_powershell(), std::nullopt);
  EXPECT_EQ(json::dump_compact(system_protection_status(std::nullopt).to_json()),
            R"({"defender_active":false,"defender_engine_version":null,"firewall_active":false,)"
            R"("note":"Korvanel is your only on-demand scanner. Consider enabling Windows )"
            R"(Defender for layered defense."})");
  SystemProtectionStatus on;
  on.defender_active = true;
  EXPECT_EQ(on.note(), "Korvanel is augmenting Windows Defender \xE2\x80\x94 both layers are active.");
}

TEST(ChildProcess, DrainsBothPipesAndStopsAtTheLimit) {
  // 1 MiB on standard error would block a reader that waits for standard output first.
  const auto big = platform::run_child(
      "/bin/sh", {"-c", "head -c 1048576 /dev/zero >&2; printf done; exit 3"},
      std::chrono::seconds(20));
  EXPECT_EQ(big.out, "done");
  EXPECT_EQ(big.err.size(), 1048576u);
  EXPECT_EQ(big.exit_code, 3);

  const auto slow = platform::run_child("/bin/sh", {"-c", "sleep 30"}, std::chrono::milliseconds(200));
  EXPECT_TRUE(slow.timed_out);

  const auto input = platform::run_child("/bin/cat", {}, std::chrono::seconds(5));
  EXPECT_EQ(input.out, "");  // standard input is the null device

  EXPECT_THROW(platform::run_child("/no/such/program", {}, std::chrono::seconds(1)), Error);
}

}  // namespace
}  // namespace korvanel::api
