/*
 * Answers the page's calls to the "app" and "event" groups. AppPlugin replies from the
 * configuration, while EventPlugin checks the event name and passes the work to the EventHub. Both
 * return false for a command they don't know and leave its responder untouched; otherwise they
 * resolve the call or let an Error leave the handler.
 */
#include "shell/core_plugins.h"

#include "util/error.h"

namespace korvanel::shell {
namespace {

std::string event_argument(const PluginCall& call) {
  std::string name = call.args().text("event");
  if (!is_valid_event_name(name)) {
    throw Error("invalid event name: only letters, digits, '-', '/', ':' and '_' are allowed");
  }
  return name;
}

// Whether an emit_to target names the main window: its label, or {"kind": ..., "label": "main"}.
bool targets_main_window(const json::Value& target) {
  if (target.is_string()) return target.string == "main";
  if (!target.is_object()) return false;
  for (const auto& member : target.members) {
    // One matching label is enough; the other members, "kind" among them, are not looked at.
    if (member.key == "label" && member.value.is_string() && member.value.string == "main") {
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    // Explicit ranges keep the test independent of the locale, and the bytes of a multi-byte UTF-8
    // character fail them all.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// `config` is kept by reference and must outlive the plugin; the version string is owned.
AppPlugin::AppPlugin(const ApplicationConfig& config, std::string shell_version)
    : config_(config), shell_version_(std::move(shell_version)) {}

bool AppPlugin::handle(const PluginCall& call) {
  if (call.command == "version") {
    call.responder().resolve(config_.version);
  } else if (call.command == "name") {
    call.responder().resolve(config_.product_name);
  } else if (call.command == "identifier") {
    call.responder().resolve(config_.identifier);
  } else if (call.command == "shell_version") {
    call.responder().resolve(shell_version_);
  } else {
    return false;
  }
  return true;
}

bool EventPlugin::handle(const PluginCall& call) {
  if (call.command == "listen") {
    const std::string event = event_argument(call);
    // The answer goes out before the replay, because the bridge registers the handler only once
    // its listen promise resolves. Held events sent first would find no listener in the page and
    // be lost.
    call.responder().resolve(hub_.page_listen(event));
    hub_.replay_held(event);
  } else if (call.command == "unlisten") {
    const api::Args args = call.args();
    // Called only for its check: a bad name throws before anything is removed. The removal itself
    // goes by id alone.
    event_argument(call);
    // A negative id wraps to a huge one (-1 becomes 2^64 - 1), which matches no subscription, so
    // nothing is erased.
    hub_.page_unlisten(static_cast<std::uint64_t>(args.i64("eventId")));
    call.responder().resolve(nullptr);
  } else if (call.command == "emit") {
    const std::string event = event_argument(call);
    const json::Value* payload = nullptr;
    for (const auto& member : call.request.args.members) {
      if (member.key == "payload") payload = &member.value;
    }
    // The last "payload" member wins, and a call without one sends the JSON text null.
    hub_.emit_from_page(event, payload ? json::dump_compact(json::to_json(*payload)) : "null");
    call.responder().resolve(nullptr);
  } else if (call.command == "emit_to") {
    const api::Args args = call.args();
    const json::Value& target = args.raw("target");
    const std::string event = event_argument(call);
    const json::Value* payload = nullptr;
    for (const auto& member : call.request.args.members) {
      if (member.key == "payload") payload = &member.value;
    }
    // Another target is not an error: the call still resolves, but no event is sent.
    if (targets_main_window(target)) {
      hub_.emit_from_page(event, payload ? json::dump_compact(json::to_json(*payload)) : "null");
    }
    call.responder().resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

}  // namespace korvanel::shell
