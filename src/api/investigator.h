// The file investigator: every detection layer's findings for one file, side by side, with an
// overall verdict. The findings come from the layers every scan runs (scanner::inspect_open_file),
// so the verdict is what a scan of the file reports: Malicious or Suspicious by its hits, Clean
// when every layer ran to its end and found nothing, Unknown when a layer could not finish or the
// file could not be read whole. A read-only inspection: no exclusions, no scan cache, no history,
// no events, no severity escalation.
//
// The analysis runs on the caller's thread and holds no lock; it shares only the signature
// database snapshot and the compiled rules, both read-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/file_inspection.h"
#include "scanner/yara_rules.h"
#include "signatures/signature_db.h"
#include "util/json.h"

namespace korvanel::api::investigator {

inline constexpr std::uint64_t INVESTIGATOR_MAX_FILE_BYTES = 262'144'000;
inline constexpr std::uint32_t INVESTIGATOR_PE_SUSPICIOUS_SCORE = 50;
inline constexpr std::uint32_t INVESTIGATOR_ML_SUSPICIOUS_SCORE = 65;

enum class InvestigatorVerdict { Clean, Suspicious, Malicious, Unknown };

struct FileMeta {
  std::string path;
  std::string filename;
  std::uint64_t size_bytes = 0;
  std::int64_t modified_unix = 0;
  std::optional<std::string> extension;
  bool is_pe = false;
};

// What the layers found, with the hits and the standing a scan would give the file.
using Findings = scanner::FileInspection;

struct Verdict {
  InvestigatorVerdict verdict = InvestigatorVerdict::Unknown;
  std::string summary;
};

// The first verdict rule that holds: a signature hit; a critical or high rule hit; the heuristic
// layers' hits (Malicious when one of them is high or critical); any rule hit; a file not read
// whole; a layer that could not finish; otherwise Clean. Hits decide, never a layer's score
// alone: a score the pipeline does not report (an installed package file) leaves the file clean.
Verdict decide(const Findings& findings);

// "Clean", "Suspicious", "Malicious" or "Unknown".
std::string_view serialize_verdict(InvestigatorVerdict verdict);

// {"analyzed", "result"}: the classifier layer.
Json serialize_ml_layer(bool analyzed, const std::optional<ml::ClassifierResult>& result);

// The whole report, keys in their fixed order.
Json build_report(const FileMeta& meta, const Findings& findings, const Verdict& verdict,
                  std::uint64_t elapsed_ms);

// The analyze_file command, with the process's current signature database and compiled rules.
// Throws Error with the OS text when the file cannot be inspected, or "file is N MB; investigator
// skips files over 250 MB".
Json analyze_file(const std::string& path);
// The same with the database and rules given (`rules` may be null: no YARA layer).
Json analyze_file_with(const std::string& path, const signatures::SignatureDb& db,
                       const yara::RuleSet* rules);

}  // namespace korvanel::api::investigator
