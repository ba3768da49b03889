/*
 * Takes each message from the page to the code that answers it, and turns refusals and exceptions
 * into answers. A plug-in command must pass the grant before its group is looked up; other names
 * go to the command handler.
 */
#include "shell/router.h"

#include <fmt/format.h>

#include "panic_hook.h"
#include "shell/permissions.h"

namespace korvanel::shell {

Router::Router(std::shared_ptr<AppHandle> app, std::shared_ptr<PageChannel> page,
               CommandHandler handler)
    : app_(std::move(app)), page_(std::move(page)), handler_(std::move(handler)) {}

// Only the pointer is kept, so the plug-in must outlive the router.
void Router::add_plugin(Plugin& plugin) { plugins_[std::string(plugin.group())] = &plugin; }

void Router::handle(PageMessage message) noexcept {
  try {
    const std::uint64_t id = message.id;
    // Holds the page and the message's id and document, so an answer given after handle() returns
    // still finds its call.
    api::Responder responder(
        [page = page_, id, document = std::move(message.document)](bool ok, std::string text) {
          page->run_script(answer_script(document, id, ok, text));
        });
    try {
      // cmd is not moved, because the refusals below still name it.
      api::CommandRequest request{message.cmd, std::move(message.args), message.bytes_payload,
                                  responder, app_};
      if (const auto command = parse_plugin_command(message.cmd)) {
        if (!is_granted(*command)) {
          responder.reject(fmt::format("{} not allowed", message.cmd));
          return;
        }
        const auto plugin = plugins_.find(command->group);
        const PluginCall call{command->command, std::move(request)};
        if (plugin == plugins_.end() || !plugin->second->handle(call)) {
          responder.reject(fmt::format("{} is not implemented by this shell", message.cmd));
        }
        return;
      }
      if (!handler_ || !handler_(std::move(request))) {
        responder.reject(fmt::format("Command {} not found", message.cmd));
      }
    } catch (const Error& e) {
      responder.reject(e.what());
    } catch (const std::exception& e) {
      // An exception other than Error is unexpected, so it is reported as a panic as well as
      // answered.
      report_panic(std::current_exception(), std::source_location::current());
      responder.reject(e.what());
    }
  } catch (...) {
    // Catches what the inner handlers miss or throw themselves; leaving a noexcept function would
    // end the process.
    report_panic(std::current_exception(), std::source_location::current());
  }
}

}  // namespace korvanel::shell
