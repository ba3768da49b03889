// The files read from a chosen resources folder: each one is judged as its folder is, on the handle
// it is read through, so a rule file, a signature database or a blocklist another user can rewrite
// is never read. Giving a file to another user needs root; without it those cases skip.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "network/blocklist.h"
#include "paths.h"
#include "platform/private_files.h"
#include "scanner/yara_rules.h"
#include "signatures/signature_db.h"
#include "support/test_support.h"

namespace korvanel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

constexpr uid_t kOtherUser = 65534;

// How a file is spoiled: its mode, whether another user owns it, whether the user's group has
// another member.
struct Spoil {
  const char* name;
  unsigned mode;
  bool other_owner;
  bool group_shared;
  const char* refusal;  // how the refusal starts after the path's first mention; "" when read
};

const Spoil kSpoils[] = {
    {"a file of ours for reading only", 0644, false, false, ""},
    {"a file writable by all", 0666, false, false, "others can write to "},
    {"a file writable by a group another account is in", 0664, false, true, "others can write to "},
    {"a file writable by the user's group alone", 0664, false, false, ""},
    {"a file of another user", 0644, true, false, " belongs to another user (uid 65534)"},
};

void apply(const Spoil& spoil, const fs::path& file) {
  ASSERT_EQ(::chmod(file.c_str(), spoil.mode), 0) << file;
  if (spoil.other_owner) {
    ASSERT_EQ(::lchown(file.c_str(), kOtherUser, kOtherUser), 0) << file;
  }
}

TEST(OpenResourceFile, TheFileIsJudgedAsItsFolderIs) {
  for (const Spoil& spoil : kSpoils) {
    if (spoil.other_owner && ::geteuid() != 0) continue;
    const testing::GroupMembersScope members(spoil.group_shared);
    TempDir dir;
    const fs::path file = dir / "resources/data/list.bin";
    write_text(file, "bytes");
    apply(spoil, file);
    const std::string text = testing::error_of([&] { (void)open_resource_file(file); });
    if (*spoil.refusal == '\0') {
      EXPECT_EQ(text, "no error") << spoil.name;
    } else {
      EXPECT_NE(text.find(spoil.refusal), std::string::npos) << spoil.name << ": " << text;
      EXPECT_NE(text.find(file.string()), std::string::npos) << spoil.name << ": " << text;
    }
  }
}

// The folders above count too, and a link inside a chosen folder leads to a file judged where it
// really is.
TEST(OpenResourceFile, TheFoldersAboveTheRealFileCount) {
  TempDir dir;
  write_text(dir / "real/rules/a.yar", "rule");
  fs::create_directories(dir / "resources/rules");
  fs::create_directory_symlink(dir / "real/rules", dir / "resources/rules/linked");
  EXPECT_EQ(
      testing::error_of([&] { (void)open_resource_file(dir / "resources/rules/linked/a.yar"); }),
      "no error");
  ASSERT_EQ(::chmod((dir / "real/rules").c_str(), 0777), 0);
  EXPECT_NE(testing::error_of([&] {
              (void)open_resource_file(dir / "resources/rules/linked/a.yar");
            }).find("others can write to " + (dir / "real/rules").string()),
            std::string::npos);
}

// Each reader of the resources goes through the check: a rule file is named as unreadable and
// brings no rules, a signature database is unloaded, a blocklist is an error.
TEST(ResourceReaders, AFileAnotherUserCanChangeIsNotRead) {
  const std::string rule = "rule planted_rule { strings: $a = \"thesis notes\" condition: $a }\n";
  for (const Spoil& spoil : kSpoils) {
    if (spoil.other_owner && ::geteuid() != 0) continue;
    const testing::GroupMembersScope members(spoil.group_shared);
    const bool read = *spoil.refusal == '\0';
    TempDir dir;

    const fs::path rule_file = dir / "rules/planted.yar";
    write_text(rule_file, rule);
    apply(spoil, rule_file);
    std::ostringstream errors;
    const yara::RuleSet rules = yara::compile_rules_from(dir / "rules", errors);
    const auto ids = rules.rule_identifiers();
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "planted_rule") != ids.end(), read) << spoil.name;
    EXPECT_EQ(rules.unreadable().empty(), read) << spoil.name << ": " << errors.str();

    fs::create_directories(dir / "data");
    const fs::path db_file = dir / "data/signatures.bin";
    fs::copy_file(fs::path(KORVANEL_SOURCE_RESOURCES) / "data/signatures.bin", db_file);
    apply(spoil, db_file);
    std::ostringstream db_errors;
    const auto db = signatures::load_db_from(
        std::nullopt, [&] { return db_file; }, db_errors, 1);
    EXPECT_EQ(!db->load_error().has_value(), read) << spoil.name << ": " << db_errors.str();

    const fs::path list_file = dir / "data/malicious_urls.bin";
    fs::copy_file(fs::path(KORVANEL_SOURCE_RESOURCES) / "data/malicious_urls.bin", list_file);
    apply(spoil, list_file);
    const std::string list_error =
        testing::error_of([&] { (void)network::Blocklist::read_file(list_file); });
    EXPECT_EQ(list_error == "no error", read) << spoil.name << ": " << list_error;
  }
}

}  // namespace
}  // namespace korvanel
