// The notification plug-in: desktop notifications through libnotify. A missing notification
// service is logged, never fatal. Call show() on the main thread.
#pragma once

#include <string>
#include <string_view>

#include "shell/plugin.h"

namespace korvanel::shell {

// What a notification shows for `text`, a title or a body that may carry file and process names:
// their line breaks, other control characters and bidirectional controls written out
// (text::visible_text), so a name can neither add a line of its own nor turn itself around; with
// `markup` (a server that reads markup in bodies, as its "body-markup" capability says), "&",
// "<" and ">" as entities besides, so a name's "<a href=...>" or "<img ...>" shows as text.
std::string notification_text(std::string_view text, bool markup);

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
