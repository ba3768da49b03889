// Starting threads and task bodies so that a failure ends only that thread.
//
// Every thread of the program is started through spawn_thread, and every task body runs inside
// run_guarded: an exception that escapes the body is reported through the panic hook ("panicked
// at file:line:column" with the message) and swallowed, so the rest of the program runs on.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <thread>

namespace korvanel {

// Runs `body`; an escaping exception is reported through the panic hook. `where` names the place
// for exceptions that do not carry their own location. Returns false when the body failed.
bool run_guarded(const std::function<void()>& body,
                 std::source_location where = std::source_location::current()) noexcept;

// Starts `body` on a new thread under run_guarded. `name` (at most 15 bytes are used) names the
// thread for debuggers and ps.
std::thread spawn_thread(std::string name, std::function<void()> body,
                         std::source_location where = std::source_location::current());

}  // namespace korvanel
