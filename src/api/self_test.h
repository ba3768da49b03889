// The engine self-test: six checks around the EICAR test file that tell the user whether the
// detection engine works. The signature database knows the EICAR digest and was loaded from its
// file (when one is there); a temporary EICAR file can be written and hashed; the hash is the
// canonical one; the verdict every scan gives a file (the pipeline's layers, with the scans' rules)
// judges the test file whole and reports it as EICAR; YARA rule files are present and every one
// of them could be read; and the classifier's model version.
//
// A run never fails (problems end as FAIL lines, or as a PASS line carrying the error for the
// temporary file) and keeps no state: it holds one database handle for its whole length, so a hot
// swap during it changes nothing, and its temporary file carries a fresh UUID, so runs at the same
// time never share a file. The start-up task runs it once, a minute after start, when the user
// asked for it, and tells the result in a notification (and an alert on failure).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.h"
#include "scanner/yara_rules.h"
#include "signatures/signature_db.h"
#include "util/json.h"
#include "util/runtime.h"

namespace korvanel::api::self_test {

// The 68-byte EICAR anti-virus test file, assembled at run time so that neither the source nor
// the program file holds it whole (a scanner on the build machine would quarantine them).
std::string eicar_bytes();

struct SelfTestReport {
  std::string engine_status;  // "OK" when all six checks passed, else "FAIL"
  bool eicar_detected = false;
  std::uint64_t signature_db_count = 0;
  std::uint64_t yara_rule_count = 0;  // rules in the compiled set the scans use, not files
  std::string model_version;
  std::uint32_t tests_passed = 0;
  std::uint32_t tests_total = 6;
  std::vector<std::string> details;  // six lines, "PASS  ..." or "FAIL  ..."

  // The eight keys in field order.
  Json to_json() const;
};

// What a run looks at; the program's are the current signature database, the resource folder
// "rules", the user's temporary folder and the process's compiled rule set. Without a rule set,
// the run compiles the rule files of `rules_dir` for its count.
struct Environment {
  std::shared_ptr<const signatures::SignatureDb> db;
  std::filesystem::path rules_dir;
  std::filesystem::path temp_dir;
  const yara::RuleSet* rules = nullptr;
};
Environment program_environment();

// Files under `rules_dir` (sub-folders included, links not followed) whose extension is "yar" or
// "yara" in any letter case; 0 when the folder is missing. Unreadable entries are skipped.
std::uint64_t count_rule_files(const std::filesystem::path& rules_dir);

SelfTestReport run_self_test(const Environment& environment);
SelfTestReport run_self_test();

// "{} sigs · {} YARA rules · model {} · {}/{} tests"
std::string summary_line(const SelfTestReport& report, std::string_view language = "en");

// The start-up task: waits 60 s on `sleeper` (a stop ends it), then, when self_test_on_startup is
// on, runs the self-test from `environment()`, shows the notification and, when the engine
// failed, records a "self_test_failed" alert.
void run_startup_self_test(AppHandle& app, Sleeper& sleeper,
                           const std::function<Environment()>& environment);

// The program's task: the runtime's sleeper and the program's environment.
void run_startup_self_test(std::shared_ptr<AppHandle> app);

}  // namespace korvanel::api::self_test
