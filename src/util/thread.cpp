/*
 * Runs thread and task bodies so that an exception stops at the guard; escaping a std::thread's
 * function, it would end the whole process.
 */
#include "util/thread.h"

#include <pthread.h>

#include "panic_hook.h"

namespace korvanel {

bool run_guarded(const std::function<void()>& body, std::source_location where) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    report_panic(std::current_exception(), where);
    return false;
  }
}

std::thread spawn_thread(std::string name, std::function<void()> body,
                         std::source_location where) {
  // Name and body are moved into the closure, so neither depends on the caller's variables.
  return std::thread([name = std::move(name), body = std::move(body), where] {
    // Linux keeps at most 15 bytes of a thread name.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    run_guarded(body, where);
  });
}

}  // namespace korvanel
