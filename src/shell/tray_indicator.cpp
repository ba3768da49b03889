#include "shell/tray_indicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/user_dirs.h"
#include "util/error.h"

namespace korvanel::shell {
namespace {

constexpr const char* kIconName = "korvanel-tray";

// Writes the icon as <dir>/korvanel-tray.png; false when it cannot.
bool write_icon(const WindowIcon& icon, const std::filesystem::path& dir) {
  try {
    platform::create_private_dirs(dir);
  } catch (const std::exception&) {
    return false;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, WindowIcon::kSize,
                                WindowIcon::kSize, WindowIcon::kSize * 4);
  g_bytes_unref(bytes);
  const std::string file = (dir / (std::string(kIconName) + ".png")).string();
  const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

}  // namespace

TrayIndicator::TrayIndicator(TraySpec spec, const WindowIcon& icon,
                             const std::filesystem::path& icon_dir)
    : spec_(std::move(spec)), tooltip_(spec_.tooltip) {
  menu_ = gtk_menu_new();
  if (menu_ == nullptr) throw Error("cannot create the tray menu");
  g_object_ref_sink(menu_);
  for (const TrayItem& item : spec_.items) {
    GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new()
                                        : gtk_menu_item_new_with_label(item.text.c_str());
    if (widget == nullptr) throw Error("cannot create the tray menu item " + item.id);
    if (!item.id.empty()) {
      items_.push_back(std::make_unique<Item>(Item{this, item.id}));
      g_signal_connect(widget, "activate", G_CALLBACK(on_activate), items_.back().get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
  }
  gtk_widget_show_all(menu_);

  const bool have_icon = write_icon(icon, icon_dir);
  indicator_ = have_icon ? app_indicator_new_with_path(spec_.id.c_str(), kIconName,
                                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                       icon_dir.c_str())
                         : app_indicator_new(spec_.id.c_str(), "security-high",
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator_ == nullptr) throw Error("cannot create the tray icon");
  app_indicator_set_title(indicator_, tooltip_.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

TrayIndicator::~TrayIndicator() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) g_object_unref(menu_);
}

void TrayIndicator::set_tooltip(const std::string& text) {
  tooltip_ = text;
  app_indicator_set_title(indicator_, tooltip_.c_str());
}

void TrayIndicator::on_activate(GtkWidget*, void* data) {
  const auto* item = static_cast<const Item*>(data);
  if (item->owner->spec_.on_item) item->owner->spec_.on_item(item->id);
}

}  // namespace korvanel::shell
