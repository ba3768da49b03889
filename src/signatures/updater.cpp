#include "signatures/updater.h"

#include <fmt/format.h>

#include <iostream>
#include <mutex>
#include <vector>

#include "paths.h"
#include "platform/file_io.h"
#include "platform/file_metadata.h"
#include "platform/private_files.h"
#include "records/settings.h"
#include "scanner/file_hash.h"
#include "util/json_reader.h"
#include "util/text.h"

namespace korvanel::signatures::updater {
namespace {

// A manifest is a few hundred bytes; anything near this is not one.
constexpr std::size_t kManifestMaxBody = std::size_t{1} << 20;
constexpr std::uint64_t kRecordMaxAge = 86400;
constexpr std::chrono::seconds kFirstWait{15};
constexpr std::chrono::hours kRoundWait{6};

// Serialises every run of the process: two runs would share signatures.bin.tmp.
std::mutex& run_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool digests_match(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_iequals(a, b);
}

void log_line(std::ostream* log, const std::string& line) {
  if (log == nullptr) return;
  *log << text::visible_text(line) + "\n" << std::flush;
}

// A write of the downloaded bundle failed (told apart from the transfer's own failures).
class WriteFailed : public Error {
 public:
  using Error::Error;
};

// signatures.bin.tmp beside the installed copy: the downloaded bundle between its check and its
// rename over signatures.bin.
std::filesystem::path temp_path_of(const std::filesystem::path& installed) {
  std::filesystem::path temp = installed;
  temp.replace_extension("bin.tmp");
  return temp;
}

// Removes the named temporary file unless the run got as far as renaming it.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (path_.empty()) return;
    try {
      platform::remove_file(path_);
    } catch (const std::exception&) {
      // Left for the sweep of the next run.
    }
  }
  void dismiss() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// What a run that was killed, or failed in a way that could not clean up, left beside the
// installed copy: signatures.bin.tmp, and the names a download in progress has on file systems
// without unnamed files. Files a live writer holds locked stay.
void remove_leftovers(const std::filesystem::path& installed) {
  const std::string temp = temp_path_of(installed).filename().string();
  const std::string pending = "." + temp + ".";
  platform::remove_abandoned_files(installed.parent_path(), [&](const std::string& name) {
    return name == temp || (name.starts_with(pending) && platform::is_pending_temp_name(name));
  });
}

UpdateOutcome error_outcome(std::string message, const std::optional<UpdateMeta>& record) {
  UpdateOutcome outcome;
  outcome.status = UpdateStatus::Error;
  if (record) {
    outcome.previous_sha256 = record->installed_sha256;
    outcome.total_signatures = record->total_signatures;
  }
  outcome.message = std::move(message);
  return outcome;
}

// A failure of a cloud request as the outcome texts put it: `prefix` + "fetch: ", "http: " or
// `body_word` + ": " and the client's description.
std::string request_failure(const cloud::HttpError& e, std::string_view prefix,
                            std::string_view body_word, std::string_view url) {
  if (e.stage() == cloud::HttpError::Stage::Send)
    return fmt::format("{} fetch: {}", prefix, e.what());
  // The status is judged before the body is read, so a refused answer is reported as such even
  // when its body then failed.
  if (e.status() >= 400 && e.status() <= 599) {
    return fmt::format("{} http: {}", prefix, cloud::status_error_text(e.status(), url));
  }
  return fmt::format("{} {}: {}", prefix, body_word, e.what());
}

}  // namespace

CloudManifest parse_manifest(std::string_view body) {
  static constexpr std::string_view kFields[] = {"version", "generated_at", "signatures_url",
                                                 "signatures_sha256", "total_signatures"};
  static constexpr std::size_t kRequired[] = {0, 1, 2, 3, 4};
  const json::Value value = json::parse(body);
  json::RecordReader record(value, "struct CloudManifest", kFields, false);
  CloudManifest manifest;
  record.read([&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0:
        manifest.version = json::read_u32(v);
        break;
      case 1:
        manifest.generated_at = json::read_string(v);
        break;
      case 2:
        manifest.signatures_url = json::read_string(v);
        break;
      case 3:
        manifest.signatures_sha256 = json::read_string(v);
        break;
      default:
        manifest.total_signatures = json::read_u64(v);
        break;
    }
  });
  record.require(kRequired);
  return manifest;
}

Json meta_to_json(const UpdateMeta& meta) {
  Json json = Json::object();
  json["last_updated_unix"] = meta.last_updated_unix;
  json["installed_sha256"] = meta.installed_sha256;
  json["source_url"] = meta.source_url;
  json["total_signatures"] = meta.total_signatures;
  return json;
}

std::string meta_file_text(const UpdateMeta& meta) { return json::dump_pretty(meta_to_json(meta)); }

std::optional<UpdateMeta> parse_meta(std::string_view text) {
  static constexpr std::string_view kFields[] = {"last_updated_unix", "installed_sha256",
                                                 "source_url", "total_signatures"};
  static constexpr std::size_t kRequired[] = {0, 1, 2, 3};
  try {
    const json::Value value = json::parse(text);
    json::RecordReader record(value, "struct UpdateMeta", kFields, false);
    UpdateMeta meta;
    record.read([&](std::size_t field, const json::Value& v) {
      switch (field) {
        case 0:
          meta.last_updated_unix = json::read_u64(v);
          break;
        case 1:
          meta.installed_sha256 = json::read_string(v);
          break;
        case 2:
          meta.source_url = json::read_string(v);
          break;
        default:
          meta.total_signatures = json::read_u64(v);
          break;
      }
    });
    record.require(kRequired);
    return meta;
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

std::string_view status_name(UpdateStatus status) {
  switch (status) {
    case UpdateStatus::UpToDate:
      return "UpToDate";
    case UpdateStatus::Updated:
      return "Updated";
    case UpdateStatus::Skipped:
      return "Skipped";
    case UpdateStatus::Error:
      break;
  }
  return "Error";
}

Json UpdateOutcome::to_json() const {
  Json json = Json::object();
  json["status"] = status_name(status);
  json["installed_sha256"] = installed_sha256 ? Json(*installed_sha256) : Json(nullptr);
  json["previous_sha256"] = previous_sha256 ? Json(*previous_sha256) : Json(nullptr);
  json["total_signatures"] = total_signatures ? Json(*total_signatures) : Json(nullptr);
  json["message"] = message;
  return json;
}

std::filesystem::path meta_path(const AppHandle& app) {
  return app_data_dir(app) / "signature_meta.json";
}

std::optional<UpdateMeta> read_meta(const AppHandle& app) {
  const std::filesystem::path path = meta_path(app);
  std::optional<std::string> text;
  try {
    text = file_io::read_file_if_present(path);
  } catch (const std::exception& e) {
    throw Error(fmt::format("{} could not be read: {}", text::path_text(path), e.what()));
  }
  if (!text) return std::nullopt;
  // The record is only ever replaced whole: one that does not parse was damaged, and is no "never
  // updated" (which would have the page say so and the next run take over its place unseen).
  std::optional<UpdateMeta> meta = parse_meta(*text);
  if (!meta) {
    throw Error(fmt::format("{} could not be read: it holds no whole update record",
                            text::path_text(path)));
  }
  return meta;
}

namespace {

// The digest of the installed database, kept for the file it was read from (device, inode, size,
// last write), so that the page's reads hash it once per installed file.
struct InstalledDigest {
  platform::FileMeta file;
  std::string digest;
};

std::optional<std::string> installed_digest(const std::filesystem::path& installed) {
  static std::mutex mutex;
  static std::optional<InstalledDigest> known;
  const std::optional<platform::FileMeta> before = platform::file_metadata(installed);
  if (!before) {
    if (platform::is_absent(installed)) return std::nullopt;
    (void)platform::read_file_metadata(installed);  // throws the reason
  }
  const auto same = [](const platform::FileMeta& a, const platform::FileMeta& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.mtime_ns == b.mtime_ns;
  };
  {
    const std::lock_guard lock(mutex);
    if (known && same(known->file, *before)) return known->digest;
  }
  std::string digest = scanner::digest_hex(scanner::hash_file(installed));
  const std::lock_guard lock(mutex);
  known = InstalledDigest{*before, digest};
  return digest;
}

}  // namespace

bool names_installed(const AppHandle& app, const UpdateMeta& record) {
  const std::optional<std::filesystem::path> installed = app_data_signatures_path(app);
  if (!installed) return false;
  const std::optional<std::string> digest = installed_digest(*installed);
  return digest && digests_match(*digest, record.installed_sha256);
}

std::optional<UpdateMeta> read_installed_meta(const AppHandle& app) {
  std::optional<UpdateMeta> record = read_meta(app);
  if (!record) return record;
  bool named = false;
  try {
    named = names_installed(app, *record);
  } catch (const std::exception& e) {
    throw Error(fmt::format("the installed signature database could not be read: {}", e.what()));
  }
  if (!named) {
    throw Error(
        fmt::format("{} describes another signature database than the installed one (an "
                    "update stopped before it was recorded): update again to record it",
                    text::path_text(meta_path(app))));
  }
  return record;
}

void write_meta(const AppHandle& app, const UpdateMeta& meta) {
  // Replaced whole, as settings.json is: a kill or a full disk mid-write must not leave a torn
  // record, which would read as none (the next run downloading again, the page showing no update).
  file_io::replace_file(meta_path(app), meta_file_text(meta));
}

std::uint64_t now_unix() { return now_unix_secs(); }

Updater::Updater(AppHandle& app, Config config) : app_(app), config_(std::move(config)) {}

Updater Updater::for_app(AppHandle& app) {
  return Updater(app, Config{
                          .base_url = cloud::cloud_base_url(),
                          .client = &cloud::http_client(),
                          .store = &signature_store(),
                          .clock = &system_clock(),
                          .log = &std::cerr,
                      });
}

UpdateOutcome Updater::update() {
  try {
    std::lock_guard lock(run_mutex());
    return update_locked();
  } catch (const std::exception& e) {
    // Nothing below is expected to throw past its own step; should something still do, the run
    // is an Error like any other failure.
    return error_outcome(e.what(), std::nullopt);
  }
}

void remove_abandoned_downloads(const AppHandle& app) {
  std::lock_guard lock(run_mutex());
  if (const auto installed = app_data_signatures_path(app)) remove_leftovers(*installed);
}

UpdateOutcome Updater::update_locked() {
  // Runs are serialised, so whatever a run finds of an earlier one's files is abandoned.
  if (const auto installed = app_data_signatures_path(app_)) remove_leftovers(*installed);

  std::string manifest_url = config_.base_url;
  while (!manifest_url.empty() && manifest_url.back() == '/') manifest_url.pop_back();
  manifest_url += "/api/manifest";

  CloudManifest manifest;
  try {
    const cloud::HttpResponse response =
        config_.client->get(manifest_url, config_.manifest_timeout, kManifestMaxBody);
    if (response.status >= 400 && response.status <= 599) {
      return error_outcome(
          "manifest http: " + cloud::status_error_text(response.status, manifest_url),
          std::nullopt);
    }
    manifest = parse_manifest(response.body);
  } catch (const cloud::HttpError& e) {
    return error_outcome(request_failure(e, "manifest", "decode", manifest_url), std::nullopt);
  } catch (const json::Error& e) {
    return error_outcome("manifest decode: " + cloud::decode_error_text(e.what()), std::nullopt);
  }

  // A record that is there but cannot be read is not "never updated": installing now would write
  // over it, and the count it keeps would no longer say what the engine holds.
  std::optional<UpdateMeta> record;
  try {
    record = read_meta(app_);
  } catch (const std::exception& e) {
    return error_outcome(e.what(), std::nullopt);
  }
  // A record of a database other than the installed one (a run stopped between its install and
  // its record) decides nothing: the bundle is installed again and recorded.
  const auto names_the_installed = [&] {
    try {
      return names_installed(app_, *record);
    } catch (const std::exception&) {
      return false;  // unreadable, the installed file is replaced by a whole one
    }
  };
  if (record && digests_match(record->installed_sha256, manifest.signatures_sha256) &&
      names_the_installed()) {
    UpdateOutcome outcome;
    outcome.status = UpdateStatus::UpToDate;
    outcome.installed_sha256 = record->installed_sha256;
    outcome.previous_sha256 = record->installed_sha256;
    outcome.total_signatures = record->total_signatures;
    outcome.message = fmt::format("already on signatures @ {} ({} entries)", manifest.generated_at,
                                  record->total_signatures);
    return outcome;
  }

  const std::optional<std::filesystem::path> installed = app_data_signatures_path(app_);
  if (!installed) {
    return error_outcome("could not resolve app_data_dir for signatures.bin", record);
  }
  // The bundle goes to disk as it arrives and is hashed on the way, so memory stays bounded
  // whatever the server sends. It has no name until it is whole and flushed (where the file
  // system allows), so a kill or a full disk meanwhile leaves nothing behind; once named, it is
  // removed on every failure.
  const std::filesystem::path temp = temp_path_of(*installed);
  std::optional<platform::PendingFile> download;
  try {
    download.emplace(platform::PendingFile::create(temp));
  } catch (const Error& e) {
    return error_outcome(fmt::format("write tmp: {}", e.what()), record);
  }

  // Read already when the manifest was asked for, so it cannot fail here.
  const std::optional<cloud::Origin> cloud_origin = cloud::origin_of(manifest_url);
  if (!cloud_origin) {
    return error_outcome("bundle fetch: the cloud's address is unreadable", record);
  }
  scanner::Sha256 hasher;
  try {
    // The cloud signs nothing: what vouches for a bundle is the connection to the cloud itself,
    // so the bundle comes from the manifest's own origin alone, redirects included.
    const long status = config_.client->get_streamed(
        manifest.signatures_url,
        cloud::HttpClient::Request{.timeout = config_.bundle_timeout,
                                   .max_body = config_.bundle_max_bytes,
                                   .origin = cloud_origin},
        [&](std::string_view piece) {
          hasher.update(
              std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
          try {
            download->write(piece);
          } catch (const Error& e) {
            throw WriteFailed(e.what());
          }
        });
    if (status >= 400 && status <= 599) {
      return error_outcome(
          "bundle http: " + cloud::status_error_text(status, manifest.signatures_url), record);
    }
  } catch (const cloud::HttpError& e) {
    return error_outcome(request_failure(e, "bundle", "body", manifest.signatures_url), record);
  } catch (const WriteFailed& e) {
    return error_outcome(fmt::format("write tmp: {}", e.what()), record);
  }

  const std::string digest = scanner::digest_hex(hasher.finish());
  if (!digests_match(digest, manifest.signatures_sha256)) {
    return error_outcome(
        fmt::format("sha mismatch: expected {} got {}", manifest.signatures_sha256, digest),
        record);
  }

  std::optional<TempFileGuard> named;
  try {
    download->publish(true);
    named.emplace(temp);
  } catch (const Error& e) {
    return error_outcome(fmt::format("write tmp: {}", e.what()), record);
  }

  // A bundle that matches its digest can still be no database at all (a broken build on the
  // cloud's side). Installing it would replace a working database with the overlay alone, so it is
  // loaded first and refused when it does not load.
  try {
    (void)SignatureDb::open(temp);
  } catch (const Error& e) {
    return error_outcome(fmt::format("bundle invalid: {}", e.what()), record);
  }

  try {
    file_io::rename_durably(temp, *installed);
    named->dismiss();
  } catch (const Error& e) {
    return error_outcome(fmt::format("atomic swap: rename: {}", e.what()), record);
  }
  download.reset();

  config_.store->set_data_path(*installed);
  std::uint64_t live = 0;
  try {
    live = config_.store->reload();
  } catch (const std::exception& e) {
    // Installed but not loaded: the engine keeps the signatures it had, and the record keeps
    // saying so, so the next run installs the bundle again.
    return error_outcome(
        fmt::format("installed signatures could not be loaded ({}); the signatures in use stay",
                    e.what()),
        record);
  }
  log_line(config_.log,
           fmt::format("[korvanel-updater] hot-swapped signature DB: {} entries live now", live));

  try {
    write_meta(app_, UpdateMeta{
                         .last_updated_unix = config_.clock->unix_secs(),
                         .installed_sha256 = digest,
                         .source_url = manifest.signatures_url,
                         .total_signatures = live,
                     });
  } catch (const std::exception&) {
    // The next run then finds the old record and installs the same bundle again.
  }

  UpdateOutcome outcome;
  outcome.status = UpdateStatus::Updated;
  outcome.installed_sha256 = digest;
  if (record) outcome.previous_sha256 = record->installed_sha256;
  // The manifest's count is only the cloud's claim; what the user is told, and what the record
  // keeps, is what the engine now holds.
  outcome.total_signatures = live;
  outcome.message = fmt::format("installed {} signatures from {}", live, manifest.generated_at);
  return outcome;
}

UpdateOutcome update(AppHandle& app) { return Updater::for_app(app).update(); }

void run_auto_update_loop(AppHandle& app, Sleeper& sleeper, const Clock& clock,
                          const std::function<UpdateOutcome()>& run_update, std::ostream& log) {
  // At once, not after the first wait: with updates off there may never be a run to do it.
  remove_abandoned_downloads(app);
  if (!sleeper.sleep_for(kFirstWait)) return;
  while (true) {
    try {
      const Settings settings = settings::load_settings(app);
      if (settings.auto_update_signatures) {
        bool recent = false;
        if (const std::optional<UpdateMeta> record = read_meta(app)) {
          const std::uint64_t now = clock.unix_secs();
          // A record from the future counts as brand new until the clock has passed it by a day.
          const std::uint64_t age =
              now >= record->last_updated_unix ? now - record->last_updated_unix : 0;
          recent = age < kRecordMaxAge && names_installed(app, *record);
        }
        if (!recent) {
          const UpdateOutcome outcome = run_update();
          log_line(&log, fmt::format("[korvanel-updater] auto: status={} {}",
                                     status_name(outcome.status), outcome.message));
        }
      }
    } catch (const std::exception& e) {
      log_line(&log, fmt::format("[korvanel-updater] auto: {}", e.what()));
    }
    if (!sleeper.sleep_for(kRoundWait)) return;
  }
}

void run_auto_update_loop(std::shared_ptr<AppHandle> app) {
  run_auto_update_loop(
      *app, runtime().sleeper(), system_clock(), [&app] { return update(*app); }, std::cerr);
}

}  // namespace korvanel::signatures::updater
