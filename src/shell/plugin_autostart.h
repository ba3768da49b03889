// The start-at-log-in plug-in, registered with the single launch argument "--minimized". Its
// commands ("enable", "disable", "is_enabled") are outside the page's grant, so the page reaches
// start at log-in only through the program's set_autostart and get_autostart commands.
#pragma once

#include "shell/plugin.h"

namespace korvanel::shell {

class AutostartPlugin final : public Plugin {
 public:
  std::string_view group() const override { return "autostart"; }
  bool handle(const PluginCall& call) override;
};

}  // namespace korvanel::shell
