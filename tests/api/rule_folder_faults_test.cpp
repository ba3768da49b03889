// What the rule folder's failed looks make of the rule set and the self-test: an entry gone by
// the time it is looked at held no rules of this run; one that cannot be looked at, or a
// sub-folder that cannot be listed, may hold any, so it is named and the self-test fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "api/self_test.h"
#include "scanner/yara_rules.h"
#include "signatures/signature_db.h"
#include "support/injected_faults.h"
#include "support/test_support.h"

namespace korvanel::api::self_test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> unreadable_paths(const yara::RuleSet& rules) {
  std::vector<std::string> out;
  for (const auto& file : rules.unreadable()) out.push_back(file.path);
  return out;
}

TEST(RuleFolderFaults, OnlyWhatIsGoneGoesUnnamed) {
  testing::TempDir dir;
  const fs::path rules_dir = dir / "rules";
  testing::write_text(rules_dir / "base.yar", "rule a { condition: true }");
  testing::write_text(rules_dir / "sub/more.yar", "rule c { condition: false }");
  fs::create_directories(dir / "tmp");
  const struct {
    const char* name;
    testing::FaultCall call;
    const char* name_end;
    int error;
    std::string named;  // the folder named unreadable; empty for none
  } cases[] = {
      {"sub-folder gone since it was listed", testing::FaultCall::Open, "rules/sub", ENOENT, ""},
      {"sub-folder that cannot be listed", testing::FaultCall::Open, "rules/sub", EACCES,
       (rules_dir / "sub").string()},
      {"sub-folder short of descriptors", testing::FaultCall::Open, "rules/sub", EMFILE,
       (rules_dir / "sub").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::FaultScope faults;
    testing::fail_next(c.call, c.name_end, c.error);
    std::ostringstream errors;
    const yara::RuleSet rules = yara::compile_rules_from(rules_dir, errors);
    EXPECT_EQ(testing::faults_fired(), 1);
    if (c.named.empty()) {
      EXPECT_THAT(unreadable_paths(rules), ::testing::IsEmpty());
      EXPECT_EQ(errors.str(), "");
    } else {
      EXPECT_THAT(unreadable_paths(rules), ::testing::ElementsAre(c.named));
      EXPECT_NE(errors.str().find(c.named), std::string::npos) << errors.str();
    }

    // Every look the self-test takes at the folder meets the fault.
    testing::clear_faults();
    testing::fail_next(c.call, c.name_end, c.error, 8);
    const SelfTestReport report = run_self_test(
        Environment{std::make_shared<const signatures::SignatureDb>(), rules_dir, dir / "tmp"});
    EXPECT_EQ(report.engine_status, c.named.empty() ? "OK" : "FAIL");
    const bool names_it =
        std::any_of(report.details.begin(), report.details.end(), [&](const std::string& line) {
          return !c.named.empty() && line.find(c.named) != std::string::npos;
        });
    EXPECT_EQ(names_it, !c.named.empty());
  }
}

}  // namespace
}  // namespace korvanel::api::self_test
