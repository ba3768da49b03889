// The GTK thread: GTK and WebKit are touched only there, and everything else hops to it.
//
// post() queues work for the main loop in FIFO order from any thread (answers and events reach the
// page in the order they were sent); work posted after the loop has ended never runs.
#pragma once

#include <functional>

namespace korvanel::shell::main_thread {

// Records the calling thread as the GTK thread. Call once, before the first post.
void adopt();

// Whether the caller is the GTK thread.
bool is_current();

// Queues `work` for the GTK thread. Thread-safe; never runs `work` inline.
void post(std::function<void()> work);

// Runs `work` now on the GTK thread, or queues it from any other thread.
void run_or_post(std::function<void()> work);

}  // namespace korvanel::shell::main_thread
