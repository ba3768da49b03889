/*
 * Routes events to the back end's listeners and to the page, and keeps events back while the page
 * has no view. The holding runs in a fixed order: page_release starts it, page_resume allows it to
 * end, the next page_listen ends it, and replay_held then delivers what was kept for that name.
 * The page's state is guarded by mutex_, and scripts are handed to the channel only after the lock
 * is released.
 */
#include "shell/event_hub.h"

#include <algorithm>

#include "shell/channel.h"

namespace korvanel::shell {

EventHub::EventHub(std::shared_ptr<PageChannel> page, std::chrono::milliseconds claim_window)
    : page_(std::move(page)), claim_window_(claim_window) {}

void EventHub::emit(std::string_view event, const Json& payload) {
  // Runs before mutex_ is taken, so a back-end listener can emit again without blocking on it.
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
  const auto now = std::chrono::steady_clock::now();
  // Both flags are needed: a listen that arrives before page_resume leaves the holding on. With a
  // 10 s window, a first listen at second 0 lets names be claimed up to second 10; a listen at
  // second 12 clears the rest.
  if (released_ && resumed_) {
    released_ = false;
    claim_until_ = now + claim_window_;
  } else if (claim_until_ && now > *claim_until_) {
    held_.clear();
    claim_until_.reset();
  }
  // Ids are not restarted by page_reset or page_release, so a late unlisten from an old page can't
  // remove a new page's subscription.
  const std::uint64_t id = next_page_listener_++;
  page_listeners_.emplace(id, std::move(event));
  return id;
}

void EventHub::replay_held(std::string_view event) {
  std::vector<std::string> scripts;
  {
    std::lock_guard lock(mutex_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->first == event) {
        scripts.push_back(event_script(it->first, it->second));
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& script : scripts) page_->run_script(std::move(script));
}

void EventHub::page_release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  resumed_ = false;
  claim_until_.reset();
  // The names must be saved before the subscriptions are cleared, since hold() uses them to choose
  // what to keep.
  for (const auto& [id, name] : page_listeners_) held_names_.insert(name);
  page_listeners_.clear();
}

void EventHub::page_resume() {
  std::lock_guard lock(mutex_);
  resumed_ = true;
}

void EventHub::hold(std::string_view event, std::string_view payload_json) {
  // A page that never listened (the window started hidden) gets whatever it listens to first.
  if (!held_names_.empty() && !held_names_.contains(std::string(event))) return;
  const auto progress = [](const auto& entry) { return entry.first == "scan-progress"; };
  // Only the latest progress tells anything, and none once a scan has ended.
  if (event == "scan-progress" || event == "scan-complete" || event == "scan-error") {
    std::erase_if(held_, progress);
  }
  // With 256 events held, the next one pushes out the oldest.
  if (held_.size() == kHeldEvents) held_.pop_front();
  held_.emplace_back(std::string(event), std::string(payload_json));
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
    // Tested before the subscriptions, which page_release has emptied; the other order would drop
    // every event instead of holding it.
    if (released_) {
      hold(event, payload_json);
      return;
    }
    bool listened = false;
    for (const auto& [id, name] : page_listeners_) {
      if (name == event) {
        listened = true;
        // One match is enough, because the bridge passes a single script on to all the page's
        // handlers of that name.
        break;
      }
    }
    if (!listened) return;
  }
  page_->run_script(event_script(event, payload_json));
}

}  // namespace korvanel::shell
