// The tray icon on libayatana-appindicator3. An indicator has no tooltip and no double click: the
// tooltip text becomes the indicator's title, and the menu carries everything else. Main thread
// only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/app_config.h"
#include "shell/shell_control.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace korvanel::shell {

class TrayIndicator {
 public:
  // Builds the icon and its menu. The icon image is written as a PNG file to `icon_dir` (the
  // indicator service reads icons from files); without it a stock icon is used. Throws Error.
  TrayIndicator(TraySpec spec, const WindowIcon& icon, const std::filesystem::path& icon_dir);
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
