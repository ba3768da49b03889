// YARA rules: the rule files shipped in the resource folder "rules" compiled once per process
// into one shared rule set (or five built-in rules when no file compiles), and the scan of one
// file against it.
//
// Compiling happens once, under a once-initialisation guard: the first user builds the set, users
// that arrive meanwhile wait, and a build that fails inside the rule engine is tried again by the
// next user. The compiled set is read-only and shared by every thread; each scan makes its own
// scanner. Rule sources may not include other files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

struct YR_RULES;
struct YR_RULE;

namespace korvanel::yara {

// One matching rule.
struct YaraMatch {
  std::string rule;         // identifier, without namespace
  std::string severity;     // the string metadata "severity", else "Suspicious"
  std::string description;  // the string metadata "description", else the identifier

  bool operator==(const YaraMatch&) const = default;
};

Json to_json(const YaraMatch& match);

// A rule's metadata value as the rule declares it. Text that is not valid UTF-8 is a byte string.
struct MetaValue {
  enum class Kind : std::uint8_t { Boolean, Integer, Float, String, Bytes };
  Kind kind = Kind::String;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;  // String (UTF-8) and Bytes
};

struct RuleMeta {
  std::string key;
  MetaValue value;
};

// The metadata entries of a compiled rule, in declared order.
std::vector<RuleMeta> rule_metadata(const YR_RULE& rule);

// The match a rule gives: keys compared exactly, only string values count, the last one wins.
YaraMatch match_from_metadata(std::string_view identifier, std::span<const RuleMeta> metadata);

// A rule file (or folder of them) that is there but could not be read, and why.
struct UnreadableRuleFile {
  std::string path;
  std::string error;

  bool operator==(const UnreadableRuleFile&) const = default;
};

// A compiled rule set (owns the YR_RULES).
class RuleSet {
 public:
  explicit RuleSet(YR_RULES* rules) : rules_(rules) {}
  RuleSet(YR_RULES* rules, std::vector<UnreadableRuleFile> unreadable)
      : rules_(rules), unreadable_(std::move(unreadable)) {}
  RuleSet(RuleSet&& other) noexcept;
  RuleSet& operator=(RuleSet&& other) noexcept;
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;
  ~RuleSet();

  YR_RULES* get() const { return rules_; }
  // Identifiers of every rule in the set, private ones included, in compiled order.
  std::vector<std::string> rule_identifiers() const;

  // The rule files that were there but could not be read when the set was compiled: their rules
  // are missing from it.
  const std::vector<UnreadableRuleFile>& unreadable() const { return unreadable_; }

  // What the set was compiled from: equal for sets of the same rule sources, different whenever
  // one changed ("none" for a set built without them). A scan-cache row is trusted only for it.
  const std::string& identity() const { return identity_; }
  void set_identity(std::string identity) { identity_ = std::move(identity); }

 private:
  YR_RULES* rules_;
  std::vector<UnreadableRuleFile> unreadable_;
  std::string identity_ = "none";
};

// One of the built-in rules: its entry name and source.
struct BuiltinRule {
  std::string_view name;
  std::string_view source;
};

// powershell, packed_pe, office_macro, downloader_batch, ransomware, in this order.
std::span<const BuiltinRule> builtin_rules();

// Compiles every file ending in exactly ".yar" or ".yara" found under `rules_dir` (sub-folders
// followed, each folder once), in the order found; when none compiles, the built-in rules. Every
// problem is written to `errors` as one line and compiling goes on. A missing folder (or none
// given) selects the built-in rules silently. A rule file, or a folder of them, that is there but
// cannot be read (tried three times) is written as "[korvanel] yara: cannot read rule file {}:
// {}" (or "... rule folder ...") and kept in the set's unreadable(). Throws only when the rule
// engine itself fails.
RuleSet compile_rules_from(const std::optional<std::filesystem::path>& rules_dir,
                           std::ostream& errors);

// One rule source on its own, as compile_rules_from compiles each file: `label` names it in the
// error lines written to `errors`. A source that does not compile gives a set without rules (no
// built-in fallback). Throws only when the rule engine itself fails.
RuleSet compile_rule_source(std::string label, std::string source, std::ostream& errors);

// compile_rules_from with resources_dir("rules") and standard error.
RuleSet compile_rules();

// YARA_RULES: the process's rule set, compiled on first use and never rebuilt.
const RuleSet& compiled_rules();

// The largest file a scan reads; larger files are not scanned.
inline constexpr std::uint64_t kMaxScanBytes = 262'144'000;

// How long a scan of `size` bytes may run before it is given up: a few seconds, and more for a
// large file, far beyond what the shipped rules need, so that only a file built to make some
// rule slow (or a rule file of the user's that is slow on everything) reaches it. Such a file is
// not scanned whole, so it is never taken for clean.
std::chrono::nanoseconds scan_time_bound(std::uint64_t size);

// The matching non-private rules for the file at `path`, in the scanner's order. Never fails:
// no rule set, a file that cannot be opened as a regular file, one larger than `max_bytes`, or a
// scan error all give the empty list. The file is mapped, not copied.
std::vector<YaraMatch> scan_file(const RuleSet* rules, const std::filesystem::path& path,
                                 std::uint64_t max_bytes = kMaxScanBytes);

// The same, but nothing when the file could not be opened or mapped, or its scan did not reach
// the end (see scan_whole): such a file was not scanned whole, which the caller must not take for
// clean. No rule set, or a file larger than `max_bytes`, still gives the empty list.
std::optional<std::vector<YaraMatch>> scan_file_whole(const RuleSet* rules,
                                                      const std::filesystem::path& path,
                                                      std::uint64_t max_bytes = kMaxScanBytes);

// Where the bytes to scan live. A mapping of a file may fault when another process truncates the
// file meanwhile, and the scan catches that; memory of our own cannot, and is scanned without
// libyara's fault guard, which installs process-wide signal handlers around every scan and, with
// many scan threads, made them queue on the kernel's signal lock.
enum class Memory : std::uint8_t { Mapped, Owned };

// The matches over bytes in memory, or nothing when the scan stopped before their end: it ran
// past `time_bound` (by default scan_time_bound of their size), some mapped bytes could not be
// read (the file shrank under its mapping), or the rule engine failed (out of memory, too many
// matches to follow). Each means the bytes were not all scanned.
std::optional<std::vector<YaraMatch>> scan_whole(
    const RuleSet& rules, std::span<const std::uint8_t> bytes, Memory memory,
    std::optional<std::chrono::nanoseconds> time_bound = std::nullopt);

// scan_whole, where a scan that stopped early gives no matches.
std::vector<YaraMatch> scan_bytes(const RuleSet& rules, std::span<const std::uint8_t> bytes,
                                  Memory memory = Memory::Mapped);

// scan_whole over a mapping of a file.
std::optional<std::vector<YaraMatch>> scan_mapped(const RuleSet& rules,
                                                  std::span<const std::uint8_t> bytes);

}  // namespace korvanel::yara
