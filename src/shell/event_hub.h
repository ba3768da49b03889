// Events between the back end, the page and the back end's own listeners.
//
// An event emitted by the back end runs the back-end listeners of its name on the emitting thread
// and then goes to the page (when the page listens to it). An event the page emits goes to the
// page's listeners only: nothing the page sends can reach a back-end listener, so the page cannot
// set or clear the scan-in-flight flag or change the tray. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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
  // `claim_window`: how long after the next page's first listen the events held for it can still
  // be claimed (see page_release).
  explicit EventHub(std::shared_ptr<PageChannel> page,
                    std::chrono::milliseconds claim_window = std::chrono::seconds(10));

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
  // Sends the page the held events of `event` (see page_release), oldest first; the caller sends
  // the answer of the page's listen before, on the same ordered channel, so that the page's
  // handler is in place when they arrive.
  void replay_held(std::string_view event);

  // The page's view is gone for a while (the window hides without it, or starts without one).
  // The events it listened to (every event, when no page ever listened) are kept, at most
  // kHeldEvents of them, the newest "scan-progress" only and none once its scan has ended, until
  // the next page first listens; it gets those of a name, in order, right after it first listens
  // to that name, within claim_window of its first listen. What it has not claimed by then is
  // dropped, so that nothing old reaches a listener that comes much later.
  void page_release();
  // A view for the page exists again: its page's first listen ends the holding.
  void page_resume();
  static constexpr std::size_t kHeldEvents = 256;

 private:
  void to_page(std::string_view event, std::string_view payload_json);
  void hold(std::string_view event, std::string_view payload_json);  // mutex_ held

  std::shared_ptr<PageChannel> page_;
  ListenerRegistry backend_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::string> page_listeners_;  // guarded by mutex_
  std::uint64_t next_page_listener_ = 1;                 // guarded by mutex_
  std::chrono::milliseconds claim_window_;
  bool released_ = false;                                             // guarded by mutex_
  bool resumed_ = false;                                              // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> claim_until_;  // guarded by mutex_
  std::set<std::string> held_names_;                                  // guarded by mutex_
  std::deque<std::pair<std::string, std::string>> held_;              // guarded by mutex_
};

}  // namespace korvanel::shell
