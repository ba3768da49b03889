#include "api/investigator.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "platform/file_metadata.h"
#include "scanner/file_hash.h"
#include "scanner/pe_file.h"
#include "util/clock.h"
#include "util/civil_date.h"
#include "util/error.h"
#include "util/text.h"

namespace korvanel::api::investigator {
namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

FileMeta read_meta(const std::string& path, const platform::FileMeta& file) {
  FileMeta meta;
  meta.path = path;
  const auto name = text::file_name(path);
  meta.filename = name && text::is_valid_utf8(*name) ? std::string(*name) : "(unknown)";
  meta.size_bytes = file.size;
  meta.modified_unix = std::max<std::int64_t>(0, floor_div(file.mtime_ns, 1'000'000'000));
  const auto ext = text::extension(path);
  if (ext && text::is_valid_utf8(*ext)) meta.extension = text::unicode_lower(*ext);
  return meta;
}

// Hashes at most INVESTIGATOR_MAX_FILE_BYTES, so a file that grows while it is read cannot keep
// the command busy. Returns the digest text and whether the content starts with "MZ".
std::pair<std::string, bool> hash_and_sniff(const std::filesystem::path& path) {
  auto reader = scanner::open_reader(path);
  scanner::ChunkBuffer buffer;
  scanner::Sha256 sha;
  std::optional<bool> is_pe;
  std::uint64_t total = 0;
  while (total < INVESTIGATOR_MAX_FILE_BYTES) {
    std::size_t n = scanner::read_chunk(reader, buffer);
    if (n == 0) break;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, INVESTIGATOR_MAX_FILE_BYTES - total));
    total += n;
    if (!is_pe && n >= 2) is_pe = buffer[0] == 'M' && buffer[1] == 'Z';
    sha.update(std::span(buffer.data(), n));
  }
  scanner::close_reader(reader);
  return {scanner::digest_hex(sha.finish()), is_pe.value_or(false)};
}

bool high_or_critical(std::string_view severity) {
  return text::ascii_iequals(severity, "critical") || text::ascii_iequals(severity, "high");
}

}  // namespace

std::string_view serialize_verdict(InvestigatorVerdict verdict) {
  switch (verdict) {
    case InvestigatorVerdict::Clean: return "Clean";
    case InvestigatorVerdict::Suspicious: return "Suspicious";
    case InvestigatorVerdict::Malicious: return "Malicious";
    case InvestigatorVerdict::Unknown: return "Unknown";
  }
  return "Unknown";
}

Verdict decide(const FileMeta& meta, const Findings& f) {
  if (f.signature) {
    return {InvestigatorVerdict::Malicious,
            fmt::format("Hash matches known malware family '{}' (severity: {})",
                        f.signature->family.value_or("Unknown"), f.signature->severity)};
  }
  for (const auto& match : f.yara_matches) {
    if (!high_or_critical(match.severity)) continue;
    std::vector<std::string> rules;
    for (const auto& m : f.yara_matches) rules.push_back(m.rule);
    return {InvestigatorVerdict::Malicious,
            fmt::format("YARA rule(s) matched at {} severity: {}", match.severity,
                        join(rules, ", "))};
  }
  const bool pe_suspicious = f.pe && f.pe->score >= INVESTIGATOR_PE_SUSPICIOUS_SCORE;
  const bool ml_suspicious = f.ml && f.ml->score >= INVESTIGATOR_ML_SUSPICIOUS_SCORE;
  const std::string yara_part = fmt::format("{} low-severity YARA hit(s)", f.yara_matches.size());
  if (pe_suspicious || ml_suspicious) {
    std::vector<std::string> parts;
    if (pe_suspicious) parts.push_back(fmt::format("PE risk score {}", f.pe->score));
    if (ml_suspicious) parts.push_back(fmt::format("ML score {} ({})", f.ml->score, f.ml->model_version));
    if (!f.yara_matches.empty()) parts.push_back(yara_part);
    return {InvestigatorVerdict::Suspicious, "Suspicious heuristics: " + join(parts, ", ")};
  }
  if (!f.yara_matches.empty()) return {InvestigatorVerdict::Suspicious, yara_part};
  if (!f.yara_whole) {
    return {InvestigatorVerdict::Unknown,
            "No detections so far; the YARA layer stopped before the end of the file."};
  }
  // An executable the PE layers never looked at is not known to be clean.
  if (meta.is_pe && !f.pe && !f.ml) {
    return {InvestigatorVerdict::Unknown,
            meta.size_bytes > pe::kMaxAnalysedSize
                ? "No detections from the signature and YARA layers; the PE layers read files "
                  "of at most 50 MB."
                : "No detections from the signature and YARA layers; the PE layers could not "
                  "read the file."};
  }
  if (meta.is_pe || f.sha256.size() == 64) {
    return {InvestigatorVerdict::Clean, "No detections from any layer."};
  }
  return {InvestigatorVerdict::Unknown, "Unable to analyse file."};
}

Json serialize_ml_layer(bool analyzed, const std::optional<ml::ClassifierResult>& result) {
  Json layer = Json::object();
  layer["analyzed"] = analyzed;
  layer["result"] = result ? ml::to_json(*result) : Json(nullptr);
  return layer;
}

Json build_report(const FileMeta& meta, const Findings& f, const Verdict& verdict,
                  std::uint64_t elapsed_ms) {
  Json report = Json::object();
  Json& m = report["meta"] = Json::object();
  m["path"] = meta.path;
  m["filename"] = meta.filename;
  m["size_bytes"] = meta.size_bytes;
  m["modified_unix"] = meta.modified_unix;
  m["extension"] = meta.extension ? Json(*meta.extension) : Json(nullptr);
  m["is_pe"] = meta.is_pe;

  Json& hash = report["hash"] = Json::object();
  hash["sha256"] = f.sha256;
  hash["md5"] = nullptr;
  hash["matched"] = f.signature.has_value();
  hash["family"] = f.signature && f.signature->family ? Json(*f.signature->family) : Json(nullptr);
  hash["severity"] = f.signature ? Json(f.signature->severity) : Json(nullptr);

  Json matches = Json::array();
  for (const auto& match : f.yara_matches) matches.push_back(yara::to_json(match));
  report["yara"] = Json::object({{"matches", std::move(matches)}});

  Json& pe = report["pe"] = Json::object();
  pe["analyzed"] = f.pe.has_value();
  pe["score"] = f.pe ? f.pe->score : 0u;
  pe["signals"] = f.pe ? f.pe->reasons : std::vector<std::string>{};

  report["ml"] = serialize_ml_layer(f.ml_analyzed, f.ml);
  report["verdict"] = serialize_verdict(verdict.verdict);
  report["verdict_summary"] = verdict.summary;
  report["elapsed_ms"] = elapsed_ms;
  return report;
}

Json analyze_file(const std::string& path) {
  const auto started = std::chrono::steady_clock::now();
  const platform::FileMeta file = platform::read_file_metadata(path);
  // A FIFO or a device has no content to investigate: opening one would say only "Invalid
  // argument".
  if (file.kind == platform::EntryKind::Other) throw Error("not a regular file");
  if (file.size > INVESTIGATOR_MAX_FILE_BYTES) {
    throw Error(fmt::format("file is {} MB; investigator skips files over 250 MB",
                            file.size / 1'048'576));
  }
  FileMeta meta = read_meta(path, file);

  Findings findings;
  std::tie(findings.sha256, meta.is_pe) = hash_and_sniff(path);
  {
    const auto db = signatures::current_db();
    if (db) findings.signature = signatures::lookup(*db, findings.sha256);
  }
  if (auto matches = yara::scan_file_whole(&yara::compiled_rules(), path)) {
    findings.yara_matches = std::move(*matches);
  } else {
    findings.yara_whole = false;
  }
  if (meta.is_pe) {
    // Read and parsed once for both PE layers.
    findings.ml_analyzed = true;
    const std::optional<std::string> bytes = pe::read_candidate(path);
    const std::optional<pe::PeFile> image = bytes ? pe::parse(*bytes) : std::nullopt;
    if (image) {
      findings.pe = pe_analysis::analyze_image(*bytes, *image);
      findings.ml = ml::classify_image(*bytes, *image, now_unix_secs());
    }
  }
  const Verdict verdict = decide(meta, findings);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return build_report(meta, findings, verdict, static_cast<std::uint64_t>(elapsed.count()));
}

}  // namespace korvanel::api::investigator
