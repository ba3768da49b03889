#include "api/self_test.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <sstream>
#include <system_error>

#include "notification_texts.h"
#include "paths.h"
#include "platform/file_io.h"
#include "platform/file_open.h"
#include "platform/user_dirs.h"
#include "records/alerts.h"
#include "records/db.h"
#include "records/settings.h"
#include "scanner/file_hash.h"
#include "scanner/file_inspection.h"
#include "scanner/ml_classifier.h"
#include "signatures/updater.h"
#include "util/error.h"
#include "util/os_error.h"
#include "util/text.h"

namespace korvanel::api::self_test {
namespace {

constexpr std::uint32_t kChecks = 6;
constexpr std::chrono::seconds kStartupDelay{60};

// The EICAR string, each byte XOR 0x5A.
constexpr std::array<std::uint8_t, 68> kMaskedEicar = {
    0x02, 0x6f, 0x15, 0x7b, 0x0a, 0x7f, 0x1a, 0x1b, 0x0a, 0x01, 0x6e, 0x06, 0x0a, 0x00,
    0x02, 0x6f, 0x6e, 0x72, 0x0a, 0x04, 0x73, 0x6d, 0x19, 0x19, 0x73, 0x6d, 0x27, 0x7e,
    0x1f, 0x13, 0x19, 0x1b, 0x08, 0x77, 0x09, 0x0e, 0x1b, 0x14, 0x1e, 0x1b, 0x08, 0x1e,
    0x77, 0x1b, 0x14, 0x0e, 0x13, 0x0c, 0x13, 0x08, 0x0f, 0x09, 0x77, 0x0e, 0x1f, 0x09,
    0x0e, 0x77, 0x1c, 0x13, 0x16, 0x1f, 0x7b, 0x7e, 0x12, 0x71, 0x12, 0x70};

std::string digest_of(std::string_view bytes) {
  scanner::Sha256 hasher;
  hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return scanner::digest_hex(hasher.finish());
}

// A random version-4 UUID, hyphenated, lower case.
std::string fresh_uuid() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device device;
    for (auto& byte : b) byte = static_cast<unsigned char>(device());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 15]);
  }
  return out;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// An anonymous file in memory holding `bytes`, opened as the pipeline opens a file. Throws Error
// with the OS text.
platform::ReadFile open_in_memory(std::string_view bytes) {
  const int fd = ::memfd_create("korvanel-selftest", MFD_CLOEXEC);
  if (fd < 0) throw Error(os_error_text(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      throw Error(os_error_text(error));
    }
    written += static_cast<std::size_t>(n);
  }
  try {
    platform::ReadFile file = platform::open_regular_file(fmt::format("/proc/self/fd/{}", fd));
    ::close(fd);
    return file;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

// The pipeline's verdict on the test file: the one written to the temporary folder, or, when it
// could not be written or read back, the same bytes in memory, so the check still tells the
// engine apart from the disk. Throws Error with the OS text when neither could be opened.
scanner::FileInspection judge_test_file(const std::filesystem::path& path, bool on_disk,
                                        std::string_view bytes, const signatures::SignatureDb& db,
                                        const yara::RuleSet* rules) {
  platform::ReadFile file = on_disk ? platform::open_regular_file(path) : open_in_memory(bytes);
  return scanner::inspect_open_file(path, file, db, rules);
}

bool is_rule_name(const std::filesystem::path& name) {
  const std::string native = name.native();
  const std::optional<std::string_view> ext = text::extension(native);
  if (!ext || !text::is_valid_utf8(*ext)) return false;
  return text::ascii_iequals(*ext, "yar") || text::ascii_iequals(*ext, "yara");
}

}  // namespace

std::string eicar_bytes() {
  // A volatile mask keeps the compiler from folding the plain text back into the program file.
  static volatile std::uint8_t mask = 0x5a;
  std::string out(kMaskedEicar.size(), '\0');
  for (std::size_t i = 0; i < kMaskedEicar.size(); ++i) {
    out[i] = static_cast<char>(kMaskedEicar[i] ^ mask);
  }
  return out;
}

Json SelfTestReport::to_json() const {
  Json json = Json::object();
  json["engine_status"] = engine_status;
  json["eicar_detected"] = eicar_detected;
  json["signature_db_count"] = signature_db_count;
  json["yara_rule_count"] = yara_rule_count;
  json["model_version"] = model_version;
  json["tests_passed"] = tests_passed;
  json["tests_total"] = tests_total;
  json["details"] = details;
  return json;
}

Environment program_environment() {
  return Environment{signatures::current_db(), resources_dir("rules"), platform::temp_dir(),
                     &yara::compiled_rules()};
}

std::uint64_t count_rule_files(const std::filesystem::path& rules_dir) {
  std::error_code ec;
  (void)std::filesystem::status(rules_dir, ec);
  if (ec) return 0;
  std::uint64_t count = 0;
  std::vector<std::filesystem::path> stack{rules_dir};
  while (!stack.empty()) {
    const std::filesystem::path folder = std::move(stack.back());
    stack.pop_back();
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) continue;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::filesystem::file_status entry = it->symlink_status(ec);
      if (ec) continue;
      if (std::filesystem::is_directory(entry)) {
        stack.push_back(it->path());
      } else if (is_rule_name(it->path().filename())) {
        ++count;
      }
    }
  }
  return count;
}

SelfTestReport run_self_test(const Environment& environment) {
  const std::shared_ptr<const signatures::SignatureDb> db =
      environment.db ? environment.db : std::make_shared<const signatures::SignatureDb>();
  SelfTestReport report;
  report.signature_db_count = db->entry_count();
  // The user reads this as the rules that scans apply, so it counts the compiled set's rules (a
  // file holds many); check 5 still asks whether any rule file is on disk.
  const std::uint64_t rule_files = count_rule_files(environment.rules_dir);
  // The rules the scans apply, which also judge the test file in check 4.
  std::optional<yara::RuleSet> compiled;
  const yara::RuleSet* rules = environment.rules;
  if (rules == nullptr) {
    std::ostringstream ignored;
    compiled.emplace(yara::compile_rules_from(environment.rules_dir, ignored));
    rules = &*compiled;
  }
  report.yara_rule_count = rules->rule_identifiers().size();
  const std::vector<yara::UnreadableRuleFile> unreadable_rules = rules->unreadable();
  report.model_version = std::string(ml::kModelVersion);
  const std::string canonical(signatures::kEicarSha256);

  // 1: the database knows the digest, and holds what its file holds: the built-in entry alone,
  // standing in for a file that is there but could not be loaded, detects the test file and
  // nothing else.
  if (db->load_error()) {
    report.details.push_back(
        fmt::format("FAIL  signature DB not loaded ({}); only the built-in EICAR entry is in use",
                    *db->load_error()));
  } else if (signatures::lookup(*db, canonical)) {
    report.details.push_back(
        fmt::format("PASS  signature DB has EICAR signature ({} total signatures loaded)",
                    report.signature_db_count));
  } else {
    report.details.push_back("FAIL  signature DB missing EICAR fallback");
  }

  // 2: the test file round trip, as a scan meets a file: written, then read back and hashed from
  // the disk. When either fails the check fails; the digest of the bytes in memory still feeds
  // checks 3 and 4, so they tell the hashing and the lookup apart from the disk.
  const std::string eicar = eicar_bytes();
  const std::filesystem::path path =
      environment.temp_dir / fmt::format("korvanel-selftest-{}.com", fresh_uuid());
  std::string digest;
  std::optional<std::filesystem::path> kept;
  try {
    file_io::write_file_synced(path, eicar);
    try {
      digest = scanner::digest_hex(scanner::hash_file(path));
      kept = path;
      report.details.push_back(
          fmt::format("PASS  EICAR written to {} and hashed", text::path_text(path)));
    } catch (const std::exception& e) {
      digest = digest_of(eicar);
      report.details.push_back(fmt::format(
          "FAIL  EICAR written to {} could not be read back ({}); hashed in-memory instead",
          text::path_text(path), e.what()));
      remove_quietly(path);
    }
  } catch (const std::exception& e) {
    digest = digest_of(eicar);
    remove_quietly(path);
    report.details.push_back(
        fmt::format("FAIL  could not write temp EICAR ({}); hashed in-memory instead", e.what()));
  }

  // 3: the hashing.
  if (digest.size() == 64 && text::ascii_iequals(digest, canonical)) {
    report.details.push_back("PASS  EICAR hash matches canonical SHA-256");
  } else {
    report.details.push_back(fmt::format("FAIL  EICAR hash mismatch (got {})", digest));
  }

  // 4: the verdict every scan gives a file, on the test file: it passes only when every layer
  // ran to its end and the file is reported as the test file.
  try {
    const scanner::FileInspection judged =
        judge_test_file(path, kept.has_value(), eicar, *db, rules);
    const std::vector<scanner::ThreatHit>& hits = judged.outcome.hits;
    const auto named = std::find_if(hits.begin(), hits.end(), [](const scanner::ThreatHit& hit) {
      return hit.signature_name.find("EICAR") != std::string::npos;
    });
    if (judged.outcome.standing != scanner::FileStanding::Judged) {
      report.details.push_back(
          judged.outcome.standing == scanner::FileStanding::NotFullyScanned
              ? "FAIL  scanner could not judge the EICAR test file: a layer could not finish"
              : "FAIL  scanner could not judge the EICAR test file: it could not be read whole");
    } else if (named != hits.end()) {
      report.eicar_detected = true;
      report.details.push_back(
          fmt::format("PASS  scanner detected EICAR as '{}'", named->signature_name));
    } else if (!hits.empty()) {
      report.details.push_back(
          fmt::format("FAIL  scanner reported the EICAR test file as '{}', not as EICAR",
                      hits.front().signature_name));
    } else {
      report.details.push_back("FAIL  scanner did not report the EICAR test file");
    }
  } catch (const std::exception& e) {
    report.details.push_back(
        fmt::format("FAIL  scanner could not open the EICAR test file ({})", e.what()));
  }
  if (kept) remove_quietly(*kept);

  // 5: rule files on disk; without them the scans fall back to the built-in rules. A rule file
  // that is there but could not be read is missing from what the scans apply.
  if (!unreadable_rules.empty()) {
    std::string named;
    for (const yara::UnreadableRuleFile& file : unreadable_rules) {
      if (!named.empty()) named += "; ";
      named += fmt::format("{} ({})", file.path, file.error);
    }
    report.details.push_back(fmt::format(
        "FAIL  YARA rule files could not be read, their rules are not applied: {}", named));
  } else if (rule_files > 0) {
    report.details.push_back(
        fmt::format("PASS  YARA rule corpus loaded ({} rules)", report.yara_rule_count));
  } else {
    report.details.push_back("FAIL  no YARA rules found on disk");
  }

  // 6: the classifier's model: it scores a set of findings it must call malicious, and one it
  // must call benign.
  const ml::ClassifierResult flagged = ml::score_features({{"self_test", "self-test input", 100}});
  const ml::ClassifierResult plain = ml::score_features({});
  if (flagged.verdict == ml::ClassifierVerdict::LikelyMalicious &&
      plain.verdict == ml::ClassifierVerdict::Benign &&
      flagged.model_version == ml::kModelVersion) {
    report.details.push_back(
        fmt::format("PASS  ML classifier model loaded: {}", report.model_version));
  } else {
    report.details.push_back(fmt::format(
        "FAIL  ML classifier model {} scored its test findings {} ({}) and none {} ({})",
        report.model_version, flagged.score, ml::verdict_text(flagged.verdict), plain.score,
        ml::verdict_text(plain.verdict)));
  }

  for (const std::string& line : report.details) {
    if (line.starts_with("PASS")) ++report.tests_passed;
  }
  report.tests_total = kChecks;
  report.engine_status = report.tests_passed == kChecks ? "OK" : "FAIL";
  return report;
}

SelfTestReport run_self_test() { return run_self_test(program_environment()); }

std::string summary_line(const SelfTestReport& report, std::string_view language) {
  return notification_texts::self_test_body(language, report.signature_db_count,
                                            report.yara_rule_count, report.model_version,
                                            report.tests_passed, report.tests_total);
}

void run_startup_self_test(AppHandle& app, Sleeper& sleeper,
                           const std::function<Environment()>& environment) {
  if (!sleeper.sleep_for(kStartupDelay)) return;
  std::string language;
  try {
    const Settings stored = settings::load_settings(app);
    if (!stored.self_test_on_startup) return;
    language = notification_texts::language_of(stored);
  } catch (const std::exception& e) {
    db::log_line(fmt::format("self_test: settings could not be read: {}", e.what()));
    return;
  }
  const SelfTestReport report = run_self_test(environment());
  const std::string body = summary_line(report, language);
  const bool ok = report.engine_status == "OK";
  try {
    app.notify(notification_texts::self_test_title(language, ok), body);
  } catch (const std::exception&) {
    // A desktop without a notification service still gets the alert below.
  }
  if (ok) return;
  Json metadata = Json::object();
  metadata["tests_passed"] = report.tests_passed;
  metadata["tests_total"] = report.tests_total;
  metadata["signature_db_count"] = report.signature_db_count;
  metadata["yara_rule_count"] = report.yara_rule_count;
  metadata["model_version"] = report.model_version;
  metadata["details"] = report.details;
  alerts::record_alert(app, "self_test_failed", "Critical", "Engine self-test failed on startup",
                       body, metadata, std::string("logged"));
}

void run_startup_self_test(std::shared_ptr<AppHandle> app) {
  run_startup_self_test(*app, runtime().sleeper(), program_environment);
}

}  // namespace korvanel::api::self_test
