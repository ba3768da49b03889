// The file-dialog plug-in: "open" (files or a folder, one or many), "save" and "message", as native
// GTK dialogs on the main window. Each dialog runs without blocking the event loop and answers
// when the user closes it: the chosen path (or list of paths), or null when cancelled.
#pragma once

#include "shell/plugin.h"

namespace korvanel::shell {

class DialogPlugin final : public Plugin {
 public:
  std::string_view group() const override { return "dialog"; }
  void init(const PluginContext& context) override { context_ = context; }
  bool handle(const PluginCall& call) override;

 private:
  PluginContext context_;
};

}  // namespace korvanel::shell
