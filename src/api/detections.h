// Every threat Korvanel has found (by any scan job, path scan or real-time protection), one per
// file, with what became of it: still on disk with the content found, changed, gone, quarantined
// or deleted. The dashboard's state of protection rests on it, so a later scan of something else
// never makes a threat still on disk disappear.
//
// A file's content is checked against the digests found there, through a cache of the last
// check keyed by the file's identity, size and last-write time: a file that has not changed since
// is not read again, and one call reads at most a budget of bytes; a file beyond it is reported as
// not verified, which counts as outstanding until a later call has read it. No lock is held while
// a file is read.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app_handle.h"
#include "quarantine/quarantine_store.h"
#include "records/history.h"
#include "util/json.h"

namespace korvanel::api {

enum class DetectionState {
  OnDisk,       // the file is there with content that was found to be a threat
  Unverified,   // something is there that could not be read, or was not read yet
  Changed,      // the file there now has other content, or is not a regular file
  Gone,         // nothing at that path
  Quarantined,  // gone, and the quarantine holds it
  Deleted,      // gone, and deleted from the quarantine
};

// "on_disk", "unverified", "changed", "gone", "quarantined", "deleted".
std::string_view state_text(DetectionState state);

// Whether a detection in this state still waits for the user.
bool is_outstanding(DetectionState state);

// One file's detections: the newest one's fields, and every digest found there.
struct Detection {
  history::StoredThreat threat;  // of the newest detection
  std::vector<std::string> hashes;
  std::int64_t first_seen = 0;  // Unix ms of the oldest detection's scan
  std::int64_t last_seen = 0;   // and of the newest
  std::int64_t scan_id = 0;     // the newest detection's scan
  std::uint32_t times = 0;      // how many scans found it
  DetectionState state = DetectionState::Unverified;

  // path, signature_name, severity, hash, match_type, description, first_seen, last_seen,
  // scan_id, times, state, and path_bytes when the path is not UTF-8.
  Json to_json() const;
};

// Digests of files checked before, by identity, size and last-write time. Thread-safe.
class DigestCache {
 public:
  // The digest of the file at `path`, read when the cache has none for what is there now and
  // `*budget` (bytes) allows; `*budget` is lowered by what was read. Nothing when the file could
  // not be read or the budget did not allow it.
  std::optional<std::string> digest(const std::string& path, std::uint64_t size,
                                    std::int64_t mtime_ns, std::uint64_t device,
                                    std::uint64_t inode, std::uint64_t* budget);

  // Keeps only the entries of these paths.
  void keep_only(const std::vector<std::string>& paths);

  // Files read so far (not answered from the cache).
  std::uint64_t files_read() const;

 private:
  struct Entry {
    std::uint64_t size, device, inode;
    std::int64_t mtime_ns;
    std::string digest;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mutex_
  std::uint64_t files_read_ = 0;                    // guarded by mutex_
};

// Scans with threats read from the history, newest first.
inline constexpr std::uint32_t kDetectionScanRows = 2000;
// Bytes one report reads to check files.
inline constexpr std::uint64_t kDetectionReadBudget = 256ull << 20;

struct DetectionReport {
  std::vector<Detection> detections;  // newest last_seen first
  std::uint64_t outstanding = 0;
  // Scans whose threat list could not be read: what they found is not known.
  std::uint32_t unread_scans = 0;
  // More scans with threats than were read.
  bool truncated = false;
};

// The report from the history's rows and the quarantine's entries, each file checked on disk.
DetectionReport detection_report(history::HistoryStore& history,
                                 const std::vector<quarantine::QuarantineEntry>& quarantined,
                                 DigestCache& cache, std::uint64_t budget = kDetectionReadBudget,
                                 std::uint32_t max_rows = kDetectionScanRows);

// The command's answer: {"detections", "outstanding", "unread_scans", "truncated",
// "stores_closed"}, to which the command adds "signatures_unloaded" (why the signature database
// file in use could not be loaded, or null). `stores_closed` names the stores this process could not open ("history",
// "alerts", "scan_cache", "quarantine"); without the history the detections are not known and
// "outstanding" is null.
Json detections_json(const DetectionReport* report, const std::vector<std::string>& stores_closed);

}  // namespace korvanel::api
