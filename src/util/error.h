// Error: the one exception type of the program's own code.
//
// Its text is exactly what a user or the front end sees ("empty path", "history DB not
// initialised", an OS error text...): no prefix is added when it crosses a module. It remembers
// where it was raised, so the panic hook can name that place when one escapes a thread.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace korvanel {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& text,
                 std::source_location where = std::source_location::current())
      : std::runtime_error(text), where_(where) {}

  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

}  // namespace korvanel
