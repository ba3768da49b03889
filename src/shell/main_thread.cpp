/*
 * Hands work to the GTK main loop through one locked queue served by at most one idle source. post
 * fills the queue and drain empties it; is_current depends on adopt having run on the GTK thread.
 */
#include "shell/main_thread.h"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "util/thread.h"

namespace korvanel::shell::main_thread {
namespace {

std::atomic<std::thread::id> gtk_thread{};
std::mutex queue_mutex;
std::deque<std::function<void()>> queue;  // guarded by queue_mutex
bool scheduled = false;                   // guarded by queue_mutex

gboolean drain(gpointer) {
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      // Finding the queue empty and clearing scheduled share one lock, so work posted meanwhile
      // either joins this run or adds a new source.
      std::lock_guard lock(queue_mutex);
      if (queue.empty()) {
        scheduled = false;
        return G_SOURCE_REMOVE;
      }
      // The batch runs unlocked, so work may itself call post.
      batch.swap(queue);
    }
    for (auto& work : batch) run_guarded(work);
  }
}

}  // namespace

void adopt() { gtk_thread.store(std::this_thread::get_id()); }

bool is_current() { return gtk_thread.load() == std::this_thread::get_id(); }

void post(std::function<void()> work) {
  std::lock_guard lock(queue_mutex);
  queue.push_back(std::move(work));
  if (!scheduled) {
    scheduled = true;
    // The default context is the GTK main loop's; attaching a source is thread-safe.
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
}

void run_or_post(std::function<void()> work) {
  if (is_current()) {
    run_guarded(work);
  } else {
    post(std::move(work));
  }
}

}  // namespace korvanel::shell::main_thread
