#include "shell/event_hub.h"

#include "shell/channel.h"

namespace korvanel::shell {

EventHub::EventHub(std::shared_ptr<PageChannel> page) : page_(std::move(page)) {}

void EventHub::emit(std::string_view event, const Json& payload) {
  backend_.dispatch(event, payload);
  to_page(event, json::dump_compact(payload));
}

void EventHub::emit_from_page(std::string_view event, std::string_view payload_json) {
  to_page(event, payload_json);
}

ListenerId EventHub::listen(std::string event, EventListener listener) {
  return backend_.add(std::move(event), std::move(listener));
}

void EventHub::unlisten(ListenerId id) { backend_.remove(id); }

std::uint64_t EventHub::page_listen(std::string event) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_page_listener_++;
  page_listeners_.emplace(id, std::move(event));
  return id;
}

void EventHub::page_unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  page_listeners_.erase(id);
}

void EventHub::page_reset() {
  std::lock_guard lock(mutex_);
  page_listeners_.clear();
}

void EventHub::to_page(std::string_view event, std::string_view payload_json) {
  {
    std::lock_guard lock(mutex_);
    bool listened = false;
    for (const auto& [id, name] : page_listeners_) {
      if (name == event) {
        listened = true;
        break;
      }
    }
    if (!listened) return;
  }
  page_->run_script(event_script(event, payload_json));
}

}  // namespace korvanel::shell
