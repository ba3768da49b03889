// The engine warm-up: loads the signature database and compiles the YARA rules right after start
// so the first scan does not pay for them, and logs how long each took.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace korvanel {

// A duration as "2s", "1.5s", "12.345678ms", "250µs" or "870ns": the largest unit that is at least
// one, with the fraction's digits (trailing zeros dropped) after a point.
std::string duration_notation(std::chrono::nanoseconds duration);

// Body of the warm-up thread. `log_info` receives the two timing lines; never throws.
void warm_up(const std::function<void(std::string_view line)>& log_info);

}  // namespace korvanel
