// AppHandle: what the core needs of the window shell, as one small interface.
//
// The program passes the GTK shell's implementation; tests, benchmarks and headless tools pass a
// HeadlessAppHandle. Implementations are thread-safe: events are emitted from scan threads, the
// watchers and command handlers alike.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace korvanel {

using ListenerId = std::uint64_t;
using EventListener = std::function<void(const Json& payload)>;

// A window that shows a local file, such as a saved scan report.
struct WindowRequest {
  std::string label;
  std::string title;
  std::string url;  // a file:// URL
  int width = 0;
  int height = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The per-user application-data folder (not created here). Throws Error with the shell's text
  // when it cannot be resolved.
  virtual std::filesystem::path app_data_path() const = 0;

  // The installed resource folder, when the shell knows one.
  virtual std::optional<std::filesystem::path> resource_path() const = 0;

  // Sends an event to the front end and to every back-end listener of that name. Listeners run on
  // the calling thread.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // Registers a back-end listener; returns its id for unlisten.
  virtual ListenerId listen(std::string event, EventListener listener) = 0;
  virtual void unlisten(ListenerId id) = 0;

  // Shows a desktop notification; a missing notification service is reported, not thrown.
  virtual void notify(std::string_view title, std::string_view body) = 0;

  // Opens a window on a file URL. Throws Error with the shell's text on failure.
  virtual void open_window(const WindowRequest& request) = 0;
};

// Back-end listeners by event name, shared by every AppHandle implementation. Listeners are called
// without the registry's lock held, so a listener may register or remove listeners.
class ListenerRegistry {
 public:
  ListenerId add(std::string event, EventListener listener);
  void remove(ListenerId id);
  void dispatch(std::string_view event, const Json& payload) const;

 private:
  struct Entry {
    ListenerId id;
    std::string event;
    std::shared_ptr<EventListener> listener;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
  ListenerId next_id_ = 1;      // guarded by mutex_
};

// An AppHandle without a window: folders from the environment (or given), events recorded and
// passed to back-end listeners, notifications and windows recorded.
class HeadlessAppHandle final : public AppHandle {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  struct Notification {
    std::string title;
    std::string body;
  };

  // Folders from the platform's defaults (XDG_DATA_HOME or ~/.local/share) and no resource folder.
  HeadlessAppHandle();
  HeadlessAppHandle(std::filesystem::path app_data,
                    std::optional<std::filesystem::path> resources = std::nullopt);

  std::filesystem::path app_data_path() const override;
  std::optional<std::filesystem::path> resource_path() const override;
  void emit(std::string_view event, const Json& payload) override;
  ListenerId listen(std::string event, EventListener listener) override;
  void unlisten(ListenerId id) override;
  void notify(std::string_view title, std::string_view body) override;
  void open_window(const WindowRequest& request) override;

  // What was sent so far (copies, safe to call while other threads emit).
  std::vector<Event> events() const;
  std::vector<Event> events_named(std::string_view name) const;
  std::vector<Notification> notifications() const;
  std::vector<WindowRequest> windows() const;

 private:
  std::optional<std::filesystem::path> app_data_;
  std::optional<std::filesystem::path> resources_;
  ListenerRegistry listeners_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;                // guarded by mutex_
  std::vector<Notification> notifications_;  // guarded by mutex_
  std::vector<WindowRequest> windows_;       // guarded by mutex_
};

}  // namespace korvanel
