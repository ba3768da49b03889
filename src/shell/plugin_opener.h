// The opener plug-in: "open_url" hands a mailto, tel, http or https address to the desktop's
// default handler (never a shell, never another program of the page's choosing), and
// "reveal_item_in_dir" shows files in the file manager.
#pragma once

#include <string_view>

#include "shell/plugin.h"

namespace korvanel::shell {

// Opens `url` with the default handler. Throws Error when it is outside the opener's scope or the
// desktop cannot open it.
void open_url(std::string_view url);

class OpenerPlugin final : public Plugin {
 public:
  std::string_view group() const override { return "opener"; }
  bool handle(const PluginCall& call) override;
};

}  // namespace korvanel::shell
