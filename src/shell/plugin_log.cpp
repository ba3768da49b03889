/*
 * Sets up the process's logger when the shell starts, then turns each "log" call from the page
 * into a record in that same logger.
 */
#include "shell/plugin_log.h"

#include <fmt/format.h>

#include "panic_hook.h"
#include "shell/log.h"

namespace korvanel::shell {

void LogPlugin::init(const PluginContext&) {
  log::Logger::Options options;
  options.min_level = log::Level::Info;
  try {
    options.file_dir = log::log_dir();
  } catch (const std::exception& e) {
    // Printed directly, as no logger is installed yet; file_dir stays unset and the start goes on.
    fmt::print(stderr, "[korvanel] no log folder ({}); logging to standard error only\n", e.what());
  }
  log::install(std::make_shared<log::Logger>(std::move(options)));
  set_panic_logger([](std::string_view line) { log::error(line); });
}

bool LogPlugin::handle(const PluginCall& call) {
  if (call.command != "log") return false;
  const api::Args args = call.args();
  const std::uint32_t level = args.u32("level");
  const std::string message = args.text("message");
  const std::optional<std::string> location = args.optional_text("location");
  // 0 and 1 both give Trace, and anything above 4 gives Error: a level of 9 is logged as an error,
  // not refused.
  const log::Level typed = level <= 1   ? log::Level::Trace
                           : level == 2 ? log::Level::Debug
                           : level == 3 ? log::Level::Info
                           : level == 4 ? log::Level::Warn
                                        : log::Level::Error;
  // A location of "list.js" gives the target "webview:list.js".
  const std::string target = location ? "webview:" + *location : std::string("webview");
  log::write(typed, target, message);
  call.responder().resolve(nullptr);
  return true;
}

}  // namespace korvanel::shell
