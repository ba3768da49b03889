// Calls commands by name the way the shell does, and waits for their answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/dispatcher.h"

namespace korvanel::testing {

struct Answer {
  bool ok = false;
  std::string text;  // the JSON text, or the error text
  Json json() const { return Json::parse(text); }
};

// One request's answer, filled in whenever (and on whatever thread) the command answers.
class PendingAnswer {
 public:
  api::Responder responder() {
    return api::Responder([state = state_](bool ok, std::string text) {
      std::lock_guard lock(state->mutex);
      state->answer = Answer{ok, std::move(text)};
      state->changed.notify_all();
    });
  }
  std::optional<Answer> wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit, [&] { return state_->answer.has_value(); });
    return state_->answer;
  }
  std::optional<Answer> now() {
    std::lock_guard lock(state_->mutex);
    return state_->answer;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Answer> answer;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Dispatches `name` with the JSON argument text; nullopt when the name is declined.
inline std::optional<Answer> call(const std::shared_ptr<AppHandle>& app, const std::string& name,
                                  const std::string& args = "{}") {
  PendingAnswer pending;
  api::CommandRequest request{name, json::parse(args), false, pending.responder(), app};
  if (!api::dispatch_command(std::move(request))) return std::nullopt;
  return pending.wait();
}

}  // namespace korvanel::testing
