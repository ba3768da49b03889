/*
 * Turns start at log-in on or off or reports it, answering only after the autostart call has
 * returned; other commands are left unanswered with false.
 */
#include "shell/plugin_autostart.h"

#include "autostart.h"

namespace korvanel::shell {

bool AutostartPlugin::handle(const PluginCall& call) {
  if (call.command == "enable" || call.command == "disable") {
    autostart::set_autostart(call.command == "enable");
    call.responder().resolve(nullptr);
    return true;
  }
  if (call.command == "is_enabled") {
    call.responder().resolve(autostart::get_autostart());
    return true;
  }
  return false;
}

}  // namespace korvanel::shell
