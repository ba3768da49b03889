// A second launch of the program hands over to the copy already running for the same data folder
// instead of running twice against the same files: the running copy raises its window, and the
// later launch exits without touching the data.
//
// The exchange is one line each way: the later launch sends "show\n" (raise the window) or
// "ping\n" (only make sure a copy runs: the start-at-log-in launch, which must not pop the window
// up), and the running copy answers "ok\n". claim_or_hand_over runs on the starting thread before
// anything else opens the data folder; the show callback runs on the instance listener's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/single_instance.h"

namespace korvanel {

enum class HandoverRequest { Show, Ping };

inline constexpr std::string_view kHandoverAnswer = "ok\n";

// The request's line, newline included.
std::string_view handover_request_text(HandoverRequest request);

// The request a line names; nothing for anything but the exact line of a request.
std::optional<HandoverRequest> parse_handover_request(std::string_view line);

// The running copy's answer to a line: kHandoverAnswer for a request (calling `show` first for
// "show"), "error\n" for anything else.
std::string answer_handover(std::string_view line, const std::function<void()>& show);

struct StartClaim {
  enum class Outcome {
    Run,          // this process is the running copy; `lock` holds the folder, and `error`
                  // says why later launches cannot reach it when its socket failed
    HandedOver,   // the running copy took the request; exit 0
    Unreachable,  // a copy holds the folder but did not answer; `error` says why
    Refused,      // the folder's lock could not be taken, for any reason but another copy
                  // holding it: `error` says why and what to do; the start ends here
  };
  Outcome outcome = Outcome::Run;
  std::unique_ptr<platform::InstanceLock> lock;
  std::string error;
};

// Makes this process the running copy for `dir` (an existing folder), answering later launches
// with `show`, or hands `request` over to the copy that holds it. A copy that holds the folder but
// has no socket yet (still starting), or whose lock is not yet released (ending), is retried
// until `patience` has passed. A lock that cannot be taken (its file cannot be opened or locked:
// a descriptor limit, an I/O error, a file system without locks) is Refused: without it a second
// copy could run on the same folder.
StartClaim claim_or_hand_over(const std::filesystem::path& dir, HandoverRequest request,
                              std::function<void()> show,
                              std::chrono::milliseconds patience = std::chrono::seconds(3));

}  // namespace korvanel
