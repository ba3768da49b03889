#include "platform/system_admin.h"

#include <unistd.h>

namespace korvanel::platform {

std::filesystem::path hosts_file_path() { return "/etc/hosts"; }

bool is_administrator() noexcept { return ::geteuid() == 0; }

}  // namespace korvanel::platform
