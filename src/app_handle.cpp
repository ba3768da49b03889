/*
 * Keeps back-end listeners in a registry and implements the windowless handle on top of it. An
 * emitted event is first recorded, then handed to the registry, which calls the matching listeners
 * on the emitting thread. The handle's records and the registry have separate mutexes, and neither
 * is held while a listener runs.
 */
#include "app_handle.h"

#include <algorithm>

#include "paths.h"
#include "platform/user_dirs.h"

namespace korvanel {

// Ids count up from 1 and are not reused: after 1 and 2, removing 2 still makes the next one 3, so
// a stale id cannot remove a newer listener.
ListenerId ListenerRegistry::add(std::string event, EventListener listener) {
  std::lock_guard lock(mutex_);
  const ListenerId id = next_id_++;
  entries_.push_back({id, std::move(event), std::make_shared<EventListener>(std::move(listener))});
  return id;
}

void ListenerRegistry::remove(ListenerId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

void ListenerRegistry::dispatch(std::string_view event, const Json& payload) const {
  std::vector<std::shared_ptr<EventListener>> matching;
  {
    // Copying the shared pointers keeps each listener alive if it is removed meanwhile; one
    // already copied still runs after remove returns.
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.event == event) matching.push_back(entry.listener);
    }
  }
  // Calls follow registration order; an exception from one listener skips the rest and reaches the
  // emitter.
  for (const auto& listener : matching) (*listener)(payload);
}

HeadlessAppHandle::HeadlessAppHandle() = default;

HeadlessAppHandle::HeadlessAppHandle(std::filesystem::path app_data,
                                     std::optional<std::filesystem::path> resources)
    : app_data_(std::move(app_data)), resources_(std::move(resources)) {}

std::filesystem::path HeadlessAppHandle::app_data_path() const {
  if (app_data_) return *app_data_;
  return platform::user_data_root() / kAppIdentifier;
}

std::optional<std::filesystem::path> HeadlessAppHandle::resource_path() const { return resources_; }

void HeadlessAppHandle::emit(std::string_view event, const Json& payload) {
  {
    // Released before dispatch, since a listener that emits or reads events() locks this
    // non-recursive mutex again.
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  listeners_.dispatch(event, payload);
}

ListenerId HeadlessAppHandle::listen(std::string event, EventListener listener) {
  return listeners_.add(std::move(event), std::move(listener));
}

void HeadlessAppHandle::unlisten(ListenerId id) { listeners_.remove(id); }

void HeadlessAppHandle::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  notifications_.push_back({std::string(title), std::string(body)});
}

void HeadlessAppHandle::open_window(const WindowRequest& request) {
  std::lock_guard lock(mutex_);
  windows_.push_back(request);
}

std::vector<HeadlessAppHandle::Event> HeadlessAppHandle::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<HeadlessAppHandle::Event> HeadlessAppHandle::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  // Exact name matches, in the order recorded; empty when there are none.
  std::copy_if(events_.begin(), events_.end(), std::back_inserter(out),
               [&](const Event& e) { return e.name == name; });
  return out;
}

std::vector<HeadlessAppHandle::Notification> HeadlessAppHandle::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<WindowRequest> HeadlessAppHandle::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

}  // namespace korvanel
