// The log plug-in: installs the process's logger (Info and above, to the log file and standard
// error) and the panic hook's log output, and takes the page's records ("plugin:log|log").
#pragma once

#include "shell/plugin.h"

namespace korvanel::shell {

class LogPlugin final : public Plugin {
 public:
  std::string_view group() const override { return "log"; }
  void init(const PluginContext& context) override;
  bool handle(const PluginCall& call) override;
};

}  // namespace korvanel::shell
