// Plug-ins: the shell's own command groups ("plugin:<group>|<command>").
//
// The shell calls every plug-in's init once, in registration order, while it is built, and hands
// each granted call of the plug-in's group to handle on the main thread. A plug-in answers through
// the call's responder, at once or later from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "api/dispatcher.h"

typedef struct _GtkWindow GtkWindow;

namespace korvanel::shell {

struct ApplicationConfig;

// What a plug-in may use of the shell.
struct PluginContext {
  const ApplicationConfig* config = nullptr;
  // The main window for dialogs to sit on; nullptr when it does not exist (yet, or any more).
  std::function<GtkWindow*()> main_window;
};

struct PluginCall {
  std::string_view command;     // the part after "|"
  api::CommandRequest request;  // name: the whole "plugin:<group>|<command>"

  // The call's arguments, with the command channel's own error texts.
  api::Args args() const { return api::Args(command, request); }
  const api::Responder& responder() const { return request.responder; }
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view group() const = 0;
  // Once, when the shell is built. Throws Error to fail the start.
  virtual void init(const PluginContext& context) { (void)context; }
  // Answers the call and returns true; returns false, without answering, for a command of the
  // group that this shell does not implement.
  virtual bool handle(const PluginCall& call) = 0;
};

}  // namespace korvanel::shell
