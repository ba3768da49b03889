/*
 * Ranks severity texts by comparing them in turn and moves them one step up; the pair form builds
 * on the plain ranking, so the two cannot disagree.
 */
#include "scanner/severity.h"

#include "util/text.h"

namespace korvanel::api {

std::int32_t severity_rank_value(std::string_view severity) noexcept {
  if (text::ascii_iequals(severity, "critical")) return 4;
  if (text::ascii_iequals(severity, "high")) return 3;
  if (text::ascii_iequals(severity, "medium") || text::ascii_iequals(severity, "suspicious")) {
    return 2;
  }
  if (text::ascii_iequals(severity, "low")) return 1;
  return 0;
}

std::pair<std::int32_t, std::string> severity_rank(std::string severity) {
  // The rank must be read before the next line moves the text out of the parameter.
  const std::int32_t rank = severity_rank_value(severity);
  return {rank, std::move(severity)};
}

}  // namespace korvanel::api

namespace korvanel::scanner {

std::string escalate_severity(std::string_view severity) {
  if (severity == "Test") return "Suspicious";
  if (severity == "Suspicious") return "High";
  if (severity == "High") return "Critical";
  return std::string(severity);
}

}  // namespace korvanel::scanner
