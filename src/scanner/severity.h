// Severity texts: their ranking and their one-step escalation.
//
// The engine writes "Test", "Suspicious", "High" and "Critical"; rules and the persistence
// analyses may carry other texts, which travel unchanged. Ranking ignores ASCII case, escalation
// does not. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace korvanel::api {

// critical 4, high 3, medium and suspicious 2, low 1, anything else 0 (ASCII case ignored).
std::int32_t severity_rank_value(std::string_view severity) noexcept;

// The rank together with the text unchanged, so a caller that picks the highest keeps the text
// exactly as the hit wrote it.
std::pair<std::int32_t, std::string> severity_rank(std::string severity);

}  // namespace korvanel::api

namespace korvanel::scanner {

// "Test" -> "Suspicious" -> "High" -> "Critical"; every other text (other letter cases included)
// comes back unchanged.
std::string escalate_severity(std::string_view severity);

}  // namespace korvanel::scanner
