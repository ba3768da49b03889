// Events between the back end, the page and the back end's own listeners.
//
// An event emitted by the back end runs the back-end listeners of its name on the emitting thread
// and then goes to the page (when the page listens to it). An event the page emits goes to the
// page's listeners only: nothing the page sends can reach a back-end listener, so the page cannot
// set or clear the scan-in-flight flag or change the tray. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app_handle.h"
#include "util/json.h"

namespace korvanel::shell {

// Scripts for the main window's page. Callable from any thread; the implementation carries them
// to the GTK thread in order and drops them when there is no page.
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  virtual void run_script(std::string script) = 0;
};

class EventHub {
 public:
  explicit EventHub(std::shared_ptr<PageChannel> page);

  // From the back end: back-end listeners first (on this thread), then the page.
  void emit(std::string_view event, const Json& payload);
  // From the page: the page's own listeners only.
  void emit_from_page(std::string_view event, std::string_view payload_json);

  ListenerId listen(std::string event, EventListener listener);
  void unlisten(ListenerId id);

  // The page's subscriptions: events reach the page only while it listens to them.
  std::uint64_t page_listen(std::string event);
  void page_unlisten(std::uint64_t id);
  // A new page was loaded: its predecessor's subscriptions are gone.
  void page_reset();

 private:
  void to_page(std::string_view event, std::string_view payload_json);

  std::shared_ptr<PageChannel> page_;
  ListenerRegistry backend_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::string> page_listeners_;  // guarded by mutex_
  std::uint64_t next_page_listener_ = 1;                 // guarded by mutex_
};

}  // namespace korvanel::shell
