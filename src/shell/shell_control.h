// What the program's start-up wiring (setup routine, tray menu) asks of the window shell beyond
// the AppHandle: the main window, the tray icon and the end of the program.
//
// The GTK shell implements it; tests pass a recording fake. Unless said otherwise, call only on
// the main thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel::shell {

struct TrayItem {
  std::string id;  // empty for a separator
  std::string text;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayItem> items;
  // Called on the main thread with the chosen item's id.
  std::function<void(std::string_view id)> on_item;
};

class ShellControl {
 public:
  virtual ~ShellControl() = default;

  // The window labelled "main"; both do nothing when it does not exist (any more).
  virtual void hide_main_window() = 0;
  // Shows it and gives it the focus; `unminimize` also restores it when minimised.
  virtual void show_main_window(bool unminimize) = 0;

  // Builds the tray icon with the default window icon as its image. Throws Error when the icon or
  // its menu cannot be created.
  virtual void build_tray(TraySpec spec) = 0;
  // Any thread. Sets the tray icon's tooltip; nothing when there is no tray icon.
  virtual void set_tray_tooltip(std::string text) = 0;
  // Any thread. Gives each menu item of the tray icon the text of the entry in `items` with its
  // id; nothing when there is no tray icon.
  virtual void set_tray_labels(std::vector<TrayItem> items) = 0;

  // Ends the event loop; the program exits with `code`.
  virtual void exit(int code) = 0;
};

}  // namespace korvanel::shell
