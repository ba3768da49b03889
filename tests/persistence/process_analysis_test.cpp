/*
 * Checks how a snapshot of processes becomes a list of scored findings, first with hand-built
 * snapshots and then with real child processes. The table tests build a ProcessInfo per row, pass
 * them all to analyze in one snapshot and look up each row's finding by pid. The real-process
 * tests copy /bin/sleep under a telling name or place, start it, wait for the exec and then scan
 * the running system. The expected scores are sums over the signals, so changing the weight of one
 * signal breaks several rows at once.
 */
#include "persistence/process_analysis.h"

#include <gtest/gtest.h>

#include "platform/spawned_process.h"
#include "platform/user_dirs.h"
#include "support/test_support.h"

namespace korvanel::persistence::processes {
namespace {

using platform::ProcessInfo;

// Fields not set here, such as image_deleted, keep the defaults of ProcessInfo. An empty image
// stands for a process whose path is unknown, so rows without one are scored on name, parent and
// arguments alone.
ProcessInfo process(std::uint32_t pid, std::string name, std::uint32_t parent,
                    std::vector<std::string> args, std::string image = {}) {
  ProcessInfo p;
  p.pid = pid;
  p.name = std::move(name);
  p.parent_pid = parent;
  p.command_line = std::move(args);
  p.image_path = std::move(image);
  return p;
}

// One table row. The subject goes into the snapshot whole, but its finding is looked up by pid
// alone, so pids must be unique within a table and differ from those of the added parents.
struct Case {
  const char* what;
  ProcessInfo subject;
  std::uint32_t score;  // 0: not reported
  // Compared as a whole vector, so the order of the signals counts as well as their text.
  std::vector<std::string> signals;
};

// Each case's subject is found with its score, signals and severity, or (score 0) not at all.
template <std::size_t N>
void expect_findings(const std::vector<ProcessFinding>& findings, const Case (&cases)[N]) {
  for (const auto& c : cases) {
    const auto it = std::find_if(findings.begin(), findings.end(),
                                 [&](const auto& f) { return f.pid == c.subject.pid; });
    if (c.score == 0) {
      // A score of 0 means that the process has no finding at all, not a finding with score 0.
      // Such a row may still match a signal whose weight is too low to be reported.
      EXPECT_EQ(it, findings.end()) << c.what;
      continue;
    }
    // Stops before the end iterator is dereferenced below. ASSERT returns from this helper only,
    // so the remaining rows go unchecked while the calling test carries on.
    ASSERT_NE(it, findings.end()) << c.what;
    EXPECT_EQ(it->risk_score, c.score) << c.what;
    EXPECT_EQ(it->signals, c.signals) << c.what;
    // Ties severity to the score without fixing the bands; literal names are checked in
    // FindingFields (50 is Medium) and in the disguised PowerShell test (120 is Critical).
    EXPECT_EQ(it->severity, severity_for_score(c.score)) << c.what;
  }
}

TEST(ProcessAnalysis, ScoringTable) {
  // The parents every case may name.
  const std::vector<ProcessInfo> parents = {
      process(10, "WINWORD.EXE", 1, {"winword"}),
      process(11, "svchost.exe", 1, {"svchost", "-k", "netsvcs"}),
  };
  const std::string ps_image = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  // Weights can be read off by comparing rows. An encoded command alone gives 50 (pid 114), a
  // hidden window adds 20 (pid 100: 70) and -NoProfile adds 10 (pid 101: 60), while the short -nop
  // in pid 100 yields no signal. IEX appears twice in pid 103 but is listed once. The path of pid
  // 111 lies under both Users\Public and AppData\Roaming, yet only the Roaming signal appears: 50
  // + 25 = 75, where Public alone gives 50 + 35 = 85 in pid 112.
  const Case cases[] = {
      {"encoded, hidden",
       process(100, "powershell.exe", 1,
               {"powershell.exe", "-nop", "-w", "hidden", "-enc", "SQBFAFgA"}, ps_image),
       70,
       {"PowerShell -EncodedCommand at runtime", "PowerShell hidden window"}},
      {"name in any case",
       process(101, "PowerShell.EXE", 1, {"x", "-EncodedCommand", "A", "-NoProfile"}),
       60,
       {"PowerShell -EncodedCommand at runtime", "PowerShell -NoProfile"}},
      {"not PowerShell itself",
       process(102, "powershell_ise.exe", 1, {"x", "-enc", "A", "-windowstyle", "hidden"}),
       0,
       {}},
      {"download and run",
       process(103, "pwsh", 1, {"pwsh", "-c", "IEX", "(x.DownloadString('u'));iex"}),
       75,
       {"PowerShell DownloadString in command line", "PowerShell Invoke-Expression / IEX"}},
      {"Office parent",
       process(104, "cmd.exe", 10, {"cmd.exe", "/c", "x"}),
       60,
       {"Office app 'WINWORD.EXE' spawned script host 'cmd.exe'"}},
      {"service host parent alone", process(105, "cmd.exe", 11, {"cmd.exe"}), 0, {}},
      {"service host parent and TEMP image",
       process(106, "cmd.exe", 11, {"cmd.exe"}, "C:\\Windows\\Temp\\cmd.exe"),
       65,
       {"Service host 'svchost.exe' spawned shell 'cmd.exe' (uncommon)",
        "Process running from a TEMP folder"}},
      {"squiblydoo",
       process(107, "regsvr32.exe", 1, {"regsvr32", "/s", "/i:http://x/a.sct", "scrobj.dll"}),
       120,
       {"regsvr32.exe command line contains HTTP URL", "regsvr32 /i:http (Squiblydoo)"}},
      {"rundll32 javascript",
       process(108, "rundll32.exe", 1, {"rundll32", "javascript:fetch('https://x')"}),
       120,
       {"rundll32.exe command line contains HTTP URL", "rundll32 javascript: protocol"}},
      {"mshta remote",
       process(109, "MSHTA.EXE", 1, {"mshta", "https://x/a.hta"}),
       60,
       {"mshta loading remote .hta"}},
      {"local temp image alone",
       process(110, "a.exe", 1, {"a"}, "C:\\Users\\x\\AppData\\Local\\Temp\\a.exe"),
       0,
       {}},
      {"first image row only",
       process(111, "powershell.exe", 1, {"p", "-enc", "x"},
               "C:\\Users\\Public\\AppData\\Roaming\\p.exe"),
       75,
       {"PowerShell -EncodedCommand at runtime", "Process running from AppData\\Roaming"}},
      {"public image",
       process(112, "powershell.exe", 1, {"p", "-enc", "x"}, "C:\\Users\\Public\\p.exe"),
       85,
       {"PowerShell -EncodedCommand at runtime", "Process running from \\Users\\Public\\"}},
      {"random ProgramData folder",
       process(113, "powershell.exe", 1, {"p", "-enc", "x"}, "C:\\ProgramData\\A1B2C3D4\\p.exe"),
       75,
       {"PowerShell -EncodedCommand at runtime",
        "Process running from ProgramData with random-looking folder 'a1b2c3d4'"}},
      {"plain ProgramData folder",
       process(114, "powershell.exe", 1, {"p", "-enc", "x"}, "C:\\ProgramData\\Vendor\\p.exe"),
       50,
       {"PowerShell -EncodedCommand at runtime"}},
      {"parent not in the snapshot", process(115, "cmd.exe", 4242, {"cmd"}), 0, {}},
  };
  // Parents must be in the same snapshot, since a parent's name is found through its pid; pid 115
  // names the absent 4242 and gets no finding.
  std::vector<ProcessInfo> snapshot = parents;
  for (const auto& c : cases) snapshot.push_back(c.subject);
  const auto findings = analyze(snapshot);
  expect_findings(findings, cases);
  // Findings keep the snapshot's order.
  for (std::size_t i = 1; i < findings.size(); ++i) EXPECT_LT(findings[i - 1].pid, findings[i].pid);
}

TEST(ProcessAnalysis, FindingFields) {
  // "cmd" and the joining space take 4 characters, so 396 more make a command line of exactly 400.
  const std::string long_arg(400 - 4, 'a');
  const std::vector<ProcessInfo> snapshot = {
      process(10, "WINWORD.EXE", 1, {"winword"}),
      process(20, "cmd.exe", 10, {"cmd", long_arg}, "C:\\Windows\\cmd.exe"),  // 400 characters
      process(21, "cmd.exe", 10, {"cmd", long_arg + "b"}),                    // 401
      process(22, "powershell.exe", 0, {"powershell", "-enc", "\xff"}),       // no parent
      process(23, "cmd.exe", 999, {"cmd"}),
  };
  const auto findings = analyze(snapshot);
  // Pids 20, 21 and 22 are reported; the Office process itself and the child of the absent 999 are
  // not. It must be an ASSERT because the lines below index the list.
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[0].command_line, "cmd " + long_arg);
  EXPECT_EQ(findings[0].parent_name, "WINWORD.EXE");
  EXPECT_EQ(findings[0].exe_path, "C:\\Windows\\cmd.exe");
  // At 401 characters the text is cut to its first 400 and an ellipsis is added, whereas the
  // 400-character line above stays whole.
  EXPECT_EQ(findings[1].command_line, "cmd " + long_arg + "\u2026");
  EXPECT_EQ(findings[2].parent_pid, 0u);
  EXPECT_EQ(findings[2].parent_name, "");
  // The byte 0xFF is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD. Comparing the
  // dumped text also fixes the order of the keys.
  EXPECT_EQ(to_json(findings[2]).dump(),
            "{\"pid\":22,\"name\":\"powershell.exe\",\"parent_name\":\"\",\"parent_pid\":0,"
            "\"exe_path\":\"\",\"command_line\":\"powershell -enc \xEF\xBF\xBD\",\"risk_score\":50,"
            "\"signals\":[\"PowerShell -EncodedCommand at runtime\"],\"severity\":\"Medium\"}");
  EXPECT_TRUE(analyze({}).empty());
}

TEST(ProcessAnalysis, FindsARealProcessDisguisedAsEncodedPowerShell) {
  testing::TempDir dir;
  const auto program = dir / "powershell.exe";
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // The first string is the whole argv[0], which sleep doesn't parse, so it only acts on "30" and
  // stays alive for the scan. The flags are still found although they sit inside a single
  // argument.
  testing::SpawnedProcess child(
      program, {"powershell.exe -NoProfile -WindowStyle Hidden -EncodedCommand SQBFAFgA", "30"});
  ASSERT_GT(child.pid(), 0);
  // Scanning before the exec would find the child without the name, image and arguments expected
  // below.
  ASSERT_TRUE(child.wait_for_exec(program));

  const Json all = analyze_processes_now();
  const Json* mine = nullptr;
  for (const auto& finding : all) {
    if (finding["pid"] == child.pid()) mine = &finding;
  }
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ((*mine)["name"], "powershell.exe");
  EXPECT_EQ((*mine)["parent_pid"], ::getpid());
  // The path is made canonical because the temporary folder may be reached through a symbolic
  // link.
  EXPECT_EQ((*mine)["exe_path"], std::filesystem::canonical(program).string());
  EXPECT_EQ((*mine)["command_line"],
            "powershell.exe -NoProfile -WindowStyle Hidden -EncodedCommand SQBFAFgA 30");
  // The test's own folders lie in the temporary folder.
  EXPECT_EQ((*mine)["risk_score"], 120);
  EXPECT_EQ((*mine)["signals"],
            Json({"PowerShell -EncodedCommand at runtime", "PowerShell -NoProfile",
                  "PowerShell hidden window", "Process running from a temporary folder"}));
  EXPECT_EQ((*mine)["severity"], "Critical");
}

TEST(ProcessAnalysis, LinuxImageRows) {
  // Fixed folders are passed in, so the rows don't depend on the user or environment running the
  // test.
  ImagePlaces places;
  places.temp_folders = {"/tmp", "/var/tmp", "/dev/shm", "/home/u/tmp"};
  places.cache_folder = "/home/u/.cache";
  places.downloads_folder = "/home/u/Downloads";
  // Linux appends " (deleted)" to the target of /proc/<pid>/exe once the file is unlinked; this
  // imitates that and sets the flag. The row is taken by value, so the change stays in the
  // returned copy.
  const auto deleted = [](ProcessInfo p) {
    p.image_deleted = true;
    p.image_path += " (deleted)";
    return p;
  };
  // A temporary folder weighs 40, too little to be reported alone (pids 201 and 203), and a hidden
  // folder within it adds 20 to reach 60 (pid 200). A deleted file weighs 50 and is reported alone
  // under /home (pid 204), but not under /usr/sbin (pid 206). In pid 209, /tmpfoo must not match
  // /tmp, and -enc doesn't count for a program that isn't PowerShell.
  const Case cases[] = {
      {"hidden folder in shared memory",
       process(200, "kworkerd", 1, {"kworkerd"}, "/dev/shm/.x/kworkerd"),
       60,
       {"Process running from a temporary folder",
        "Process running from a hidden folder in a temporary folder"}},
      {"temporary folder alone", process(201, "a", 1, {"a"}, "/var/tmp/a"), 0, {}},
      {"the user's TMPDIR, with an encoded PowerShell",
       process(202, "pwsh", 1, {"pwsh", "-enc", "x"}, "/home/u/tmp/pwsh"),
       90,
       {"PowerShell -EncodedCommand at runtime", "Process running from a temporary folder"}},
      {"a hidden file is not a hidden folder", process(203, "x", 1, {"x"}, "/tmp/.x"), 0, {}},
      {"deleted after it started",
       deleted(process(204, "tool", 1, {"tool"}, "/home/u/bin/tool")),
       50,
       {"Executable deleted after the process started"}},
      {"deleted from a temporary folder",
       deleted(process(205, "t", 1, {"t"}, "/tmp/t")),
       90,
       {"Process running from a temporary folder", "Executable deleted after the process started"}},
      {"a package upgrade replaced it",
       deleted(process(206, "sshd", 1, {"sshd"}, "/usr/sbin/sshd")),
       0,
       {}},
      {"cache folder",
       process(207, "pwsh", 1, {"pwsh", "-enc", "x"}, "/home/u/.cache/x/pwsh"),
       75,
       {"PowerShell -EncodedCommand at runtime", "Process running from the user's cache folder"}},
      {"downloads folder",
       process(208, "pwsh", 1, {"pwsh", "-enc", "x"}, "/home/u/Downloads/pwsh"),
       75,
       {"PowerShell -EncodedCommand at runtime", "Process running from the Downloads folder"}},
      {"a name that only starts like the folder",
       process(209, "x", 1, {"x", "-enc"}, "/tmpfoo/x"),
       0,
       {}},
  };
  std::vector<ProcessInfo> snapshot;
  for (const auto& c : cases) snapshot.push_back(c.subject);
  expect_findings(analyze(snapshot, places), cases);
}

// Real programs the test starts: one hidden in a dot-folder of the temporary folder, one whose
// file is removed once it runs.
TEST(ProcessAnalysis, FindsRealProcessesRunningFromAHiddenTempFolderOrADeletedFile) {
  const std::filesystem::path temp = platform::temp_dir();
  testing::TempDir dir;
  const auto hidden = temp / ".x" / "kworkerd";
  std::filesystem::create_directories(hidden.parent_path());
  // Overwriting lets the test run again when an earlier run ended before the cleanup on its last
  // line; the folder name is fixed, so the old copy would otherwise make copy_file throw.
  std::filesystem::copy_file("/bin/sleep", hidden,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(hidden, std::filesystem::perms::owner_all);
  const auto gone = dir / "tool";
  std::filesystem::copy_file("/bin/sleep", gone);
  std::filesystem::permissions(gone, std::filesystem::perms::owner_all);

  testing::SpawnedProcess hidden_child(hidden, {"kworkerd", "30"});
  testing::SpawnedProcess gone_child(gone, {"tool", "30"});
  ASSERT_TRUE(hidden_child.wait_for_exec(hidden));
  ASSERT_TRUE(gone_child.wait_for_exec(gone));
  // Removed only after the exec, which needs the file; Linux keeps the running image alive after
  // its name is gone.
  std::filesystem::remove(gone);

  const Json all = analyze_processes_now();
  // Gives a null Json when the pid has no finding, so the comparison below fails plainly instead
  // of reading a missing entry.
  const auto signals_of = [&](pid_t pid) {
    for (const auto& finding : all) {
      if (finding["pid"] == pid) return finding["signals"];
    }
    return Json();
  };
  EXPECT_EQ(signals_of(hidden_child.pid()),
            Json({"Process running from a temporary folder",
                  "Process running from a hidden folder in a temporary folder"}));
  const Json gone_signals = signals_of(gone_child.pid());
  ASSERT_TRUE(gone_signals.is_array());
  // The deletion signal comes after the folder signals, as in the table row for pid 205, so the
  // last entry is enough and the temporary-folder signal before it doesn't matter.
  EXPECT_EQ(gone_signals.back(), "Executable deleted after the process started");
  std::filesystem::remove_all(hidden.parent_path());
}

}  // namespace
}  // namespace korvanel::persistence::processes
