// The tray icon on libayatana-appindicator3. An indicator has no tooltip and no double click: the
// tooltip text becomes the indicator's title, and the menu carries everything else. Main thread
// only.
#pragma once

#include <cstdint>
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

// The folder the icon file was written to: where it really is (no link on the way) and which
// folder that was.
struct TrayIconFolder {
  std::filesystem::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The indicator service reads icons from files: writes `icon` as <icon_dir>/korvanel-tray.png.
// `icon_dir` and the folder holding it are opened with platform::open_own_folder, and every folder
// above them must be root's or ours and sticky where others may write (as for the data folder), so
// a folder another user made first, or could rename away and replace, is refused
// (UnsafePathError). The file is created privately and renamed into place: a link planted under
// its name is replaced, never written through. Throws Error.
TrayIconFolder write_tray_icon(const WindowIcon& icon, const std::filesystem::path& icon_dir);

// Whether the folder's path still leads to the folder the icon was written to.
bool tray_icon_folder_unchanged(const TrayIconFolder& folder);

class TrayIndicator {
 public:
  // Builds the icon and its menu. The icon image goes to `icon_dir` (write_tray_icon); without
  // one, or when it cannot be written (one log line says why), a stock icon is used. The icon's
  // folder is named to the indicator service only while it is the folder written to: checked
  // every few seconds, and the stock icon takes over once it is not. Throws Error.
  TrayIndicator(TraySpec spec, const WindowIcon& icon,
                const std::optional<std::filesystem::path>& icon_dir);
  TrayIndicator(const TrayIndicator&) = delete;
  TrayIndicator& operator=(const TrayIndicator&) = delete;
  ~TrayIndicator();

  void set_tooltip(const std::string& text);
  const std::string& tooltip() const { return tooltip_; }
  // Gives each item the text of the entry in `items` with its id.
  void set_labels(const std::vector<TrayItem>& items);

 private:
  struct Item {
    TrayIndicator* owner;
    std::string id;
    GtkWidget* widget;  // owned by menu_
  };
  static void on_activate(GtkWidget* widget, void* data);
  static int on_check_icon_folder(void* data);

  std::optional<TrayIconFolder> icon_folder_;
  unsigned check_source_ = 0;

  TraySpec spec_;
  std::string tooltip_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<std::unique_ptr<Item>> items_;
};

}  // namespace korvanel::shell
