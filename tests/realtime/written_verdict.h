// The verdict the watcher tests' fake scans read from a file's own text.
#pragma once

#include <optional>
#include <string>

#include "scanner/scan_fixtures.h"
#include "scanner/threat_hit.h"

namespace korvanel::testing {

// "threat:<severity>" (the severity ends at the first line break) is one hash match named
// Test.Sig at `path`; any other text is no threat.
inline std::optional<scanner::ThreatHit> written_threat(const std::string& path,
                                                        const std::string& content) {
  if (!content.starts_with("threat:")) return std::nullopt;
  scanner::ThreatHit hit;
  hit.path = path;
  hit.signature_name = "Test.Sig";
  hit.severity = content.substr(7, content.find('\n') - 7);
  hit.hash = sha256_hex(content);
  hit.match_type = "hash";
  hit.description = "test";
  return hit;
}

}  // namespace korvanel::testing
