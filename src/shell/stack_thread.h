// Running one piece of start-up work on a thread with a large stack, waiting for it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace korvanel::shell {

inline constexpr std::size_t kConfigStackBytes = 8u << 20;  // 8 MiB

// Runs `body` on a new thread named `name` with a stack of `stack_bytes` and joins it. Returns
// false when the body failed (the failure is reported through the panic hook). Throws Error
// "unable to create thread with 8MiB stack: <OS error>" when the thread cannot be created.
bool run_on_large_stack(const std::string& name, std::size_t stack_bytes,
                        const std::function<void()>& body);

}  // namespace korvanel::shell
