// Routes the page's calls: plug-in commands through the grant to their plug-in, everything else
// to the program's command handler.
//
// Runs on the main thread, where the page's messages arrive. Every call is answered exactly once:
// by its plug-in or command, or here with "<name> not allowed" (outside the grant),
// "<name> is not implemented by this shell" (granted, but not built here) or
// "Command <name> not found" (declined by the command handler).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api/dispatcher.h"
#include "app_handle.h"
#include "shell/channel.h"
#include "shell/event_hub.h"
#include "shell/plugin.h"

namespace korvanel::shell {

// The program's command handler: true when it took the request (and answers it), false when it
// declined the name (the request is released unanswered).
using CommandHandler = std::function<bool(api::CommandRequest request)>;

class Router {
 public:
  Router(std::shared_ptr<AppHandle> app, std::shared_ptr<PageChannel> page, CommandHandler handler);

  // Takes the group's calls; a later plug-in of the same group replaces an earlier one.
  void add_plugin(Plugin& plugin);

  // One message of the main window's page. Never throws.
  void handle(PageMessage message) noexcept;

 private:
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<PageChannel> page_;
  CommandHandler handler_;
  std::map<std::string, Plugin*, std::less<>> plugins_;
};

}  // namespace korvanel::shell
