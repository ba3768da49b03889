// Keeps the installed signature database current from the cloud service.
//
// One run fetches the manifest, compares its digest with the record of the last installed update
// (signature_meta.json) and, when they differ, downloads the bundle straight to a file beside the
// installed copy, hashing it on the way (memory stays bounded whatever the server sends), checks
// its SHA-256, flushes it, checks that it loads as a signature database, renames it over
// signatures.bin, swaps the new database into the running engine and rewrites the record.
// Scans that hold the old database keep it until they finish. The cloud signs no bundle: it is
// taken only from the origin (scheme, host and port) the manifest came from, over https unless
// that is the loopback, and a redirect that leaves the origin is refused.
//
// Threading: runs block their calling task (the runtime's pool); every run of the process is
// serialised by one lock, so the automatic loop and the command never write signatures.bin.tmp at
// the same time. The record is read and written without a lock; each write replaces it whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_handle.h"
#include "signatures/cloud_client.h"
#include "signatures/signature_db.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/runtime.h"

namespace korvanel::signatures::updater {

// What GET {base}/api/manifest answers; all five keys required, others ignored.
struct CloudManifest {
  std::uint32_t version = 0;
  std::string generated_at;
  std::string signatures_url;
  std::string signatures_sha256;
  std::uint64_t total_signatures = 0;  // the cloud's claim; never shown or recorded
};

// Reads a manifest strictly (duplicate or missing keys, wrong types and floats for integers are
// refused). Throws json::Error.
CloudManifest parse_manifest(std::string_view body);

// signature_meta.json: the last installed update.
struct UpdateMeta {
  std::uint64_t last_updated_unix = 0;
  std::string installed_sha256;
  std::string source_url;
  std::uint64_t total_signatures = 0;  // the entries the installed database loaded with

  bool operator==(const UpdateMeta&) const = default;
};

// The four keys in file order.
Json meta_to_json(const UpdateMeta& meta);
// The record as the file holds it (two-space indent, no final line break).
std::string meta_file_text(const UpdateMeta& meta);
// None unless the text is an object with all four keys of their types.
std::optional<UpdateMeta> parse_meta(std::string_view text);

enum class UpdateStatus { UpToDate, Updated, Skipped, Error };
std::string_view status_name(UpdateStatus status);

struct UpdateOutcome {
  UpdateStatus status = UpdateStatus::Error;
  std::optional<std::string> installed_sha256;
  std::optional<std::string> previous_sha256;
  std::optional<std::uint64_t> total_signatures;
  std::string message;

  // status, installed_sha256, previous_sha256, total_signatures, message; absent values null.
  Json to_json() const;
};

// <application data>/signature_meta.json, the folder created with its parents. Throws
// "app_data_dir: ..." or the OS error.
std::filesystem::path meta_path(const AppHandle& app);
// Nothing when there is no record file. A file that is there but cannot be read whole (or a data
// folder that cannot be named) throws Error "<path> could not be read: <OS text>", and one that
// holds no record (a torn or foreign text) "<path> could not be read: it holds no whole update
// record": neither is "never updated".
std::optional<UpdateMeta> read_meta(const AppHandle& app);
// Whether `record` names the database installed now (its digest is the installed file's): a run
// stopped between installing a database and recording it leaves a record of the one before.
// False when no database is installed. Throws the installed file's read error.
bool names_installed(const AppHandle& app, const UpdateMeta& record);
// read_meta for the page: a record that does not name the installed database throws "<path>
// describes another signature database than the installed one (an update stopped before it was
// recorded): update again to record it", so the page never shows the earlier database's date and
// count as the current one's.
std::optional<UpdateMeta> read_installed_meta(const AppHandle& app);
// Replaces the file atomically (a temporary file of its own beside it, flushed, renamed over it),
// so a reader finds the old record or the new one, never part of one. Throws the path's or the OS
// error; the old record then stays.
void write_meta(const AppHandle& app, const UpdateMeta& meta);

// Unix seconds of the system clock, 0 before 1970.
std::uint64_t now_unix();

// One update run's surroundings; the program's are `Updater::for_app`.
class Updater {
 public:
  struct Config {
    std::string base_url;  // trailing slashes are dropped when the manifest URL is formed
    const cloud::HttpClient* client = nullptr;
    SignatureStore* store = nullptr;  // where the installed bundle is swapped in
    const Clock* clock = nullptr;     // stamps last_updated_unix
    std::ostream* log = nullptr;      // the "[korvanel-updater] ..." lines
    std::chrono::milliseconds manifest_timeout{15000};
    std::chrono::milliseconds bundle_timeout{120000};
    // A bundle that grows past this fails while it is read.
    std::size_t bundle_max_bytes = cloud::kDefaultMaxBody;
  };

  Updater(AppHandle& app, Config config);

  // CLOUD_BASE_URL, CLOUD_HTTP_CLIENT, the process's signature store, the system clock and
  // standard error.
  static Updater for_app(AppHandle& app);

  // One run. Never fails: a failure is an outcome with status Error and the failure's text.
  UpdateOutcome update();

 private:
  UpdateOutcome update_locked();

  AppHandle& app_;
  Config config_;
};

// The program's run: Updater::for_app(app).update().
UpdateOutcome update(AppHandle& app);

// Removes the temporary files of downloads that a killed run left beside the installed copy
// (every run also does this first). Waits for a run in progress.
void remove_abandoned_downloads(const AppHandle& app);

// The automatic task: removes abandoned downloads at once; after 15 s, and then every 6 hours,
// loads the settings and, when auto_update_signatures is on and the last installed update is absent
// or at least a day old, runs `run_update` and logs "[korvanel-updater] auto: status={} {}". Ends
// only when `sleeper` is stopped.
void run_auto_update_loop(AppHandle& app, Sleeper& sleeper, const Clock& clock,
                          const std::function<UpdateOutcome()>& run_update, std::ostream& log);

// The program's loop: the runtime's sleeper, the system clock, `update(app)`, standard error.
// Keeps `app` for as long as it runs.
void run_auto_update_loop(std::shared_ptr<AppHandle> app);

}  // namespace korvanel::signatures::updater
