// Fixtures shared by the scan pipeline and scan job tests: the EICAR file, sparse files, stores
// opened once per process, small signature databases and rule sets.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/yara_rules.h"
#include "signatures/signature_db.h"

namespace korvanel::testing {

// The 68 bytes of the EICAR test file, put together at run time so no source file carries them.
std::string eicar_bytes();

// A file of `size` bytes holding `head` at its start and a hole after it.
void write_sparse(const std::filesystem::path& path, std::uint64_t size,
                  std::string_view head = {});

// The last-write time of `path`, in whole seconds since 1970.
void set_mtime_secs(const std::filesystem::path& path, std::int64_t secs);

// Opens HISTORY_DB, SCAN_CACHE_DB and ALERTS_DB in one data folder of the test process, once.
void ensure_stores();

// The digest text of `bytes`.
std::string sha256_hex(std::string_view bytes);

struct SigRecord {
  std::string sha256_hex;
  std::uint8_t severity;  // 0 Test, 1 Suspicious, 2 High, 3 Critical
  std::string name;
};

// A database of these records plus the EICAR overlay.
std::shared_ptr<const signatures::SignatureDb> signature_db_with(
    const std::vector<SigRecord>& records);

// The five built-in rules, compiled once.
const yara::RuleSet& builtin_rule_set();

// A rule no machine finishes within the scan's time bound: its layer stops there, so the file
// it was scanning was not judged whole.
inline constexpr std::string_view kEndlessRule = R"(
rule Endless
{
    condition:
        for all i in (0..100000000000000) : (uint8(i % filesize) != 0x100)
}
)";

// The rules of one source text, compiled from a folder of its own.
yara::RuleSet rule_set_from(std::string_view source);

// Polls `done` until it holds or `limit` passes, but never gives up within a minute: a wait ends
// as soon as its state holds, and a loaded machine may take far longer than a caller expects.
// Answers its last value. For a state that must hold; never for one that must not come.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace korvanel::testing
