// The notification plug-in: desktop notifications through libnotify. A missing notification
// service is logged, never fatal. Call show() on the main thread.
#pragma once

#include <string_view>

#include "shell/plugin.h"

namespace korvanel::shell {

class NotificationPlugin final : public Plugin {
 public:
  ~NotificationPlugin() override;
  std::string_view group() const override { return "notification"; }
  void init(const PluginContext& context) override;
  bool handle(const PluginCall& call) override;

  // Shows one notification; a failure is logged.
  void show(std::string_view title, std::string_view body);

 private:
  bool initialised_ = false;
};

}  // namespace korvanel::shell
