/*
 * Carries a request from its name to its one answer. dispatch_command looks the name up and queues
 * run_command on the ordered worker or the pool; run_command wraps the request in Args, calls the
 * body, and passes its value or exception to the Responder. The request is held by a shared
 * pointer until the body ends, because Args and the context refer into it.
 */
#include "api/dispatcher.h"

#include <fmt/format.h>

#include <mutex>

#include "panic_hook.h"
#include "util/runtime.h"

namespace korvanel::api {

struct Responder::State {
  std::mutex mutex;
  Sink sink;  // guarded by mutex; emptied by the first answer
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

void Responder::resolve(const Json& value) const {
  // The sink is taken out under the lock and called after it is released, so only one caller can
  // get it, and a sink that calls back into the responder does not deadlock.
  Sink sink;
  {
    std::lock_guard lock(state_->mutex);
    sink = std::move(state_->sink);
    // A moved-from std::function has an unspecified state, so it is cleared explicitly for later
    // callers and answered() to see it as empty.
    state_->sink = nullptr;
  }
  if (sink) sink(true, json::dump_compact(value));
}

void Responder::reject(std::string error) const {
  Sink sink;
  {
    std::lock_guard lock(state_->mutex);
    sink = std::move(state_->sink);
    state_->sink = nullptr;
  }
  if (sink) sink(false, std::move(error));
}

bool Responder::answered() const {
  std::lock_guard lock(state_->mutex);
  // Turns true as soon as an answer has claimed the sink, which may be before the sink has
  // returned.
  return !state_->sink;
}

Error Args::invalid(std::string_view key, std::string_view reason) const {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

const json::Value* Args::find(std::string_view key) const {
  // Checked before any lookup, so the optional readers and has() also throw for a bytes payload
  // instead of reporting the key as absent.
  if (request_.bytes_payload) {
    throw invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used "
                                   "a bytes payload",
                                   command_, key));
  }
  // Arguments that are not an object count as having no keys: required readers then report a
  // missing key, and optional ones return nothing.
  if (!request_.args.is_object()) return nullptr;
  // The page sends plain objects; should a key repeat, the last one counts, as it does in the
  // page's own JSON.parse.
  const json::Value* found = nullptr;
  for (const auto& member : request_.args.members) {
    if (member.key == key) found = &member.value;
  }
  return found;
}

const json::Value& Args::require(std::string_view key) const {
  const json::Value* value = find(key);
  if (value == nullptr) {
    throw invalid(key, fmt::format("command {} missing required key {}", command_, key));
  }
  return *value;
}

template <typename T, typename Read>
T Args::read(std::string_view key, Read reader) const {
  const json::Value& value = require(key);
  try {
    // Only json::Error, a value of the wrong type or range, is rewritten with the key and command
    // name; other exceptions pass through to run_command.
    return reader(value);
  } catch (const json::Error& e) {
    throw invalid(key, e.message());
  }
}

std::uint32_t Args::u32(std::string_view key) const {
  return read<std::uint32_t>(key, json::read_u32);
}

std::int64_t Args::i64(std::string_view key) const {
  return read<std::int64_t>(key, json::read_i64);
}

bool Args::boolean(std::string_view key) const { return read<bool>(key, json::read_bool); }

std::string Args::text(std::string_view key) const {
  return read<std::string>(key, json::read_string);
}

std::string Args::path(std::string_view key) const {
  std::string value = text(key);
  if (value.find('\0') != std::string::npos) throw invalid(key, "path contains a NUL byte");
  return value;
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
  const json::Value* value = find(key);
  // Null and absent are alike here, but a present value of the wrong type is still an error, not a
  // missing one.
  if (value == nullptr || value->is_null()) return std::nullopt;
  try {
    return json::read_string(*value);
  } catch (const json::Error& e) {
    throw invalid(key, e.message());
  }
}

std::optional<bool> Args::optional_boolean(std::string_view key) const {
  const json::Value* value = find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  try {
    return json::read_bool(*value);
  } catch (const json::Error& e) {
    throw invalid(key, e.message());
  }
}

const json::Value& Args::raw(std::string_view key) const { return require(key); }

namespace {

const Command* find_command(std::string_view name) {
  for (const Command& command : command_table()) {
    // The pointer leads into the static command table, so a queued body can keep it after this
    // call returns.
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Runs one command and answers it. Errors of our own carry their answer text; anything else is
// a fault, reported through the panic hook and answered with its message.
void run_command(const Command& command, const CommandRequest& request) noexcept {
  try {
    const Args args(command.name, request);
    const CommandContext context{*request.app, request.app, args};
    request.responder.resolve(command.run(context));
  } catch (const Error& e) {
    request.responder.reject(e.what());
  } catch (const std::exception& e) {
    report_panic(std::current_exception(), std::source_location::current());
    request.responder.reject(e.what());
  } catch (...) {
    report_panic(std::current_exception(), std::source_location::current());
    request.responder.reject(fmt::format("command {} failed", command.name));
  }
}

}  // namespace

bool dispatch_command(CommandRequest request) {
  const Command* command = find_command(request.name);
  // An unknown name returns before anything is queued, leaving the responder unanswered for the
  // shell to handle.
  if (command == nullptr) return false;
  // Shared, so the queued body can be copied and the responder is still reachable in the catch
  // below after the body has been moved away.
  auto shared = std::make_shared<CommandRequest>(std::move(request));
  try {
    // Inline bodies leave the caller's thread (the window's) for the one ordered worker, so a
    // slow one never freezes the window and they still run, and answer, in arrival order.
    auto body = [command, shared] { run_command(*command, *shared); };
    if (command->mode == Mode::Inline) {
      runtime().spawn_ordered(std::move(body));
    } else {
      runtime().spawn(std::move(body));
    }
  } catch (const std::exception& e) {
    // Queuing itself failed, so the request is answered here. The result is still true, because
    // the name was known and the shell must not answer as well.
    shared->responder.reject(e.what());
  }
  return true;
}

bool invoke_handler(CommandRequest request) { return dispatch_command(std::move(request)); }

}  // namespace korvanel::api
