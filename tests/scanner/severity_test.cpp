/*
 * Pins the rules by which severity texts are ranked, raised and compared, mostly through tables of
 * inputs and results. Ranking ignores letter case while escalation takes exact spellings, so
 * "critical" ranks with "Critical" but is left as it stands when raised. hits_of turns bare
 * severity texts into the hit lists that the last test compares.
 */
#include "scanner/severity.h"

#include <gtest/gtest.h>

#include "scanner/threat_hit.h"

namespace korvanel::scanner {
namespace {

TEST(SeverityRank, RanksIgnoringAsciiCaseOnly) {
  // A trailing space is not trimmed, so "critical " ranks 0 like any unknown text.
  const std::pair<const char*, int> cases[] = {
      {"CRITICAL", 4}, {"Critical", 4},   {"critical", 4},   {"High", 3},        {"hIGH", 3},
      {"Medium", 2},   {"Suspicious", 2}, {"SUSPICIOUS", 2}, {"low", 1},         {"Test", 0},
      {"Warning", 0},  {"", 0},           {"critical ", 0},  {"\xC3\x89levé", 0}};
  for (const auto& [text, rank] : cases) {
    const auto [got, same] = api::severity_rank(text);
    EXPECT_EQ(got, rank) << text;
    EXPECT_EQ(same, text);
  }
}

TEST(SeverityEscalation, OneStepForTheEngineTextsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"Test", "Suspicious"},   {"Suspicious", "High"},   {"High", "Critical"},
      {"Critical", "Critical"}, {"critical", "critical"}, {"high", "high"},
      {"Low", "Low"},           {"Medium", "Medium"},     {"", ""}};
  for (const auto& [from, to] : cases) EXPECT_EQ(escalate_severity(from), to) << from;
}

std::vector<ThreatHit> hits_of(std::initializer_list<const char*> severities) {
  std::vector<ThreatHit> hits;
  for (const char* s : severities) {
    ThreatHit hit;
    hit.severity = s;
    hits.push_back(hit);
  }
  return hits;
}

TEST(HighestSeverity, LastOfTheTopRankWins) {
  // Both spellings rank 4; the later one is returned as it was written.
  EXPECT_EQ(highest_severity(hits_of({"High", "Critical", "critical"})), "critical");
  EXPECT_EQ(highest_severity(hits_of({"Test", "Test", "Test"})), "Test");
  EXPECT_EQ(highest_severity(hits_of({"Medium", "Suspicious", "Low"})), "Suspicious");
  EXPECT_EQ(highest_severity(hits_of({"Critical", "High"})), "Critical");
  EXPECT_EQ(highest_severity({}), std::nullopt);
}

}  // namespace
}  // namespace korvanel::scanner
