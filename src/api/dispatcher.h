// The command dispatcher: the one entry through which the front end reaches the back end.
//
// The shell hands over each request (a command name, the JSON argument object and a one-shot
// responder). A name of the catalogue is answered exactly once, now or later; any other name is
// declined and the shell answers "Command <name> not found" itself. Inline commands run one at a
// time, in arrival order, on the runtime's ordered worker (never on the calling thread, which is
// the window's); the long-running ones run as tasks on the runtime's pool. Both answer when they
// end.
// Every body runs inside a catch-all: an exception becomes the request's error answer (and an
// unexpected one is reported through the panic hook), so the dispatcher itself never fails.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app_handle.h"
#include "util/json.h"
#include "util/json_reader.h"

namespace korvanel::api {

// Answers one request exactly once. Copies share the one answer: the first resolve or reject wins
// and later ones are ignored, so no request can be answered twice.
class Responder {
 public:
  // `sink(ok, text)`: ok with the answer's JSON text, or not ok with the error text.
  using Sink = std::function<void(bool ok, std::string text)>;
  explicit Responder(Sink sink);

  void resolve(const Json& value) const;
  void reject(std::string error) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct CommandRequest {
  std::string name;
  json::Value args;             // the argument object as the page sent it
  bool bytes_payload = false;   // the call carried raw bytes instead of JSON arguments
  Responder responder;
  std::shared_ptr<AppHandle> app;
};

// Reads a command's typed arguments by key, with the channel's error texts:
// "invalid args `limit` for command `get_alerts`: command get_alerts missing required key limit".
class Args {
 public:
  Args(std::string_view command, const CommandRequest& request)
      : command_(command), request_(request) {}

  std::uint32_t u32(std::string_view key) const;
  std::int64_t i64(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::string text(std::string_view key) const;
  // A text that names a file or folder. One with a NUL byte inside is refused: the OS would read
  // only the part before it, after every check had looked at the whole text.
  std::string path(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;  // absent or null: none
  std::optional<bool> optional_boolean(std::string_view key) const;
  const json::Value& raw(std::string_view key) const;  // any value; absent is an error
  bool has(std::string_view key) const { return find(key) != nullptr; }

  // Runs `read` on the raw value of `key`, turning its json::Error into the invalid-args text.
  template <typename T>
  T record(std::string_view key, const std::function<T(const json::Value&)>& read) const {
    const json::Value& value = raw(key);
    try {
      return read(value);
    } catch (const json::Error& e) {
      throw invalid(key, e.message());
    }
  }

  // The invalid-args error for `key` with `reason`.
  Error invalid(std::string_view key, std::string_view reason) const;

 private:
  const json::Value* find(std::string_view key) const;  // nullptr when absent
  const json::Value& require(std::string_view key) const;
  template <typename T, typename Read>
  T read(std::string_view key, Read reader) const;

  std::string_view command_;
  const CommandRequest& request_;
};

// What a command body sees.
struct CommandContext {
  AppHandle& app;
  std::shared_ptr<AppHandle> app_ref;  // for work that outlives the call
  const Args& args;
};

enum class Mode { Inline, Task };

// One catalogue row. `run` returns the answer or throws Error with the answer's error text.
struct Command {
  std::string_view name;
  Mode mode;
  Json (*run)(const CommandContext& context);
};

// Dispatches one request; false (the request released unanswered) for a name outside the
// catalogue.
bool dispatch_command(CommandRequest request);

// The handler the shell registers: dispatch_command.
bool invoke_handler(CommandRequest request);

// Every command the dispatcher knows, in catalogue order.
std::span<const Command> command_table();

}  // namespace korvanel::api
