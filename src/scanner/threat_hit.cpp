/*
 * Turns scan results, hits and left-out files into JSON and reads them back. The writers build an
 * object key by key and nest, so a result's object holds the arrays made for its hits and its
 * left-out files. The readers go the other way: each hands a record reader a table of field names,
 * stores every field by its index in that table, then demands the required indices. The order of
 * each name table is therefore tied to the code that stores the fields. Nothing here keeps state
 * between calls.
 */
#include "scanner/threat_hit.h"

#include <algorithm>
#include <array>

#include "scanner/severity.h"

namespace korvanel::scanner {
namespace {

// The position of a name is the index read_threat_hit stores by, so the order must match its
// targets array. "path_bytes" has no place in the table, so no hit read here gets one.
constexpr std::array<std::string_view, 6> kHitFields = {"path", "signature_name", "severity",
                                                        "hash", "match_type",     "description"};
constexpr std::array<std::size_t, 6> kHitRequired = {0, 1, 2, 3, 4, 5};

// Positions are the case numbers in read_scan_result. Putting a name in the middle shifts every
// later case, so a new field belongs at the end, with a case of its own before the default.
constexpr std::array<std::string_view, 11> kResultFields = {"path",
                                                            "threats",
                                                            "files_scanned",
                                                            "duration_ms",
                                                            "cancelled",
                                                            "files_unreadable",
                                                            "record_error",
                                                            "files_too_large",
                                                            "folders_unreadable",
                                                            "files_not_fully_scanned",
                                                            "files_left_out"};

constexpr std::array<std::string_view, 3> kLeftOutFields = {"path", "size", "reason"};
constexpr std::array<std::size_t, 3> kLeftOutRequired = {0, 1, 2};
// Indices into kResultFields: path, threats, files_scanned and duration_ms. Adding a later index
// here would make stored results without that key fail to read.
constexpr std::array<std::size_t, 4> kResultRequired = {0, 1, 2, 3};

}  // namespace

std::string_view left_out_reason_text(LeftOutReason reason) {
  switch (reason) {
    case LeftOutReason::TooLarge:
      return "too_large";
    case LeftOutReason::NotFullyScanned:
      return "not_fully_scanned";
    // Shares the return below the switch, which also gives the function a value on every path.
    case LeftOutReason::Unreadable:
      break;
  }
  return "unreadable";
}

// Compares with the text the writer uses, so the spellings live in one place. A new reason must
// also join this list, or its text would be written but refused on reading. The match is exact,
// including case.
std::optional<LeftOutReason> left_out_reason_of(std::string_view text) {
  for (const LeftOutReason reason :
       {LeftOutReason::TooLarge, LeftOutReason::Unreadable, LeftOutReason::NotFullyScanned}) {
    if (text == left_out_reason_text(reason)) return reason;
  }
  return std::nullopt;
}

// Once the list is full, a further file is dropped without a sign to the caller, so totals have to
// be counted apart from the list.
void note_left_out(std::vector<LeftOutFile>& list, LeftOutFile file) {
  if (list.size() < kMaxLeftOutListed) list.push_back(std::move(file));
}

Json to_json(const LeftOutFile& file) {
  Json out = Json::object();
  out["path"] = file.path;
  // An unknown size is written as null, not left out, because the reader requires the key. Null
  // also keeps it apart from a known size of 0.
  out["size"] = file.size ? Json(*file.size) : Json(nullptr);
  out["reason"] = std::string(left_out_reason_text(file.reason));
  return out;
}

Json to_json(std::span<const LeftOutFile> files) {
  Json out = Json::array();
  for (const LeftOutFile& file : files) out.push_back(to_json(file));
  return out;
}

std::vector<LeftOutFile> read_left_out_files(const json::Value& value) {
  if (!value.is_array()) throw json::invalid_type(value, "a sequence");
  std::vector<LeftOutFile> files;
  // The stored array may be longer than the cap: one of 5000 entries reserves 100 places. The
  // entries past the cap are still read and checked, so a bad one there fails the whole list.
  files.reserve(std::min(value.items.size(), kMaxLeftOutListed));
  for (const json::Value& item : value.items) {
    LeftOutFile file;
    json::RecordReader record(item, "struct LeftOutFile", kLeftOutFields);
    record.read([&](std::size_t index, const json::Value& field) {
      if (index == 0) {
        file.path = json::read_string(field);
      } else if (index == 1) {
        if (!field.is_null()) file.size = json::read_u64(field);
      } else {
        const std::optional<LeftOutReason> reason = left_out_reason_of(json::read_string(field));
        if (!reason) throw json::invalid_value(field, "a reason a scan leaves a file out for");
        file.reason = *reason;
      }
    });
    record.require(kLeftOutRequired);
    note_left_out(files, std::move(file));
  }
  return files;
}

Json to_json(const ThreatHit& hit) {
  Json out = Json::object();
  out["path"] = hit.path;
  out["signature_name"] = hit.signature_name;
  out["severity"] = hit.severity;
  out["hash"] = hit.hash;
  out["match_type"] = hit.match_type;
  out["description"] = hit.description;
  if (!hit.path_bytes.empty()) {
    Json bytes = Json::array();
    // Plain char may be signed: without the cast, byte 0xE9 could be written as -23 instead of
    // 233.
    for (const char c : hit.path_bytes) bytes.push_back(static_cast<unsigned char>(c));
    out["path_bytes"] = std::move(bytes);
  }
  return out;
}

Json to_json(std::span<const ThreatHit> hits) {
  Json out = Json::array();
  for (const ThreatHit& hit : hits) out.push_back(to_json(hit));
  return out;
}

Json to_json(const ScanResult& result) {
  Json out = Json::object();
  out["path"] = result.path;
  out["threats"] = to_json(std::span<const ThreatHit>(result.threats));
  out["files_scanned"] = result.files_scanned;
  out["duration_ms"] = result.duration_ms;
  out["cancelled"] = result.cancelled;
  out["files_unreadable"] = result.files_unreadable;
  // From here to files_not_fully_scanned a key appears only when it has something to say. The
  // reader leaves an absent one at its default, so the value survives the round trip.
  if (result.record_error) out["record_error"] = *result.record_error;
  if (result.files_too_large > 0) out["files_too_large"] = result.files_too_large;
  if (result.folders_unreadable > 0) out["folders_unreadable"] = result.folders_unreadable;
  if (result.files_not_fully_scanned > 0) {
    out["files_not_fully_scanned"] = result.files_not_fully_scanned;
  }
  out["files_left_out"] = to_json(std::span<const LeftOutFile>(result.files_left_out));
  return out;
}

std::string threats_json_text(std::span<const ThreatHit> hits) {
  return json::dump_compact(to_json(hits));
}

std::string scan_result_json_text(const ScanResult& result) {
  return json::dump_compact(to_json(result));
}

ThreatHit read_threat_hit(const json::Value& value) {
  ThreatHit hit;
  // Entry i receives the field named by kHitFields[i]; the pointers lead into the local hit, which
  // is returned after they are last used.
  const std::array<std::string*, 6> targets = {&hit.path, &hit.signature_name, &hit.severity,
                                               &hit.hash, &hit.match_type,     &hit.description};
  json::RecordReader record(value, "struct ThreatHit", kHitFields);
  record.read([&](std::size_t index, const json::Value& field) {
    *targets[index] = json::read_string(field);
  });
  record.require(kHitRequired);
  return hit;
}

// One malformed hit throws out of the loop, so the caller gets the whole list or none of it.
std::vector<ThreatHit> read_threat_hits(const json::Value& value) {
  if (!value.is_array()) throw json::invalid_type(value, "a sequence");
  std::vector<ThreatHit> hits;
  hits.reserve(value.items.size());
  for (const json::Value& item : value.items) hits.push_back(read_threat_hit(item));
  return hits;
}

ScanResult read_scan_result(const json::Value& value) {
  ScanResult result;
  json::RecordReader record(value, "struct ScanResult", kResultFields);
  record.read([&](std::size_t index, const json::Value& field) {
    switch (index) {
      case 0:
        result.path = json::read_string(field);
        break;
      case 1:
        result.threats = read_threat_hits(field);
        break;
      case 2:
        result.files_scanned = json::read_u64(field);
        break;
      case 3:
        result.duration_ms = json::read_u64(field);
        break;
      case 4:
        result.cancelled = json::read_bool(field);
        break;
      case 5:
        result.files_unreadable = json::read_u64(field);
        break;
      case 6:
        // A null counts the same as an absent key: no error text is set.
        if (!field.is_null()) result.record_error = json::read_string(field);
        break;
      case 7:
        result.files_too_large = json::read_u64(field);
        break;
      case 8:
        result.folders_unreadable = json::read_u64(field);
        break;
      case 9:
        result.files_not_fully_scanned = json::read_u64(field);
        break;
      // Index 10, files_left_out, the last name in kResultFields.
      default:
        result.files_left_out = read_left_out_files(field);
        break;
    }
  });
  record.require(kResultRequired);
  return result;
}

std::vector<ThreatHit> parse_threat_hits(std::string_view json_text) {
  return read_threat_hits(json::parse(json_text));
}

std::optional<std::string> highest_severity(std::span<const ThreatHit> hits) {
  std::optional<std::int32_t> best_rank;
  const ThreatHit* best = nullptr;
  for (const ThreatHit& hit : hits) {
    const std::int32_t rank = api::severity_rank_value(hit.severity);
    // The first hit is taken whatever its rank. With ranks 2, 3, 3 the third hit wins, since >=
    // lets an equal rank replace the earlier one.
    if (!best_rank || rank >= *best_rank) {
      best_rank = rank;
      best = &hit;
    }
  }
  if (best == nullptr) return std::nullopt;
  // Returns the hit's own severity text, not a spelling derived from its rank.
  return best->severity;
}

}  // namespace korvanel::scanner
