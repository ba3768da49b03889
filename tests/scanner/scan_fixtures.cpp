#include "scanner/scan_fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app_handle.h"
#include "platform/user_dirs.h"
#include "records/alerts.h"
#include "records/history.h"
#include "records/scan_cache.h"
#include "scanner/file_hash.h"
#include "signatures/sig_bytes.h"
#include "support/test_support.h"

namespace korvanel::testing {

std::string eicar_bytes() {
  std::string bytes = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
  bytes += "EICAR-STANDARD-ANTIVIRUS-";
  bytes += "TEST-FILE!$H+H*";
  return bytes;
}

void write_sparse(const std::filesystem::path& path, std::uint64_t size, std::string_view head) {
  write_text(path, head);
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
    throw std::runtime_error("truncate failed: " + path.string());
  }
}

void set_mtime_secs(const std::filesystem::path& path, std::int64_t secs) {
  const timespec times[2] = {{secs, 0}, {secs, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("utimensat failed: " + path.string());
  }
}

void ensure_stores() {
  static std::once_flag once;
  std::call_once(once, [] {
    const HeadlessAppHandle app(platform::temp_dir() / "scan-test-stores");
    history::init_db(app);
    scan_cache::init_db(app);
    alerts::init_db(app);
  });
}

std::string sha256_hex(std::string_view bytes) {
  scanner::Sha256 sha;
  sha.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return scanner::digest_hex(sha.finish());
}

std::shared_ptr<const signatures::SignatureDb> signature_db_with(
    const std::vector<SigRecord>& records) {
  Bytes image = sig_header(static_cast<std::uint32_t>(records.size()));
  for (const SigRecord& record : records) {
    append_record(image, *signatures::parse_sha256_hex(record.sha256_hex), record.severity,
                  record.name);
  }
  return std::make_shared<const signatures::SignatureDb>(
      signatures::SignatureDb::from_bytes(std::move(image)));
}

const yara::RuleSet& builtin_rule_set() {
  static const yara::RuleSet rules = [] {
    std::ostringstream errors;
    return yara::compile_rules_from(std::nullopt, errors);
  }();
  return rules;
}

yara::RuleSet rule_set_from(std::string_view source) {
  TempDir dir;
  write_text(dir / "test.yar", source);
  std::ostringstream errors;
  yara::RuleSet rules = yara::compile_rules_from(dir.path(), errors);
  EXPECT_EQ(errors.str(), "");
  return rules;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + std::max<std::chrono::milliseconds>(
                                                          limit, std::chrono::minutes(1));
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace korvanel::testing
