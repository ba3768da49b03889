// The tray icon on libayatana-appindicator3. An indicator has no tooltip and no double click: the
// tooltip text becomes the indicator's title, and the menu carries everything else. Main thread
// only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_config.h"
#include "shell/shell_control.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace korvanel::shell {

// The indicator service reads icons from files: writes `icon` as <icon_dir>/korvanel-tray.png.
// `icon_dir` and the folder holding it are opened with platform::open_own_folder, so a folder
// another user made first is refused (UnsafePathError), and the file is created privately and
// renamed into place: a link planted under its name is replaced, never written through. Throws
// Error.
void write_tray_icon(const WindowIcon& icon, const std::filesystem::path& icon_dir);

class TrayIndicator {
 public:
  // Builds the icon and its menu. The icon image goes to `icon_dir` (write_tray_icon); without
  // one, or when it cannot be written (one log line says why), a stock icon is used. Throws Error.
  TrayIndicator(TraySpec spec, const WindowIcon& icon,
                const std::optional<std::filesystem::path>& icon_dir);
  TrayIndicator(const TrayIndicator&) = delete;
  TrayIndicator& operator=(const TrayIndicator&) = delete;
  ~TrayIndicator();

  void set_tooltip(const std::string& text);
  const std::string& tooltip() const { return tooltip_; }

 private:
  struct Item {
    TrayIndicator* owner;
    std::string id;
  };
  static void on_activate(GtkWidget* widget, void* data);

  TraySpec spec_;
  std::string tooltip_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<std::unique_ptr<Item>> items_;
};

}  // namespace korvanel::shell
