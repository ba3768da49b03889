// ThreatHit and ScanResult: one detection, and the result of one scan, with their JSON forms.
//
// Both are plain records. Their JSON keys come in field order and are written compactly; a stored
// list of hits is read back strictly (every field a string, none missing, none twice), with the
// reader's serde-style error texts. Safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/json_reader.h"

namespace korvanel::scanner {

struct ThreatHit {
  std::string path;  // the file's path as text
  std::string
      signature_name;  // signature name, rule identifier, "PE-Heuristic", "ML-Heuristic (...)"
  std::string severity;
  std::string hash;        // 64 lower-case hexadecimal characters
  std::string match_type;  // "hash", "yara_rule", "heuristic" or "ml_classifier"
  std::string description;
  // The path's own bytes when they are not valid UTF-8 (`path` is then a lossy copy that names no
  // file); empty otherwise. Carried to the page as "path_bytes" so a quarantine reaches this file.
  std::string path_bytes = {};

  bool operator==(const ThreatHit&) const = default;
};

// Why a scan left a file out of its verdict: left out for its size, could not be opened or read,
// or read but not judged by every layer (a layer's bound or limit stopped it).
enum class LeftOutReason : std::uint8_t { TooLarge, Unreadable, NotFullyScanned };

// "too_large", "unreadable", "not_fully_scanned"; left_out_reason_of reads them back.
std::string_view left_out_reason_text(LeftOutReason reason);
std::optional<LeftOutReason> left_out_reason_of(std::string_view text);

// One file a scan left out, as the result and the history name it.
struct LeftOutFile {
  std::string path;                   // as text
  std::optional<std::uint64_t> size;  // nothing when it could not be told
  LeftOutReason reason = LeftOutReason::Unreadable;

  bool operator==(const LeftOutFile&) const = default;
};

// The files a result names at most; its counts stay the totals.
inline constexpr std::size_t kMaxLeftOutListed = 100;

// Appends `file` unless the list already names kMaxLeftOutListed files. Throws on out of memory.
void note_left_out(std::vector<LeftOutFile>& list, LeftOutFile file);

struct ScanResult {
  std::string path;
  std::vector<ThreatHit> threats;
  std::uint64_t files_scanned = 0;
  std::uint64_t duration_ms = 0;
  // Stopped by cancel_scan before every file was listed and read: the counts cover part of the
  // scope only, so nobody may read the result as a complete scan.
  bool cancelled = false;
  // Files that could not be opened or read: counted in files_scanned but never taken for clean.
  std::uint64_t files_unreadable = 0;
  // Why the scan's history row or alert could not be written; nothing when it was recorded.
  std::optional<std::string> record_error;
  // Files left out for their size (above the scan's limit): neither scanned nor counted in
  // files_scanned, so a scan of one such file does not read as a clean scan of nothing. Written
  // only when some were.
  std::uint64_t files_too_large = 0;
  // Folders that could not be opened or listed: whatever they hold went unscanned, so the scan is
  // no complete one either. Kept apart from files_unreadable so that neither count names the
  // other; written only when some were.
  std::uint64_t folders_unreadable = 0;
  // Of files_unreadable, those that were read but not judged by every layer (a time bound, or a
  // limit of the PE layers, stopped one): written only when some were.
  std::uint64_t files_not_fully_scanned = 0;
  // The first kMaxLeftOutListed files left out (too large, unreadable, not fully scanned), with
  // their size and why; always written, empty when none were.
  std::vector<LeftOutFile> files_left_out = {};

  bool operator==(const ScanResult&) const = default;
};

// Its JSON object; "path_bytes" (the bytes as numbers) only when the hit has them.
Json to_json(const ThreatHit& hit);
Json to_json(std::span<const ThreatHit> hits);
Json to_json(const ScanResult& result);

Json to_json(const LeftOutFile& file);
Json to_json(std::span<const LeftOutFile> files);
// A stored list: every entry an object with a text "path", a number or null "size" and a known
// "reason". Throws json::Error.
std::vector<LeftOutFile> read_left_out_files(const json::Value& value);

// Compact JSON texts, as the history store keeps a scan's hits and events carry results.
std::string threats_json_text(std::span<const ThreatHit> hits);
std::string scan_result_json_text(const ScanResult& result);

// Strict readers; throw json::Error.
ThreatHit read_threat_hit(const json::Value& value);
std::vector<ThreatHit> read_threat_hits(const json::Value& value);
// "cancelled" may be absent (results written before it existed): false; the counts after
// "duration_ms" may be absent: 0; "files_left_out" may be absent: none.
ScanResult read_scan_result(const json::Value& value);

// Parses a stored JSON list of hits.
std::vector<ThreatHit> parse_threat_hits(std::string_view json_text);

// The severity of the highest-ranked hit (api::severity_rank); among equal ranks the last hit in
// the list wins. Nothing for an empty list.
std::optional<std::string> highest_severity(std::span<const ThreatHit> hits);

}  // namespace korvanel::scanner
