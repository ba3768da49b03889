#include "tray.h"

#include <system_error>

#include "util/error.h"
#include "util/thread.h"

namespace korvanel {

void spawn_detached(std::string name, std::function<void()> body) {
  try {
    spawn_thread(std::move(name), std::move(body)).detach();
  } catch (const std::system_error&) {
    throw Error("failed to spawn thread");
  }
}

shell::TraySpec tray_spec(const TrayContext& context) {
  shell::TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.tooltip = std::string(kTooltipIdle);
  spec.items = {
      {"open", "Open Korvanel"}, {"quick_scan", "Quick scan now"}, {"", ""}, {"quit", "Quit"}};
  spec.on_item = [context](std::string_view id) { on_tray_menu_event(context, id); };
  return spec;
}

void build_tray(const TrayContext& context) { context.shell->build_tray(tray_spec(context)); }

void on_tray_menu_event(const TrayContext& context, std::string_view id) {
  if (id == "open") {
    context.shell->show_main_window(true);
  } else if (id == "quick_scan") {
    // Another scan in flight does not hold this one back: the user asked for it.
    context.spawn("tray-scan", [start = context.start_scan_job, app = context.app] {
      if (start) start("quick", app);
    });
  } else if (id == "quit") {
    context.shell->exit(0);
  }
}

void set_tooltip_scanning(shell::ShellControl& shell) {
  shell.set_tray_tooltip(std::string(kTooltipScanning));
}

void set_tooltip_idle(shell::ShellControl& shell) {
  shell.set_tray_tooltip(std::string(kTooltipIdle));
}

}  // namespace korvanel
