// The two command groups the shell carries itself: "app" (identity) and "event" (the page's
// subscriptions and the events it sends to itself).
#pragma once

#include <string>

#include "shell/app_config.h"
#include "shell/event_hub.h"
#include "shell/plugin.h"

namespace korvanel::shell {

// Event names the page may use: letters, digits, "-", "/", ":" and "_", at least one.
bool is_valid_event_name(std::string_view name);

class AppPlugin final : public Plugin {
 public:
  AppPlugin(const ApplicationConfig& config, std::string shell_version);
  std::string_view group() const override { return "app"; }
  bool handle(const PluginCall& call) override;

 private:
  const ApplicationConfig& config_;
  std::string shell_version_;
};

class EventPlugin final : public Plugin {
 public:
  explicit EventPlugin(EventHub& hub) : hub_(hub) {}
  std::string_view group() const override { return "event"; }
  bool handle(const PluginCall& call) override;

 private:
  EventHub& hub_;
};

}  // namespace korvanel::shell
