// Runs a test body on a thread that cannot bypass file permissions, so "unreadable" fixtures stay
// unreadable also when the tests run as root (as CI does). Capabilities are per thread on Linux;
// dropping them on a helper thread leaves the rest of the process as it was.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace korvanel::testing {

inline void run_without_file_access_rights(const std::function<void()>& body) {
  std::thread worker([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) == 0) {
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
      }
      ::syscall(SYS_capset, &header, data);
    }
    body();
  });
  worker.join();
}

}  // namespace korvanel::testing
