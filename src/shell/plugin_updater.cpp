/*
 * Looks for a newer release, downloads and verifies its package, and writes it over the program
 * file. handle() starts a task on the runtime for each command, and the task answers the page when
 * the work ends. check() stores an offered release in pending_ under a new rid, download() adds
 * the verified package to that entry and install() reads it back, so they have to run in that
 * order. mutex_ guards the table and is not held during network or file work.
 */
#include "shell/plugin_updater.h"

#include <fmt/format.h>

#include "platform/user_dirs.h"
#include "shell/app_config.h"
#include "shell/http_get.h"
#include "shell/log.h"
#include "shell/minisign.h"
#include "util/error.h"
#include "util/runtime.h"

namespace korvanel::shell {
namespace {

// 512 shifted left by 20 bits is 536,870,912 bytes (512 MiB), the limit for a package body held in
// memory.
constexpr std::size_t kMaxPackage = 512u << 20;

}  // namespace

// Must run before the first command: the tasks read these fields without the lock, which works
// because nothing writes them afterwards.
void UpdaterPlugin::init(const PluginContext& context) {
  const ApplicationConfig& config = *context.config;
  version_ = config.version;
  endpoints_ = config.updater.endpoints;
  pubkey_ = config.updater.pubkey;
  active_ = config.updater.active;
}

bool UpdaterPlugin::handle(const PluginCall& call) {
  const api::Responder responder = call.responder();
  if (call.command == "check") {
    // The task copies the responder because the call ends with handle(), but it holds the plug-in
    // by plain pointer, so the plug-in must outlive it.
    runtime().spawn([this, responder] {
      try {
        check(responder);
      } catch (const Error& e) {
        // The router's own catch cannot see an exception on this thread, so the rejection is sent
        // from here.
        responder.reject(e.what());
      }
    });
    return true;
  }
  const bool get = call.command == "download";
  const bool put = call.command == "install";
  const bool both = call.command == "download_and_install";
  if (!get && !put && !both) return false;
  // Read before the task starts, so that an Error over the rid is thrown where the router still
  // catches it.
  const auto rid = static_cast<std::uint64_t>(call.args().i64("rid"));
  runtime().spawn([this, responder, rid, get, put, both] {
    try {
      // For "download_and_install" a failed download throws past install(), and the page gets that
      // one error.
      if (get || both) download(rid);
      if (put || both) install(rid);
      responder.resolve(nullptr);
    } catch (const Error& e) {
      responder.reject(e.what());
    }
  });
  return true;
}

void UpdaterPlugin::check(const api::Responder& responder) {
  if (!active_) throw Error("the updater is not active");
  if (endpoints_.empty()) throw Error("the updater has no endpoint");
  std::string last_error;
  // Endpoints are tried in order, and the first 200 or 204 settles the check. If the first gives
  // 503 and the second 200, the second is used and the noted error is dropped. An Error from
  // parse_release() is not caught here, so it ends the check without trying the next.
  for (const std::string& pattern : endpoints_) {
    const std::string url = update::endpoint_url(pattern, version_);
    HttpResponse response;
    try {
      response = http_get(url, HttpOptions{});
    } catch (const Error& e) {
      last_error = fmt::format("update check failed: {}", e.what());
      continue;
    }
    if (response.status == 204) {
      responder.resolve(nullptr);
      return;
    }
    if (response.status != 200) {
      last_error = fmt::format("update check failed: HTTP {}", response.status);
      continue;
    }
    update::Release release = update::parse_release(response.body, update::platform_name());
    // An older or equal release is never offered, whatever the server says.
    if (!update::is_newer(release.version, version_)) {
      responder.resolve(nullptr);
      return;
    }
    Json answer = Json::object();
    {
      std::lock_guard lock(mutex_);
      const std::uint64_t rid = next_rid_++;
      answer["rid"] = rid;
      answer["currentVersion"] = version_;
      answer["version"] = release.version;
      answer["date"] = release.pub_date.empty() ? Json(nullptr) : Json(release.pub_date);
      answer["body"] = release.notes;
      answer["rawJson"] = json::to_json(json::parse(response.body));
      // Stored last, because the move empties the release that the answer above reads from.
      pending_[rid] = Pending{std::move(release), std::nullopt};
    }
    responder.resolve(answer);
    return;
  }
  // The list is not empty and each failed round set last_error, so there is a message to throw.
  throw Error(last_error);
}

void UpdaterPlugin::download(std::uint64_t rid) {
  update::Release release;
  {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(rid);
    if (it == pending_.end()) throw Error("unknown update: check for updates first");
    // Copied so that the lock is free during a download that may take up to 600 seconds.
    release = it->second.release;
  }
  HttpOptions options;
  options.timeout = std::chrono::seconds(600);
  options.max_body = kMaxPackage;
  const HttpResponse response = http_get(release.url, options);
  if (response.status != 200) {
    throw Error(fmt::format("update download failed: HTTP {}", response.status));
  }
  // The package is stored only after all these steps pass; a throw from one leaves the entry as it
  // was.
  const minisign::PublicKey key = minisign::parse_public_key(pubkey_);
  const minisign::Signature signature = minisign::parse_signature(release.signature);
  minisign::verify(key, signature, response.body);
  // Only now is the comment known to be the signer's own.
  update::check_signed_version(signature.trusted_comment, release.version);
  log::info(fmt::format("updater: downloaded and verified {} ({} bytes)", release.version,
                        response.body.size()));
  std::lock_guard lock(mutex_);
  // The entry still exists, since nothing erases from pending_; a repeated download replaces the
  // package.
  pending_[rid].package = response.body;
}

void UpdaterPlugin::install(std::uint64_t rid) {
  std::string package;
  std::string version;
  {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(rid);
    if (it == pending_.end()) throw Error("unknown update: check for updates first");
    if (!it->second.package) throw Error("the update has not been downloaded");
    package = *it->second.package;
    version = it->second.release.version;
  }
  // version_ is the version read at init(), so it still names the running program after an
  // install.
  if (!update::is_newer(version, version_)) throw Error("refusing to install an older version");
  const auto program = program_.empty() ? platform::executable_path()
                                        : std::optional<std::filesystem::path>(program_);
  if (!program) throw Error("cannot find the program file to replace");
  update::install_program_file(*program, package);
  log::info(fmt::format("updater: installed {} over {}", version, program->string()));
}

}  // namespace korvanel::shell
