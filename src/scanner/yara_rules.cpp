#include "scanner/yara_rules.h"

#include <fmt/format.h>
#include <yara.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include "paths.h"
#include "platform/dir_walker.h"
#include "platform/file_open.h"
#include "platform/mapped_file.h"
#include "scanner/file_hash.h"
#include "platform/user_dirs.h"
#include "util/error.h"
#include "util/os_error.h"
#include "util/text.h"

namespace korvanel::yara {
namespace {

constexpr int kMaxReportedCompileErrors = 5;

constexpr std::array<const char*, 3> kExternalVariables = {"filepath", "filename", "extension"};

constexpr std::string_view kPowerShellRule = R"(/*
  PowerShell started with a base64-encoded command, directly or decoded and run in place.
*/
rule Korvanel_PowerShell_EncodedCommand
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "PowerShell launched with base64 encoded command"
    strings:
        $a1 = "powershell" nocase ascii wide
        $a2 = "pwsh" nocase ascii wide
        $b1 = "-EncodedCommand" nocase ascii wide
        $b2 = "-enc " nocase ascii wide
        $b3 = "-e " nocase ascii wide
        $c1 = "FromBase64String" nocase ascii wide
        $c2 = "[Convert]::FromBase64" nocase ascii wide
        $d1 = "IEX" nocase ascii wide
        $d2 = "Invoke-Expression" nocase ascii wide
        $d3 = "DownloadString" nocase ascii wide
    condition:
        (1 of ($a*)) and ((1 of ($b*)) or (1 of ($c*) and 1 of ($d*)))
}
)";

constexpr std::string_view kPackedPeRule = R"(/*
  PE files carrying section names that common packers leave behind; the PE heuristic covers the
  less obvious cases.
*/
rule Korvanel_Packed_PE_Indicators
{
    meta:
        author = "Korvanel"
        severity = "Suspicious"
        description = "PE binary contains common packer section markers"
    strings:
        $mz = { 4D 5A }
        $upx0 = "UPX0"
        $upx1 = "UPX1"
        $upx_sig = "UPX!"
        $themida = ".themida" nocase
        $aspack = ".aspack" nocase
        $mpress = ".MPRESS" nocase
        $petite = ".petite" nocase
    condition:
        $mz at 0 and 1 of ($upx0, $upx1, $upx_sig, $themida, $aspack, $mpress, $petite)
}
)";

constexpr std::string_view kOfficeMacroRule = R"(/*
  Office documents whose VBA macros run by themselves and fetch or launch something. Program
  files ("MZ") are left out: the debug symbols of many system libraries hold the same words.
*/
rule Korvanel_Office_Macro_AutoExec
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "Office VBA macro with auto-execute and download or shell intent"
    strings:
        $auto1 = "Auto_Open" nocase
        $auto2 = "AutoOpen" nocase
        $auto3 = "Document_Open" nocase
        $auto4 = "Workbook_Open" nocase
        $auto5 = "AutoExec" nocase
        $bad1 = "Shell" nocase
        $bad2 = "WScript.Shell" nocase
        $bad3 = "MSXML2.XMLHTTP" nocase
        $bad4 = "URLDownloadToFile" nocase
        $bad5 = "ADODB.Stream" nocase
        $bad6 = "powershell" nocase
        $bad7 = "CreateObject" nocase
    condition:
        uint16(0) != 0x5A4D and 1 of ($auto*) and 2 of ($bad*)
}
)";

constexpr std::string_view kDownloaderBatchRule = R"(/*
  Small batch, VBScript or JScript first-stage downloaders: a download verb and an execution verb.
*/
rule Korvanel_Script_Downloader
{
    meta:
        author = "Korvanel"
        severity = "High"
        description = "Script attempts to download a payload and execute it"
    strings:
        $dl1 = "bitsadmin /transfer" nocase
        $dl2 = "certutil -urlcache" nocase
        $dl3 = "certutil.exe -urlcache" nocase
        $dl4 = "curl " nocase
        $dl5 = "wget " nocase
        $dl6 = "Invoke-WebRequest" nocase
        $dl7 = "Net.WebClient" nocase
        $dl8 = "DownloadFile" nocase
        $dl9 = "MSXML2.XMLHTTP" nocase
        $exec1 = "cmd /c" nocase
        $exec2 = "cmd.exe /c" nocase
        $exec3 = "Start-Process" nocase
        $exec4 = "WScript.Shell" nocase
        $exec5 = "rundll32" nocase
        $exec6 = "regsvr32" nocase
        $exec7 = "mshta" nocase
    condition:
        1 of ($dl*) and 1 of ($exec*) and filesize < 200KB
}
)";

constexpr std::string_view kRansomwareRule = R"(/*
  Programs that enumerate files en masse, use cryptography and carry ransom-note texts.
*/
rule Korvanel_Ransomware_Indicators
{
    meta:
        author = "Korvanel"
        severity = "Critical"
        description = "Binary shows mass-file enumeration plus cryptography plus ransom-note strings"
    strings:
        $enum1 = "FindFirstFileW" ascii wide
        $enum2 = "FindNextFileW" ascii wide
        $enum3 = "GetLogicalDriveStringsW" ascii wide
        $crypto1 = "CryptEncrypt" ascii wide
        $crypto2 = "CryptAcquireContext" ascii wide
        $crypto3 = "BCryptEncrypt" ascii wide
        $crypto4 = "AES" ascii wide
        $note1 = "your files have been encrypted" nocase ascii wide
        $note2 = "decrypt" nocase ascii wide
        $note3 = "ransom" nocase ascii wide
        $note4 = "bitcoin" nocase ascii wide
        $note5 = ".onion" nocase ascii wide
        $note6 = "READ_ME" nocase ascii wide
        $note7 = "HOW_TO_DECRYPT" nocase ascii wide
    condition:
        2 of ($enum*) and 1 of ($crypto*) and 1 of ($note*)
}
)";

constexpr std::array<BuiltinRule, 5> kBuiltinRules = {{
    {"powershell", kPowerShellRule},
    {"packed_pe", kPackedPeRule},
    {"office_macro", kOfficeMacroRule},
    {"downloader_batch", kDownloaderBatchRule},
    {"ransomware", kRansomwareRule},
}};

// libyara keeps process-wide tables; it is set up once and never torn down, since scans may still
// run on other threads while the process exits.
void ensure_initialised() {
  static const int result = yr_initialize();
  if (result != ERROR_SUCCESS) throw Error(fmt::format("yara: initialise failed ({})", result));
}

struct CompilerFree {
  void operator()(YR_COMPILER* compiler) const noexcept { yr_compiler_destroy(compiler); }
};

struct ScannerFree {
  void operator()(YR_SCANNER* scanner) const noexcept { yr_scanner_destroy(scanner); }
};

// One source to compile: its origin label and text.
struct Source {
  std::string label;
  std::string text;
};

// libyara reads a C string and would silently compile only the part before a NUL: such a source
// fails whole, with the line of its first NUL in *error.
bool nul_error(const Source& source, std::string* error) {
  const std::size_t nul = source.text.find('\0');
  if (nul == std::string::npos) return false;
  const auto line = 1 + std::count(source.text.begin(),
                                   source.text.begin() + static_cast<std::ptrdiff_t>(nul), '\n');
  *error = fmt::format("error: {}({}): unexpected NUL character", source.label, line);
  return true;
}

// What a rule set was compiled from, as a text that changes whenever any accepted source does:
// the scan cache trusts a verdict only for the rules it was made with. Sources are told apart by
// their lengths, so no two lists of texts give the same input.
std::string sources_identity(std::span<const Source> sources) {
  scanner::Sha256 sha;
  for (const Source& source : sources) {
    const std::string length = fmt::format("{}:", source.text.size());
    sha.update({reinterpret_cast<const std::uint8_t*>(length.data()), length.size()});
    sha.update({reinterpret_cast<const std::uint8_t*>(source.text.data()), source.text.size()});
  }
  return fmt::format("rules:{}", scanner::digest_hex(sha.finish()));
}

// A libyara compiler that reports each source's errors as one text. libyara's compiler cannot be
// used again after a source failed, so a failure hands the caller the job of rebuilding it from
// the sources that were accepted (see Compilation below).
class Compiler {
 public:
  // `define_errors`: where failed definitions of the external variables are reported, or null.
  explicit Compiler(std::ostream* define_errors) {
    YR_COMPILER* raw = nullptr;
    if (yr_compiler_create(&raw) != ERROR_SUCCESS) throw Error("yara: cannot create compiler");
    compiler_.reset(raw);
    yr_compiler_set_callback(compiler_.get(), &Compiler::on_message, this);
    // No include callback: an include directive fails the source ("includes are disabled"), so
    // a rule file can never pull in files from outside the rule folder.
    yr_compiler_set_include_callback(compiler_.get(), nullptr, nullptr, nullptr);
    for (const char* name : kExternalVariables) {
      if (yr_compiler_define_string_variable(compiler_.get(), name, "") != ERROR_SUCCESS &&
          define_errors != nullptr) {
        char message[256];
        yr_compiler_get_error_message(compiler_.get(), message, sizeof message);
        *define_errors << fmt::format("[korvanel] yara: define_global({}) failed: {}\n", name,
                                      message);
      }
    }
  }
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  // Adds a whole source or nothing of it. On failure stores the compiler's report in *error; the
  // compiler must then not be used again.
  bool add(const Source& source, std::string* error) {
    label_ = &source.label;
    report_.clear();
    if (nul_error(source, error)) return false;
    const int failures = yr_compiler_add_string(compiler_.get(), source.text.c_str(), nullptr);
    if (failures == 0) return true;
    *error = report_.empty() ? fmt::format("error: {}: compilation failed", source.label) : report_;
    return false;
  }

  RuleSet build(std::vector<UnreadableRuleFile> unreadable = {}) {
    YR_RULES* rules = nullptr;
    const int result = yr_compiler_get_rules(compiler_.get(), &rules);
    if (result != ERROR_SUCCESS) throw Error(fmt::format("yara: cannot build rules ({})", result));
    return RuleSet(rules, std::move(unreadable));
  }

 private:
  static void on_message(int level, const char* file_name, int line, const YR_RULE* rule,
                         const char* message, void* user_data) noexcept {
    if (level != YARA_ERROR_LEVEL_ERROR) return;  // warnings are not reported
    auto* self = static_cast<Compiler*>(user_data);
    try {
      std::string label;
      if (file_name != nullptr) {
        label = file_name;
      } else if (self->label_ != nullptr) {
        label = *self->label_;
      }
      std::string text = rule != nullptr ? fmt::format("error: rule \"{}\" in {}({}): {}",
                                                       rule->identifier, label, line, message)
                                         : fmt::format("error: {}({}): {}", label, line, message);
      if (!self->report_.empty()) self->report_ += "; ";
      self->report_ += text;
    } catch (...) {
      // Out of memory while formatting: the failure is still counted by the caller.
    }
  }

  std::unique_ptr<YR_COMPILER, CompilerFree> compiler_;
  const std::string* label_ = nullptr;
  std::string report_;
};

// Sources added one by one, each taken whole or not at all. A failed source leaves libyara's
// compiler unusable. Rebuilding it after every failure would make a folder with many failing files
// cost quadratic time, so after the first failure each further source is only checked alone (in a
// compiler of its own, thrown away), and the compiler is rebuilt once, when the rules are built,
// from every source accepted. A source that compiles alone but clashes with an accepted one (a
// duplicated rule name) is found in that rebuild, reported and left out; only such clashes cost
// another rebuild.
class Compilation {
 public:
  explicit Compilation(std::ostream& errors)
      : errors_(errors), compiler_(std::make_unique<Compiler>(&errors)) {}

  bool add(Source source, std::string* error) {
    if (!broken_) {
      if (compiler_->add(source, error)) {
        accepted_.push_back(std::move(source));
        return true;
      }
      broken_ = true;
      return false;
    }
    Compiler alone(nullptr);  // definitions were reported the first time
    if (!alone.add(source, error)) return false;
    accepted_.push_back(std::move(source));
    return true;
  }

  RuleSet build(std::vector<UnreadableRuleFile> unreadable = {}) {
    while (broken_) {
      broken_ = false;
      compiler_ = std::make_unique<Compiler>(nullptr);
      for (std::size_t i = 0; i < accepted_.size(); ++i) {
        std::string error;
        if (compiler_->add(accepted_[i], &error)) continue;
        // Only a clash with an earlier source can fail here: report it, drop it, start again.
        errors_ << text::visible_text(fmt::format("[korvanel] yara compile error in {}: {}",
                                                  accepted_[i].label, error))
                << '\n';
        accepted_.erase(accepted_.begin() + static_cast<std::ptrdiff_t>(i));
        broken_ = true;
        break;
      }
    }
    RuleSet rules = compiler_->build(std::move(unreadable));
    rules.set_identity(sources_identity(accepted_));
    return rules;
  }

 private:
  std::ostream& errors_;
  std::unique_ptr<Compiler> compiler_;
  std::vector<Source> accepted_;
  bool broken_ = false;
};

// A rule file is read this many times before its failure to read counts: one that failed once
// (a descriptor limit reached, a disk that stalled) would otherwise lose its rules for the run.
// Each read that ends early is tried again within one of these (read_resource_file).
constexpr int kReadAttempts = 3;

// A rule file as read: its bytes, or why it could not be read, or neither when it is not there
// (it went after the listing, or is a link to nothing).
struct RuleFileRead {
  std::optional<std::string> text;
  std::optional<std::string> error;
};

// The file read, tried kReadAttempts times before its failure counts.
RuleFileRead read_rule_file(const std::filesystem::path& path) {
  for (int attempt = 1;; ++attempt) {
    try {
      return {read_resource_file(path), std::nullopt};
    } catch (const std::exception& e) {
      if (std::string_view(e.what()) == os_error_text(ENOENT)) return {};
      if (attempt >= kReadAttempts) return {std::nullopt, e.what()};
    }
  }
}

bool is_rule_file_name(std::string_view name) {
  const std::optional<std::string_view> extension = text::extension(name);
  return extension && (*extension == "yar" || *extension == "yara");
}

// The rule files under `root`: a last-in-first-out list of folders, each listed whole before the
// next is taken. A link to a folder is walked as that folder; each folder (by device and inode)
// is walked once, so links that lead back up the tree cannot loop. A folder or entry that cannot
// be listed or looked at goes to `unreadable`: the rule files it holds are not known.
std::vector<std::filesystem::path> collect_rule_files(const std::filesystem::path& root,
                                                      std::vector<UnreadableRuleFile>& unreadable) {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> folders = {root};
  std::set<std::pair<std::uint64_t, std::uint64_t>> visited;
  bool first = true;
  // An entry gone since its folder was listed held no rules of this run.
  const std::string gone = os_error_text(ENOENT);
  while (!folders.empty()) {
    const std::filesystem::path folder = std::move(folders.back());
    folders.pop_back();
    platform::DirWalker walker(folder, {.max_depth = 1, .prune = nullptr});
    while (const platform::WalkEntry* entry = walker.next()) {
      if (entry->is_error()) {
        if (entry->error() != gone) {
          unreadable.push_back({text::path_text(entry->to_path()), entry->error()});
        }
        continue;
      }
      if (entry->depth() == 0) {
        const platform::FileMeta* meta = entry->metadata();
        if (meta == nullptr) break;
        if (first) {
          visited.insert({meta->device, meta->inode});
          first = false;
        }
        continue;
      }
      if (entry->leads_to_dir()) {
        const platform::FileMeta* target = entry->target_metadata();
        if (target != nullptr && visited.insert({target->device, target->inode}).second) {
          folders.push_back(entry->to_path());
        }
      } else if (is_rule_file_name(entry->file_name())) {
        files.push_back(entry->to_path());
      }
    }
  }
  return files;
}

int on_scan_message(YR_SCAN_CONTEXT*, int message, void* message_data, void* user_data) noexcept {
  if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
  const auto* rule = static_cast<const YR_RULE*>(message_data);
  if (RULE_IS_PRIVATE(rule)) return CALLBACK_CONTINUE;
  try {
    const std::vector<RuleMeta> metadata = rule_metadata(*rule);
    static_cast<std::vector<YaraMatch>*>(user_data)->push_back(
        match_from_metadata(rule->identifier, metadata));
    return CALLBACK_CONTINUE;
  } catch (...) {
    return CALLBACK_ERROR;
  }
}

}  // namespace

Json to_json(const YaraMatch& match) {
  Json out = Json::object();
  out["rule"] = match.rule;
  out["severity"] = match.severity;
  out["description"] = match.description;
  return out;
}

std::vector<RuleMeta> rule_metadata(const YR_RULE& rule) {
  std::vector<RuleMeta> out;
  const YR_RULE* const subject = &rule;
  const YR_META* meta;
  yr_rule_metas_foreach(subject, meta) {
    RuleMeta entry;
    entry.key = meta->identifier != nullptr ? meta->identifier : "";
    switch (meta->type) {
      case META_TYPE_INTEGER:
        entry.value.kind = MetaValue::Kind::Integer;
        entry.value.integer = meta->integer;
        break;
      case META_TYPE_BOOLEAN:
        entry.value.kind = MetaValue::Kind::Boolean;
        entry.value.boolean = meta->integer != 0;
        break;
      default:
        entry.value.text = meta->string != nullptr ? meta->string : "";
        entry.value.kind = text::is_valid_utf8(entry.value.text) ? MetaValue::Kind::String
                                                                 : MetaValue::Kind::Bytes;
        break;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

YaraMatch match_from_metadata(std::string_view identifier, std::span<const RuleMeta> metadata) {
  YaraMatch match{std::string(identifier), "Suspicious", std::string(identifier)};
  for (const RuleMeta& meta : metadata) {
    if (meta.value.kind != MetaValue::Kind::String) continue;
    if (meta.key == "severity") {
      match.severity = meta.value.text;
    } else if (meta.key == "description") {
      match.description = meta.value.text;
    }
  }
  return match;
}

// The list of unreadable files goes with the rules: the process's set is moved into place, and
// the self-test and the dashboard read what it could not read from there.
RuleSet::RuleSet(RuleSet&& other) noexcept
    : rules_(std::exchange(other.rules_, nullptr)),
      unreadable_(std::move(other.unreadable_)),
      identity_(std::move(other.identity_)) {}

RuleSet& RuleSet::operator=(RuleSet&& other) noexcept {
  if (this != &other) {
    if (rules_ != nullptr) yr_rules_destroy(rules_);
    rules_ = std::exchange(other.rules_, nullptr);
    unreadable_ = std::move(other.unreadable_);
    identity_ = std::move(other.identity_);
  }
  return *this;
}

RuleSet::~RuleSet() {
  if (rules_ != nullptr) yr_rules_destroy(rules_);
}

std::vector<std::string> RuleSet::rule_identifiers() const {
  std::vector<std::string> out;
  if (rules_ == nullptr) return out;
  const YR_RULE* rule;
  yr_rules_foreach(rules_, rule) { out.emplace_back(rule->identifier); }
  return out;
}

std::span<const BuiltinRule> builtin_rules() { return kBuiltinRules; }

namespace {

// compile_rules_from with `unreadable` naming what could not be read already (a rule folder that
// was passed over).
RuleSet compile_rules_with(const std::optional<std::filesystem::path>& rules_dir,
                           std::ostream& errors, std::vector<UnreadableRuleFile> unreadable) {
  ensure_initialised();
  Compilation compilation(errors);

  std::vector<std::filesystem::path> files;
  if (rules_dir && !rules_dir->empty()) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(*rules_dir, ec);
    if (status.type() != std::filesystem::file_type::not_found) {
      if (ec) {
        unreadable.push_back({text::path_text(*rules_dir), ec.message()});
      } else {
        files = collect_rule_files(*rules_dir, unreadable);
      }
    }
  }
  for (const UnreadableRuleFile& folder : unreadable) {
    errors << text::visible_text(fmt::format("[korvanel] yara: cannot read rule folder {}: {}",
                                             folder.path, folder.error))
           << '\n';
  }

  int error_count = 0;
  bool any_compiled = false;
  for (const std::filesystem::path& file : files) {
    const std::string label = text::path_text(file);
    RuleFileRead read = read_rule_file(file);
    if (read.error) {
      // Not a file without rules: the rules it holds are missing from this run's set, which the
      // self-test and the log must say.
      errors << text::visible_text(fmt::format("[korvanel] yara: cannot read rule file {}: {}",
                                               label, *read.error))
             << '\n';
      unreadable.push_back({label, *read.error});
      continue;
    }
    // Text that is not UTF-8 holds no rules of ours.
    if (!read.text || !text::is_valid_utf8(*read.text)) continue;
    std::string error;
    if (compilation.add({label, std::move(*read.text)}, &error)) {
      any_compiled = true;
    } else if (++error_count <= kMaxReportedCompileErrors) {
      errors << text::visible_text(
                    fmt::format("[korvanel] yara compile error in {}: {}", label, error))
             << '\n';
    }
  }
  if (error_count > kMaxReportedCompileErrors) {
    errors << fmt::format("[korvanel] yara: {} additional compile errors suppressed\n",
                          error_count - kMaxReportedCompileErrors);
  }

  if (!any_compiled) {
    for (const BuiltinRule& builtin : kBuiltinRules) {
      std::string error;
      if (!compilation.add({std::string(builtin.name), std::string(builtin.source)}, &error)) {
        errors << fmt::format("[korvanel] embedded yara rule {} failed: {}\n", builtin.name, error);
      }
    }
  }
  errors.flush();
  return compilation.build(std::move(unreadable));
}

}  // namespace

RuleSet compile_rules_from(const std::optional<std::filesystem::path>& rules_dir,
                           std::ostream& errors) {
  return compile_rules_with(rules_dir, errors, {});
}

RuleSet compile_rule_source(std::string label, std::string source, std::ostream& errors) {
  ensure_initialised();
  // One compiler at most: each costs libyara several fresh 1 MiB arenas, and a failed source
  // gives a set without rules, which needs none.
  Source whole{label, std::move(source)};
  std::string error;
  if (!nul_error(whole, &error)) {
    Compiler compiler(&errors);
    if (compiler.add(whole, &error)) {
      RuleSet rules = compiler.build();
      rules.set_identity(sources_identity(std::span<const Source>(&whole, 1)));
      return rules;
    }
  }
  errors << text::visible_text(fmt::format("[korvanel] yara compile error in {}: {}", label, error))
         << '\n';
  return RuleSet(nullptr);
}

RuleSet compile_rules() {
  // A rules folder that is there but was passed over (it could not be looked at, or others can
  // change it) holds rules this run does not apply: it is named, never taken for no folder.
  std::string passed_over;
  const std::filesystem::path dir =
      resources_dir_from("rules", platform::executable_path().value_or(std::filesystem::path()),
                         std::cerr, &passed_over);
  std::vector<UnreadableRuleFile> unreadable;
  if (dir.empty() && !passed_over.empty()) {
    unreadable.push_back({"rules", std::move(passed_over)});
  }
  return compile_rules_with(dir, std::cerr, std::move(unreadable));
}

const RuleSet& compiled_rules() {
  static std::once_flag once;
  static std::optional<RuleSet> rules;
  // A throwing build leaves the flag unset, so the next caller builds again.
  std::call_once(once, [] { rules.emplace(compile_rules()); });
  return *rules;
}

namespace {

// The time bound: kScanBoundBase for any file, and a second more for each kScanBoundRate bytes.
// The shipped rules scan text and programs at well over a hundred megabytes a second.
constexpr std::chrono::seconds kScanBoundBase{5};
constexpr std::uint64_t kScanBoundRate = 4 << 20;

// The matches and the scanner's result code (ERROR_SUCCESS, or the error that ended the scan).
std::pair<std::vector<YaraMatch>, int> scan_memory(const RuleSet& rules,
                                                   std::span<const std::uint8_t> bytes,
                                                   Memory memory,
                                                   std::chrono::nanoseconds time_bound) {
  std::vector<YaraMatch> matches;
  if (rules.get() == nullptr) return {std::move(matches), ERROR_SUCCESS};
  YR_SCANNER* raw = nullptr;
  if (const int created = yr_scanner_create(rules.get(), &raw); created != ERROR_SUCCESS) {
    return {std::move(matches), created};
  }
  const std::unique_ptr<YR_SCANNER, ScannerFree> scanner(raw);
  int flags = SCAN_FLAGS_REPORT_RULES_MATCHING;
  if (memory == Memory::Owned) flags |= SCAN_FLAGS_NO_TRYCATCH;
  yr_scanner_set_flags(scanner.get(), flags);
  yr_scanner_set_callback(scanner.get(), &on_scan_message, &matches);
  // libyara's setter takes whole seconds and stores nanoseconds in this field, which its search
  // and its condition loops read; zero would mean no bound at all.
  scanner->timeout = static_cast<std::uint64_t>(std::max<std::int64_t>(1, time_bound.count()));
  static constexpr std::uint8_t kNothing = 0;
  const std::uint8_t* data = bytes.empty() ? &kNothing : bytes.data();
  // Unless told the memory is our own, libyara guards its reads of the buffer: a mapped file
  // truncated meanwhile ends the scan with ERROR_COULD_NOT_MAP_FILE instead of a fault.
  const int result = yr_scanner_scan_mem(scanner.get(), data, bytes.size());
  if (result != ERROR_SUCCESS) matches.clear();
  return {std::move(matches), result};
}

}  // namespace

std::chrono::nanoseconds scan_time_bound(std::uint64_t size) {
  return kScanBoundBase + std::chrono::seconds(size / kScanBoundRate);
}

std::optional<std::vector<YaraMatch>> scan_whole(
    const RuleSet& rules, std::span<const std::uint8_t> bytes, Memory memory,
    std::optional<std::chrono::nanoseconds> time_bound) {
  auto [matches, result] =
      scan_memory(rules, bytes, memory, time_bound.value_or(scan_time_bound(bytes.size())));
  if (result != ERROR_SUCCESS) return std::nullopt;
  return std::move(matches);
}

std::vector<YaraMatch> scan_bytes(const RuleSet& rules, std::span<const std::uint8_t> bytes,
                                  Memory memory) {
  return scan_whole(rules, bytes, memory).value_or(std::vector<YaraMatch>{});
}

std::optional<std::vector<YaraMatch>> scan_mapped(const RuleSet& rules,
                                                  std::span<const std::uint8_t> bytes) {
  return scan_whole(rules, bytes, Memory::Mapped);
}

std::optional<std::vector<YaraMatch>> scan_file_whole(const RuleSet* rules,
                                                      const std::filesystem::path& path,
                                                      std::uint64_t max_bytes) {
  if (rules == nullptr || rules->get() == nullptr) return std::vector<YaraMatch>{};
  try {
    const platform::ReadFile file = platform::open_regular_file(path);
    if (file.info().size > max_bytes) return std::vector<YaraMatch>{};
    const platform::MappedFile mapping = platform::MappedFile::map(file, max_bytes);
    return scan_mapped(*rules, mapping.bytes());
  } catch (const std::exception&) {
    return std::nullopt;  // never read, so not scanned at all
  }
}

std::vector<YaraMatch> scan_file(const RuleSet* rules, const std::filesystem::path& path,
                                 std::uint64_t max_bytes) {
  return scan_file_whole(rules, path, max_bytes).value_or(std::vector<YaraMatch>{});
}

}  // namespace korvanel::yara
