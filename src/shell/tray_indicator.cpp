/*
 * Encodes the tray image as a PNG on disk, names its folder to the indicator service and wires the
 * menu to the program's callback. The constructor builds the menu, then tries write_tray_icon,
 * then creates the indicator, with a stock icon when no file was written. A GLib timer later
 * compares the folder with the device and inode noted at writing; on a mismatch it switches to the
 * stock icon and ends itself. The timer runs just while icon_folder_ is set, which its callback
 * and the destructor rely on.
 */
#include "shell/tray_indicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include "platform/private_files.h"
#include "shell/log.h"
#include "util/error.h"

namespace korvanel::shell {
namespace {

constexpr const char* kIconName = "korvanel-tray";
constexpr const char* kStockIcon = "security-high";
// A replaced folder stays in use until the next check, so this sets roughly how long that can
// last.
constexpr unsigned kCheckSeconds = 5;

// The icon as PNG bytes.
std::string png_bytes(const WindowIcon& icon) {
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  // Eight bits per channel with alpha, so a row is kSize * 4 bytes without padding; rgba must hold
  // kSize such rows.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, WindowIcon::kSize,
                                WindowIcon::kSize, WindowIcon::kSize * 4);
  // The pixbuf holds its own reference, so ours can go before the encoding starts.
  g_bytes_unref(bytes);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const gboolean saved =
      gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    // The message belongs to the GError and is copied before that is freed.
    const std::string reason = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    throw Error("cannot encode the tray icon: " + reason);
  }
  std::string png(buffer, size);
  g_free(buffer);
  return png;
}

}  // namespace

// The image is encoded before a folder is opened, so an encoding failure leaves the disk
// untouched.
TrayIconFolder write_tray_icon(const WindowIcon& icon, const std::filesystem::path& icon_dir) {
  const std::string png = png_bytes(icon);
  // The folder above is checked as well: its owner could rename ours away and put theirs there;
  // and so are the folders above that, whose owners could do the same with the whole cache.
  if (icon_dir.has_parent_path()) platform::open_own_folder(icon_dir.parent_path());
  const platform::FolderHandle folder = platform::open_own_folder(icon_dir);
  platform::check_folders_above(folder, icon_dir);
  platform::PendingFile file =
      platform::PendingFile::create_in(folder, std::string(kIconName) + ".png");
  file.write(png);
  file.publish(true);
  // Taken from the open handle, not the path, so it describes the folder written to even if the
  // name has moved since.
  const platform::FileIdentity self = folder.ancestry().front();
  std::error_code ec;
  // The kernel's link for descriptor 7, say, is /proc/self/fd/7 and reads as the folder's resolved
  // path. If it cannot be read, the caller's path is kept.
  const auto real =
      std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", folder.native_handle()), ec);
  return TrayIconFolder{ec ? icon_dir : real, self.device, self.inode};
}

// Inode numbers are unique only within one device, so both must match. A missing folder, a symlink
// under the name or a failed lookup counts as changed.
bool tray_icon_folder_unchanged(const TrayIconFolder& folder) {
  try {
    const auto now = platform::identity_of(folder.path);
    return now && !now->symlink && now->device == folder.device && now->inode == folder.inode;
  } catch (const std::exception&) {
    return false;
  }
}

TrayIndicator::TrayIndicator(TraySpec spec, const WindowIcon& icon,
                             const std::optional<std::filesystem::path>& icon_dir)
    : spec_(std::move(spec)), tooltip_(spec_.tooltip) {
  menu_ = gtk_menu_new();
  if (menu_ == nullptr) throw Error("cannot create the tray menu");
  // A new menu has a floating reference; sinking it makes it ours, to match the unref in the
  // destructor.
  g_object_ref_sink(menu_);
  for (const TrayItem& item : spec_.items) {
    // An empty id marks a separator, which gets no Item and no handler.
    GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new()
                                        : gtk_menu_item_new_with_label(item.text.c_str());
    if (widget == nullptr) throw Error("cannot create the tray menu item " + item.id);
    if (!item.id.empty()) {
      // The handler keeps this raw pointer, so each Item is allocated separately: growing items_
      // must not move it.
      items_.push_back(std::make_unique<Item>(Item{this, item.id, widget}));
      g_signal_connect(widget, "activate", G_CALLBACK(on_activate), items_.back().get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
  }
  gtk_widget_show_all(menu_);

  if (icon_dir) {
    try {
      icon_folder_ = write_tray_icon(icon, *icon_dir);
    } catch (const std::exception& e) {
      log::warn(
          fmt::format("tray: writing the icon file failed, using a stock icon: {}", e.what()));
    }
  }
  // The icon is named without ".png"; the service looks the name up in the given folder.
  indicator_ = icon_folder_ ? app_indicator_new_with_path(spec_.id.c_str(), kIconName,
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                          icon_folder_->path.c_str())
                            : app_indicator_new(spec_.id.c_str(), kStockIcon,
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator_ == nullptr) throw Error("cannot create the tray icon");
  app_indicator_set_title(indicator_, tooltip_.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // A new indicator is passive, that is hidden, until this call.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  if (icon_folder_)
    check_source_ = g_timeout_add_seconds(kCheckSeconds, on_check_icon_folder, this);
}

TrayIndicator::~TrayIndicator() {
  // The timer holds a raw pointer to this object. The id is 0 when no timer was started or it has
  // ended itself.
  if (check_source_ != 0) g_source_remove(check_source_);
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) g_object_unref(menu_);
}

void TrayIndicator::set_tooltip(const std::string& text) {
  tooltip_ = text;
  app_indicator_set_title(indicator_, tooltip_.c_str());
}

// Ids without a matching item are ignored; if an id occurs twice, the later text stays.
void TrayIndicator::set_labels(const std::vector<TrayItem>& items) {
  for (const TrayItem& item : items) {
    for (const auto& own : items_) {
      if (own->id == item.id)
        gtk_menu_item_set_label(GTK_MENU_ITEM(own->widget), item.text.c_str());
    }
  }
}

int TrayIndicator::on_check_icon_folder(void* data) {
  auto* self = static_cast<TrayIndicator*>(data);
  if (tray_icon_folder_unchanged(*self->icon_folder_)) return G_SOURCE_CONTINUE;
  // Someone else's folder now has the name: the indicator service is told of it no longer.
  log::warn(fmt::format("tray: {} is no longer the icon's folder; using a stock icon",
                        self->icon_folder_->path.string()));
  app_indicator_set_icon_theme_path(self->indicator_, nullptr);
  app_indicator_set_icon_full(self->indicator_, kStockIcon, self->tooltip_.c_str());
  // Cleared after the log line has read the path. Returning G_SOURCE_REMOVE destroys the source,
  // so its id is zeroed to keep the destructor from removing it again.
  self->icon_folder_.reset();
  self->check_source_ = 0;
  return G_SOURCE_REMOVE;
}

void TrayIndicator::on_activate(GtkWidget*, void* data) {
  const auto* item = static_cast<const Item*>(data);
  if (item->owner->spec_.on_item) item->owner->spec_.on_item(item->id);
}

}  // namespace korvanel::shell
