// The updater plug-in: check the update endpoint, download a newer release, verify its minisign
// signature with the configured key, and install it over the program file.
//
// check answers null or {rid, currentVersion, version, date, body, rawJson}; download, install and
// download_and_install take that rid. Network work runs on the runtime's threads, never on the GTK
// thread. A release that is not newer than the running version is never offered or installed, and
// a package is kept only when its signature's trusted comment names the version offered.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "shell/plugin.h"
#include "shell/update.h"

namespace korvanel::shell {

class UpdaterPlugin final : public Plugin {
 public:
  // `program` is the file an install replaces; the running program's own when empty.
  explicit UpdaterPlugin(std::filesystem::path program = {}) : program_(std::move(program)) {}

  std::string_view group() const override { return "updater"; }
  void init(const PluginContext& context) override;
  bool handle(const PluginCall& call) override;

 private:
  struct Pending {
    update::Release release;
    std::optional<std::string> package;  // verified bytes, once downloaded
  };

  void check(const api::Responder& responder);
  void download(std::uint64_t rid);  // throws Error
  void install(std::uint64_t rid);   // throws Error

  const std::filesystem::path program_;
  std::string version_;
  std::vector<std::string> endpoints_;
  std::string pubkey_;
  bool active_ = false;
  std::mutex mutex_;
  std::map<std::uint64_t, Pending> pending_;  // guarded by mutex_
  std::uint64_t next_rid_ = 1;                // guarded by mutex_
};

}  // namespace korvanel::shell
