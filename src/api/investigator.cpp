/*
 * Inspects one file on request and turns what the detection layers found into a JSON report.
 * analyze_file takes the current signature database and compiled rules, and analyze_file_with
 * checks the file's kind and size, opens its resolved path and passes the open file to the
 * scanner. The findings then go through decide(), which picks one verdict and its sentence, and
 * build_report(), which sets that beside the metadata and the layer results. A file that cannot be
 * inspected ends in an exception, while a layer that could not finish gives an Unknown verdict.
 */
#include "api/investigator.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "platform/dir_walker.h"
#include "platform/file_metadata.h"
#include "platform/file_open.h"
#include "scanner/scan_pipeline.h"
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

// Leaves is_pe false: the content has not been read yet, and analyze_file_with fills it in after
// the inspection. The path is kept as the caller gave it, not resolved.
FileMeta read_meta(const std::string& path, const platform::FileMeta& file) {
  FileMeta meta;
  meta.path = path;
  const auto name = text::file_name(path);
  meta.filename = name && text::is_valid_utf8(*name) ? std::string(*name) : "(unknown)";
  meta.size_bytes = file.size;
  // Whole seconds, with times before 1970 raised to 0: 1,999,999,999 ns gives 1, and -5 s gives 0.
  meta.modified_unix = std::max<std::int64_t>(0, floor_div(file.mtime_ns, 1'000'000'000));
  const auto ext = text::extension(path);
  if (ext && text::is_valid_utf8(*ext)) meta.extension = text::unicode_lower(*ext);
  return meta;
}

// The command's own limits are the scans': a file the Investigator takes, a scan takes too, and
// the same score makes a hit in both.
static_assert(INVESTIGATOR_MAX_FILE_BYTES == scanner::kMaxCollectedSize);
static_assert(INVESTIGATOR_PE_SUSPICIOUS_SCORE == scanner::kPeHitScore);
// The scanner's bound is exclusive and the constant here is the lowest score that counts, hence
// the + 1: 65 here requires 64 there.
static_assert(INVESTIGATOR_ML_SUSPICIOUS_SCORE == scanner::kClassifierHitAbove + 1);

// The division drops the remainder, so a file one byte over the limit, 262,144,001 bytes, is
// reported as 250 MB.
Error too_large(std::uint64_t size) {
  return Error(
      fmt::format("file is {} MB; investigator skips files over 250 MB", size / 1'048'576));
}

bool high_or_critical(std::string_view severity) {
  return text::ascii_iequals(severity, "critical") || text::ascii_iequals(severity, "high");
}

}  // namespace

std::string_view serialize_verdict(InvestigatorVerdict verdict) {
  switch (verdict) {
    case InvestigatorVerdict::Clean:
      return "Clean";
    case InvestigatorVerdict::Suspicious:
      return "Suspicious";
    case InvestigatorVerdict::Malicious:
      return "Malicious";
    case InvestigatorVerdict::Unknown:
      return "Unknown";
  }
  // Reached only by a value outside the enumeration. With no default in the switch, compilers can
  // warn when a new verdict is left out.
  return "Unknown";
}

// The order of the checks is the ranking of the evidence, since the first one that holds returns.
// Moving a block changes verdicts: a file with both a hash hit and a low rule hit is Malicious
// only because hashes are looked at first.
Verdict decide(const Findings& f) {
  const std::vector<scanner::ThreatHit>& hits = f.outcome.hits;
  const scanner::LayerFindings& layers = f.layers;
  // Collects pointers into the findings, in the order of the hits, so front() below is the first
  // hit of its type. They are valid only while the findings live.
  const auto of_type = [&](std::string_view type) {
    std::vector<const scanner::ThreatHit*> found;
    for (const scanner::ThreatHit& hit : hits) {
      if (hit.match_type == type) found.push_back(&hit);
    }
    return found;
  };
  const auto hash = of_type("hash");
  if (!hash.empty()) {
    // The family comes from the signature layer's record and the severity from the hit. A missing
    // record and a record without a family both read "Unknown".
    const std::string family =
        layers.signature ? layers.signature->family.value_or("Unknown") : "Unknown";
    return {InvestigatorVerdict::Malicious,
            fmt::format("Hash matches known malware family '{}' (severity: {})", family,
                        hash.front()->severity)};
  }
  const auto rules = of_type("yara_rule");
  for (const scanner::ThreatHit* hit : rules) {
    if (!high_or_critical(hit->severity)) continue;
    std::vector<std::string> names;
    // Names all the rule hits, not just the severe one: A at low and B at high give "matched at
    // high severity: A, B".
    for (const scanner::ThreatHit* r : rules) names.push_back(r->signature_name);
    return {InvestigatorVerdict::Malicious, fmt::format("YARA rule(s) matched at {} severity: {}",
                                                        hit->severity, join(names, ", "))};
  }
  const auto pe = of_type("heuristic");
  const auto ml = of_type("ml_classifier");
  // The loop above has returned for high and critical rules, so "low-severity" here covers
  // whatever ranks below high.
  const std::string yara_part = fmt::format("{} low-severity YARA hit(s)", rules.size());
  if (!pe.empty() || !ml.empty()) {
    std::vector<std::string> parts;
    bool high = false;
    // A score is quoted only when its layer also produced a hit. With a medium PE hit at 55 and a
    // high ML hit at 90, both scores are listed and the ML hit alone makes the verdict Malicious.
    if (!pe.empty() && layers.pe) {
      parts.push_back(fmt::format("PE risk score {}", layers.pe->score));
      high = high || high_or_critical(pe.front()->severity);
    }
    if (!ml.empty() && layers.ml) {
      parts.push_back(fmt::format("ML score {} ({})", layers.ml->score, layers.ml->model_version));
      high = high || high_or_critical(ml.front()->severity);
    }
    if (!rules.empty()) parts.push_back(yara_part);
    // The classifier's hit on an image it judges likely malicious is a high one, which every scan
    // reports as such.
    return high ? Verdict{InvestigatorVerdict::Malicious,
                          "Heuristics judge the file likely malicious: " + join(parts, ", ")}
                : Verdict{InvestigatorVerdict::Suspicious,
                          "Suspicious heuristics: " + join(parts, ", ")};
  }
  if (!rules.empty()) return {InvestigatorVerdict::Suspicious, yara_part};
  if (!hits.empty()) {
    // A layer this command does not know by name: still a detection, never clean.
    std::vector<std::string> names;
    for (const scanner::ThreatHit& hit : hits) names.push_back(hit.signature_name);
    return {high_or_critical(hits.front().severity) ? InvestigatorVerdict::Malicious
                                                    : InvestigatorVerdict::Suspicious,
            "Detected: " + join(names, ", ")};
  }
  // There are no hits from here on, so the standing decides whether that absence means anything.
  // Only Judged goes on to a Clean verdict.
  switch (f.outcome.standing) {
    case scanner::FileStanding::Judged:
      break;
    case scanner::FileStanding::NotFullyScanned:
      // The first reason that applies is the one given: if the YARA layer stopped early and the
      // image was also too large, the text speaks of YARA only.
      if (!layers.yara_whole) {
        return {InvestigatorVerdict::Unknown,
                "No detections so far; the YARA layer stopped before the end of the file."};
      }
      if (layers.pe_layers == scanner::PeLayersEnd::ImageTooLarge) {
        return {InvestigatorVerdict::Unknown,
                "No detections from the signature and YARA layers; the PE layers read images "
                "of at most 50 MB."};
      }
      if (layers.pe_layers == scanner::PeLayersEnd::ImageUnreadable) {
        return {InvestigatorVerdict::Unknown,
                "No detections from the signature and YARA layers; the PE layers could not "
                "read the file."};
      }
      return {InvestigatorVerdict::Unknown, "No detections so far; a layer could not finish."};
    // Any other standing, including one added later, ends as Unknown and so cannot pass for Clean.
    default:
      return {InvestigatorVerdict::Unknown,
              layers.unread.empty() ? "Unable to analyse file."
                                    : fmt::format("Unable to analyse file: {}.", layers.unread)};
  }
  // Changes the explanation only; the verdict is Clean either way.
  if (layers.installed_unchanged) {
    return {InvestigatorVerdict::Clean,
            "No detections: the package manager installed this file as it is, and the heuristic "
            "layers leave the system's own files alone."};
  }
  return {InvestigatorVerdict::Clean, "No detections from any layer."};
}

// The two values are independent: analyzed true with a null result means the classifier ran but
// gave none.
Json serialize_ml_layer(bool analyzed, const std::optional<ml::ClassifierResult>& result) {
  Json layer = Json::object();
  layer["analyzed"] = analyzed;
  layer["result"] = result ? ml::to_json(*result) : Json(nullptr);
  return layer;
}

Json build_report(const FileMeta& meta, const Findings& findings, const Verdict& verdict,
                  std::uint64_t elapsed_ms) {
  const scanner::LayerFindings& f = findings.layers;
  Json report = Json::object();
  // Fill each section through its reference before adding the next key to the report: a container
  // that stores its members side by side may move them as it grows.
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
  // Null both for no match and for a match without a family; "matched" tells the two apart.
  hash["family"] = f.signature && f.signature->family ? Json(*f.signature->family) : Json(nullptr);
  hash["severity"] = f.signature ? Json(f.signature->severity) : Json(nullptr);

  Json matches = Json::array();
  for (const auto& match : f.yara_matches) matches.push_back(yara::to_json(match));
  report["yara"] = Json::object({{"matches", std::move(matches)}});

  Json& pe = report["pe"] = Json::object();
  pe["analyzed"] = f.pe.has_value();
  // A zero score also stands for a layer without a result, so read it together with "analyzed".
  pe["score"] = f.pe ? f.pe->score : 0u;
  pe["signals"] = f.pe ? f.pe->reasons : std::vector<std::string>{};

  // The classifier runs on every file that starts with "MZ", whether or not it gave a result.
  report["ml"] = serialize_ml_layer(meta.is_pe, f.ml);
  report["verdict"] = serialize_verdict(verdict.verdict);
  report["verdict_summary"] = verdict.summary;
  report["elapsed_ms"] = elapsed_ms;
  return report;
}

Json analyze_file(const std::string& path) {
  // Holding the shared pointer keeps this snapshot alive until the analysis ends, even if a newer
  // database is published meanwhile.
  const std::shared_ptr<const signatures::SignatureDb> db = signatures::current_db();
  const yara::RuleSet* rules = nullptr;
  try {
    rules = &yara::compiled_rules();
  } catch (...) {
    // The rule engine itself failed: no YARA layer, as a scan would have none.
  }
  // Used when no database is loaded, so the inspection still gets a valid reference and the other
  // layers can run.
  static const signatures::SignatureDb no_records;
  return analyze_file_with(path, db ? *db : no_records, rules);
}

Json analyze_file_with(const std::string& path, const signatures::SignatureDb& db,
                       const yara::RuleSet* rules) {
  // Started before the metadata is read, so elapsed_ms covers resolving and opening the file as
  // well as the layers.
  const auto started = std::chrono::steady_clock::now();
  const platform::FileMeta file = platform::read_file_metadata(path);
  // A FIFO or a device has no content to investigate: opening one would say only "Invalid
  // argument".
  if (file.kind == platform::EntryKind::Other) throw Error("not a regular file");
  // Turns away a large file before it is opened.
  if (file.size > INVESTIGATOR_MAX_FILE_BYTES) throw too_large(file.size);
  FileMeta meta = read_meta(path, file);

  // The file as a scan of it names it, with no link on the way: the installed-package lookup
  // knows files by their real paths.
  const platform::ResolvedRoot resolved = platform::resolve_root(path);
  platform::ReadFile opened = platform::open_regular_file(resolved.real);
  // Checked again on the opened file, since the path may have grown or been replaced after the
  // first look.
  if (opened.info().size > INVESTIGATOR_MAX_FILE_BYTES) throw too_large(opened.info().size);
  const Findings findings = scanner::inspect_open_file(resolved.real, opened, db, rules);
  // Says only that the content starts with "MZ", not that it parsed as a PE image. It also becomes
  // the "analyzed" flag of the ML section.
  meta.is_pe = findings.layers.starts_with_mz;

  const Verdict verdict = decide(findings);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return build_report(meta, findings, verdict, static_cast<std::uint64_t>(elapsed.count()));
}

}  // namespace korvanel::api::investigator
