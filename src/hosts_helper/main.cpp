// korvanel-hosts-helper: the one privileged step of web protection. The window runs as the
// logged-in user; to switch the hosts-file block it runs this program through pkexec (polkit
// action com.korvanel.app.hosts), which asks for an administrator's password.
//
//   korvanel-hosts-helper enable      writes the block for the installed blocklist
//   korvanel-hosts-helper disable     removes the block
//
// It takes nothing else from its caller: no host list, no path, no option. The list is the
// installed one (paths.h: hosts_helper_blocklist_path), the file is always /etc/hosts, and the
// environment pkexec hands over is not read. Once it runs as root it prints
// "korvanel-hosts-helper: started" (network::hosts::kHelperStartedLine) on standard output, which
// tells the window that the authentication is over. Writers queue on a lock only root can open
// (/run/korvanel-hosts.lock) for at most 30 seconds. Exit status 0 on success, 1 with one line on
// standard error when the change is refused or fails, 2 for a wrong call (never 126 or 127, which
// pkexec uses for a dismissed or refused authentication).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "network/blocklist.h"
#include "network/hosts.h"
#include "paths.h"
#include "platform/system_admin.h"
#include "platform/user_dirs.h"
#include "util/text.h"

namespace {

namespace network = korvanel::network;

int fail(int status, const std::string& line) {
  const std::string text = korvanel::text::visible_text("korvanel-hosts-helper: " + line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view action = argc == 2 ? std::string_view(argv[1]) : std::string_view();
  if (action != "enable" && action != "disable") {
    return fail(2, "usage: korvanel-hosts-helper enable|disable");
  }
  if (::geteuid() != 0) return fail(1, "must run as root (through pkexec)");
  {
    const std::string started = std::string(network::hosts::kHelperStartedLine) + "\n";
    std::fwrite(started.data(), 1, started.size(), stdout);
    std::fflush(stdout);
  }
  // The rewritten file keeps the old one's mode; nothing else this program creates needs more.
  ::umask(022);
  try {
    const network::hosts::HostsFile hosts(korvanel::platform::hosts_file_path(),
                                          {korvanel::platform::hosts_lock_path()},
                                          [] { return true; });
    if (action == "disable") {
      hosts.disable();
      return 0;
    }
    const auto executable = korvanel::platform::executable_path();
    if (!executable) return fail(1, "cannot find its own program file");
    const network::Blocklist list =
        network::Blocklist::read_file(korvanel::hosts_helper_blocklist_path(*executable));
    hosts.enable(list.hosts());
    return 0;
  } catch (const std::exception& e) {
    return fail(1, e.what());
  }
}
