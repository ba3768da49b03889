// One file through the pipeline's own layers, as a read-only inspection: what each layer found,
// side by side, with the hits and the standing a scan of the file would get. The layers, their
// limits and their rules (the test file's, the large image's, the installed package file's) are
// the ones every scan runs (scan_pipeline.cpp), so what an inspection says of a file a scan says
// too. An inspection applies no exclusions, neither reads nor writes the scan cache and raises no
// severity for a second hit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "scanner/ml_classifier.h"
#include "scanner/pe_analysis.h"
#include "scanner/scan_pipeline.h"
#include "scanner/yara_rules.h"
#include "signatures/signature_db.h"

namespace korvanel::platform {
class ReadFile;
}

namespace korvanel::scanner {

// How far the PE layers got with a file that starts with "MZ".
enum class PeLayersEnd : std::uint8_t {
  NotRun,           // the file does not start with "MZ", or was not read that far
  Ran,              // they had the image's bytes (which may still not parse as an image)
  ImageTooLarge,    // its headers and sections reach past what they read
  ImageUnreadable,  // its headers and sections could not be read again
};

// What each layer found, beside the hits it made.
struct LayerFindings {
  std::string sha256;  // empty when the file could not be read whole
  std::string unread;  // why it could not be read whole (the OS text of a failed read)
  bool starts_with_mz = false;
  // The record the signature layer matched: the digest's, or the bare test string's for the test
  // file with white space after it.
  std::optional<signatures::SignatureEntry> signature;
  std::vector<yara::YaraMatch> yara_matches;  // every match, the test file's own included
  bool yara_whole = true;                     // false when the rules did not reach the file's end
  PeLayersEnd pe_layers = PeLayersEnd::NotRun;
  std::optional<pe_analysis::PeHeuristicResult> pe;  // when the image parsed
  std::optional<ml::ClassifierResult> ml;            // when the image parsed
  // The heuristic layers' hits were held back: the package manager installed the file as it is.
  bool installed_unchanged = false;
};

struct FileInspection {
  FileOutcome outcome;  // hits in layer order, none of them raised; Judged, Unreadable or
                        // NotFullyScanned
  LayerFindings layers;
};

// Inspects the open regular file that `path` names (the path the installed-package lookup
// uses): all of it up to kMaxCollectedSize bytes, as a scan reads it. Never fails: a file that
// could not be read whole is Unreadable.
FileInspection inspect_open_file(const std::filesystem::path& path, platform::ReadFile& file,
                                 const signatures::SignatureDb& db, const yara::RuleSet* rules);

}  // namespace korvanel::scanner
