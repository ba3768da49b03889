// Until the window shell lands, the program starts headless: it prepares its data folder and
// reports where its state and resources live.
#include <fmt/format.h>

#include <cstdio>

#include "app_handle.h"
#include "panic_hook.h"
#include "paths.h"

int main() {
  korvanel::install_panic_hook();
  korvanel::HeadlessAppHandle app;
  try {
    const auto data = korvanel::app_data_dir(app);
    fmt::print("Korvanel {} (headless: the window is not built yet)\n", KORVANEL_VERSION);
    fmt::print("application data: {}\n", data.string());
    fmt::print("resources: {}\n", korvanel::resources_dir("").string());
  } catch (const std::exception& e) {
    fmt::print(stderr, "korvanel: {}\n", e.what());
    return 1;
  }
  return 0;
}
