#include "instance_handover.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "util/error.h"
#include "util/text.h"

namespace korvanel {
namespace {

constexpr std::string_view kShowLine = "show\n";
constexpr std::string_view kPingLine = "ping\n";
constexpr std::string_view kErrorAnswer = "error\n";

// Time a reached copy gets to answer even when the patience is nearly used up: its listener may
// first have to wait out one silent peer.
constexpr std::chrono::milliseconds kLeastAnswerTime{1500};
constexpr std::chrono::milliseconds kRetryPause{50};

// An answer quoted for the error line, without control bytes.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 32)) {
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  }
  return out;
}

}  // namespace

std::string_view handover_request_text(HandoverRequest request) {
  return request == HandoverRequest::Show ? kShowLine : kPingLine;
}

std::optional<HandoverRequest> parse_handover_request(std::string_view line) {
  if (line == kShowLine) return HandoverRequest::Show;
  if (line == kPingLine) return HandoverRequest::Ping;
  return std::nullopt;
}

std::string answer_handover(std::string_view line, const std::function<void()>& show) {
  const auto request = parse_handover_request(line);
  if (!request) return std::string(kErrorAnswer);
  if (*request == HandoverRequest::Show && show) show();
  return std::string(kHandoverAnswer);
}

StartClaim claim_or_hand_over(const std::filesystem::path& dir, HandoverRequest request,
                              std::function<void()> show, std::chrono::milliseconds patience) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + patience;
  for (;;) {
    std::unique_ptr<platform::InstanceLock> lock;
    try {
      lock = platform::InstanceLock::try_acquire(dir);
    } catch (const std::exception& e) {
      StartClaim refused;
      refused.outcome = StartClaim::Outcome::Refused;
      refused.error = fmt::format(
          "Korvanel cannot lock its data folder {}: {}. Without the lock a second copy could run "
          "on the same settings and records. Remove or rename what is in the place of {}, or set "
          "XDG_DATA_HOME to a folder of your own, then start Korvanel again.",
          text::path_text(dir), e.what(), text::path_text(dir / platform::kInstanceLockName));
      return refused;
    }
    if (lock) {
      StartClaim claim;
      claim.outcome = StartClaim::Outcome::Run;
      try {
        lock->serve([show = std::move(show)](std::string_view line) {
          return answer_handover(line, show);
        });
      } catch (const Error& e) {
        claim.error = fmt::format("cannot answer later launches: {}", e.what());
      }
      if (lock->read_only()) {
        // Not refused: what the folder holds is still shown; only changes fail, each saying so.
        claim.error = fmt::format(
            "the data folder {} is on a read-only file system: settings, records and the "
            "quarantine can be looked at but not changed{}",
            text::path_text(dir), claim.error.empty() ? "" : " (" + claim.error + ")");
      }
      claim.lock = std::move(lock);
      return claim;
    }
    StartClaim failed;
    failed.outcome = StartClaim::Outcome::Unreachable;
    try {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      const auto answer = platform::ask_running_instance(dir, handover_request_text(request),
                                                         std::max(left, kLeastAnswerTime));
      // A copy that closes without a word is ending: its lock is about to go.
      if (answer && !answer->empty()) {
        if (*answer == kHandoverAnswer) return StartClaim{StartClaim::Outcome::HandedOver, {}, {}};
        failed.error = fmt::format("unexpected answer \"{}\"", printable(*answer));
        return failed;
      }
    } catch (const Error& e) {
      failed.error = e.what();
      return failed;
    }
    // Still starting (no socket yet) or ending: try both again.
    if (Clock::now() >= deadline) {
      failed.error = fmt::format("no answer within {} ms", patience.count());
      return failed;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace korvanel
