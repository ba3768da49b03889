/*
 * Brings up the signature database and then the YARA rules, timing each from its own starting
 * point. Elapsed times become text through integer division and remainder alone, so no digit is
 * lost to rounding.
 */
#include "warm_up.h"

#include <fmt/format.h>

#include "scanner/yara_rules.h"
#include "signatures/signature_db.h"

namespace korvanel {
namespace {

std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits,
                          std::string_view unit) {
  std::string text = std::to_string(whole);
  if (fraction != 0) {
    // Zero padding keeps each digit's place: 1'050'000 ns leaves a fraction of 50'000, padded to
    // 050000 and trimmed to 05, which gives 1.05ms.
    std::string digits_text = fmt::format("{:0{}}", fraction, digits);
    while (!digits_text.empty() && digits_text.back() == '0') digits_text.pop_back();
    text += "." + digits_text;
  }
  return text + std::string(unit);
}

}  // namespace

std::string duration_notation(std::chrono::nanoseconds duration) {
  // A negative duration is raised to zero and prints as 0ns; cast as it is, it would become a huge
  // unsigned number.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, duration.count()));
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

void warm_up(const std::function<void(std::string_view line)>& log_info) {
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  { (void)signatures::current_db(); }
  if (log_info) log_info("warm: signature DB ready in " + duration_notation(clock::now() - t0));
  const auto t1 = clock::now();
  (void)yara::compiled_rules();
  if (log_info) log_info("warm: YARA engine ready in " + duration_notation(clock::now() - t1));
}

}  // namespace korvanel
