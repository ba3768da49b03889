/*
 * Turns the history's threat rows into one entry per disk path and decides what became of each
 * file. detection_report merges the rows, asks disk_state about each path, then lets a quarantine
 * entry refine the answer for a file that is gone or changed. disk_state settles what it can from
 * metadata and asks the DigestCache for content last, with one byte budget running through the
 * whole report. get_detections feeds this from the process's stores and one cache shared between
 * calls, and still answers when the history is closed.
 */
#include "api/detections.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "api/command_table.h"
#include "platform/file_metadata.h"
#include "platform/file_open.h"
#include "platform/private_files.h"
#include "records/db.h"
#include "scanner/file_hash.h"
#include "signatures/signature_db.h"
#include "util/error.h"
#include "util/text.h"

namespace korvanel::api {
namespace {

// The file a detection names: its own bytes when the path is not UTF-8.
const std::string& disk_path(const history::StoredThreat& threat) {
  return threat.path_bytes.empty() ? threat.path : threat.path_bytes;
}

// The whole file's digest through one handle, or nothing when it cannot be read or is not what
// was looked at (`size`, `mtime_ns`) any more.
std::optional<std::string> read_digest(const std::string& path, std::uint64_t size,
                                       std::int64_t mtime_ns) {
  // An exception from opening or reading ends as no digest, which disk_state reports as
  // Unverified, so one unreadable file cannot fail the whole report.
  try {
    platform::ReadFile file = platform::open_regular_file(path);
    // The caller took size and mtime from the path earlier; comparing them with the opened handle
    // keeps a file swapped in between from being cached under the old metadata.
    if (file.info().size != size || file.info().mtime_ns != mtime_ns) return std::nullopt;
    scanner::Sha256 hasher;
    std::array<std::uint8_t, scanner::kChunkSize> buffer{};
    std::uint64_t read = 0;
    while (const std::size_t n = file.read(buffer.data(), buffer.size())) {
      hasher.update(std::span<const std::uint8_t>(buffer.data(), n));
      read += n;
    }
    if (read != size) return std::nullopt;  // it changed while it was read
    return scanner::digest_hex(hasher.finish());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool same_hash(std::string_view a, std::string_view b) {
  // Hex digests may differ in letter case between sources, so "AB12" and "ab12" count as the same
  // content.
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

DetectionState disk_state(const Detection& detection, DigestCache& cache, std::uint64_t* budget) {
  const std::filesystem::path path(disk_path(detection.threat));
  std::error_code ec;
  // symlink_status does not follow links, so a link now standing at the path is judged as a link
  // and ends as Changed, whatever it points to.
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
  // An absent file can show up as an error code or as the type not_found below, so both lead to
  // Gone. Other errors, such as denied access, prove nothing about the file and give Unverified.
  if (ec) {
    const bool missing =
        ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
    return missing ? DetectionState::Gone : DetectionState::Unverified;
  }
  if (status.type() == std::filesystem::file_type::not_found) return DetectionState::Gone;
  if (status.type() != std::filesystem::file_type::regular) return DetectionState::Changed;
  const std::optional<platform::FileMeta> meta = platform::entry_metadata(path);
  if (!meta) return DetectionState::Unverified;
  if (meta->kind != platform::EntryKind::Regular) return DetectionState::Changed;
  // The metadata just read decides whether a cached digest still applies, and it is also what a
  // fresh read must match.
  const std::optional<std::string> digest = cache.digest(
      disk_path(detection.threat), meta->size, meta->mtime_ns, meta->device, meta->inode, budget);
  if (!digest) return DetectionState::Unverified;
  // Content matching a digest from an older detection counts too: if A was found first and B
  // later, a file restored to A is still OnDisk.
  const bool found = std::any_of(detection.hashes.begin(), detection.hashes.end(),
                                 [&](const std::string& h) { return same_hash(h, *digest); });
  return found ? DetectionState::OnDisk : DetectionState::Changed;
}

}  // namespace

std::string_view state_text(DetectionState state) {
  switch (state) {
    case DetectionState::OnDisk:
      return "on_disk";
    case DetectionState::Unverified:
      return "unverified";
    case DetectionState::Changed:
      return "changed";
    case DetectionState::Gone:
      return "gone";
    case DetectionState::Quarantined:
      return "quarantined";
    case DetectionState::Deleted:
      return "deleted";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new state is not handled.
  return "unverified";
}

bool is_outstanding(DetectionState state) {
  // Unverified counts as outstanding because the threat may still be there; treating it as settled
  // would hide a file that was merely locked or over the budget.
  return state == DetectionState::OnDisk || state == DetectionState::Unverified;
}

Json Detection::to_json() const {
  Json out = Json::object();
  out["path"] = threat.path;
  out["signature_name"] = threat.signature_name;
  out["severity"] = threat.severity;
  out["hash"] = threat.hash;
  out["match_type"] = threat.match_type ? Json(*threat.match_type) : Json(nullptr);
  out["description"] = threat.description ? Json(*threat.description) : Json(nullptr);
  out["first_seen"] = first_seen;
  out["last_seen"] = last_seen;
  out["scan_id"] = scan_id;
  out["times"] = times;
  out["state"] = state_text(state);
  if (!threat.path_bytes.empty()) {
    Json bytes = Json::array();
    // The bytes go out as numbers because a JSON string cannot hold text that is not UTF-8. The
    // cast keeps byte 0xFF at 255 where plain char is signed and would give -1.
    for (const char c : threat.path_bytes) bytes.push_back(static_cast<unsigned char>(c));
    out["path_bytes"] = std::move(bytes);
  }
  return out;
}

std::optional<std::string> DigestCache::digest(const std::string& path, std::uint64_t size,
                                               std::int64_t mtime_ns, std::uint64_t device,
                                               std::uint64_t inode, std::uint64_t* budget) {
  {
    const std::lock_guard lock(mutex_);
    if (const auto it = entries_.find(path); it != entries_.end()) {
      const Entry& e = it->second;
      // All four values must match. A replacement with the same size and time but another inode is
      // therefore read again.
      if (e.size == size && e.mtime_ns == mtime_ns && e.device == device && e.inode == inode) {
        return e.digest;
      }
    }
  }
  // A file exactly as large as the remaining budget is still read. With 256 MiB, a 200 MiB file
  // leaves 56 MiB; a 60 MiB file is then refused, while a later 10 MiB one still fits. The size is
  // charged before reading, so a failed read costs budget too.
  if (size > *budget) return std::nullopt;
  *budget -= size;
  // Read without the lock: a large file must not hold up another caller.
  std::optional<std::string> digest = read_digest(path, size, mtime_ns);
  const std::lock_guard lock(mutex_);
  // Failed attempts are counted as well, but only a digest is stored, so a file that could not be
  // read is tried again on the next call. Two callers missing the same path at once may both read
  // it, and the later one's entry stands.
  ++files_read_;
  if (digest) entries_[path] = Entry{size, device, inode, mtime_ns, *digest};
  return digest;
}

void DigestCache::keep_only(const std::vector<std::string>& paths) {
  // The set holds views into `paths`, which must stay unchanged until the erase is done.
  const std::set<std::string_view> wanted(paths.begin(), paths.end());
  const std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return !wanted.contains(entry.first); });
}

std::uint64_t DigestCache::files_read() const {
  const std::lock_guard lock(mutex_);
  return files_read_;
}

DetectionReport detection_report(history::HistoryStore& history,
                                 const std::vector<quarantine::QuarantineEntry>& quarantined,
                                 DigestCache& cache, std::uint64_t budget, std::uint32_t max_rows) {
  DetectionReport report;
  // One more row than wanted tells whether there were more.
  std::vector<history::RecentThreat> rows = history.threat_rows(max_rows + 1, &report.unread_scans);
  std::set<std::int64_t> scans;
  std::vector<Detection> detections;
  std::map<std::string, std::size_t> by_path;  // disk path -> index in detections
  for (history::RecentThreat& row : rows) {
    if (!scans.contains(row.scan_id)) {
      // Distinct scans are counted, not rows, so further rows of a scan already admitted still
      // pass. With max_rows 2000, the row bringing the 2001st scan id sets truncated and ends the
      // loop.
      if (scans.size() == max_rows) {
        report.truncated = true;
        break;
      }
      scans.insert(row.scan_id);
    }
    // The key must be copied here, since row.threat is moved from below.
    const std::string key = disk_path(row.threat);
    // For a new path the stored index is the slot the push_back below fills; for a known path the
    // old index stays. An index survives the vector's reallocation, where a pointer would not.
    auto [it, added] = by_path.try_emplace(key, detections.size());
    if (added) {
      Detection d;
      d.threat = std::move(row.threat);
      d.hashes.push_back(d.threat.hash);
      // The first row met for a path is its newest, so last_seen, scan_id and the threat's fields
      // are final here; older rows only extend the rest.
      d.first_seen = d.last_seen = row.seen_at;
      d.scan_id = row.scan_id;
      d.times = 1;
      detections.push_back(std::move(d));
      continue;
    }
    // Rows come newest first: this one is older.
    Detection& d = detections[it->second];
    // Rows for one path seen at 300, 200 and 100 with digests A, B and A end with last_seen 300,
    // first_seen 100, times 3 and the hashes A and B.
    d.first_seen = std::min(d.first_seen, row.seen_at);
    ++d.times;
    if (std::none_of(d.hashes.begin(), d.hashes.end(),
                     [&](const std::string& h) { return same_hash(h, row.threat.hash); })) {
      d.hashes.push_back(row.threat.hash);
    }
  }

  // The newest quarantine entry of each original path.
  std::map<std::string_view, const quarantine::QuarantineEntry*> entries;
  for (const auto& entry : quarantined) {
    // A new key starts with a null pointer, which marks the first entry for that path. Keys and
    // pointers refer into `quarantined`, so that vector must not change while the map is in use.
    // On equal times the later entry wins.
    const quarantine::QuarantineEntry*& slot = entries[entry.original_path];
    if (slot == nullptr || entry.quarantined_at >= slot->quarantined_at) slot = &entry;
  }

  std::vector<std::string> paths;
  paths.reserve(detections.size());
  for (Detection& d : detections) {
    paths.push_back(disk_path(d.threat));
    // The budget is shared and drawn down in list order, so the most recently seen files are
    // checked first and the older ones are left Unverified when it runs out.
    d.state = disk_state(d, cache, &budget);
    // The quarantine is consulted only when the detected content is no longer at the path. A
    // threat that came back after being quarantined thus stays OnDisk and outstanding. An entry
    // with another status leaves the state as it was.
    if (d.state == DetectionState::Gone || d.state == DetectionState::Changed) {
      if (const auto it = entries.find(d.threat.path); it != entries.end()) {
        if (it->second->status == "quarantined") d.state = DetectionState::Quarantined;
        if (it->second->status == "deleted") d.state = DetectionState::Deleted;
      }
    }
    if (is_outstanding(d.state)) ++report.outstanding;
  }
  // Dropping paths that left the report keeps the cache from growing beyond the files now listed.
  cache.keep_only(paths);
  report.detections = std::move(detections);
  return report;
}

Json detections_json(const DetectionReport* report, const std::vector<std::string>& stores_closed) {
  Json out = Json::object();
  Json list = Json::array();
  if (report != nullptr) {
    for (const Detection& d : report->detections) list.push_back(d.to_json());
  }
  out["detections"] = std::move(list);
  // Null, not 0, when there is no report: a zero would read as nothing left to deal with.
  out["outstanding"] = report != nullptr ? Json(report->outstanding) : Json(nullptr);
  out["unread_scans"] = report != nullptr ? report->unread_scans : 0;
  out["truncated"] = report != nullptr && report->truncated;
  Json closed = Json::array();
  for (const std::string& name : stores_closed) closed.push_back(name);
  out["stores_closed"] = std::move(closed);
  return out;
}

namespace {

DigestCache& process_digest_cache() {
  // Kept for the life of the process, so repeated calls do not hash unchanged files again.
  static DigestCache cache;
  return cache;
}

// What the quarantine holds, when it can be read; a folder with no store has never held a file.
std::optional<std::vector<quarantine::QuarantineEntry>> quarantine_entries(const AppHandle& app) {
  try {
    const std::filesystem::path base = app.app_data_path();
    if (!platform::identity_of(base / "quarantine.db")) {
      // An empty list means that nothing is held; nullopt, below, means that it is not known, and
      // makes get_detections name the quarantine among the closed stores.
      return std::vector<quarantine::QuarantineEntry>{};
    }
    return quarantine::QuarantineStore::open(base).list();
  } catch (const std::exception& e) {
    db::log_line(fmt::format("detections: reading the quarantine failed: {}", e.what()));
    return std::nullopt;
  }
}

// Why the signature database in use is the built-in entry alone although a database file is
// there, or null: a threat the file lists goes unseen meanwhile, which the dashboard says.
Json signatures_unloaded() {
  const auto& failure = signatures::current_db()->load_error();
  return failure ? Json(*failure) : Json(nullptr);
}

Json get_detections(const CommandContext& c) {
  std::vector<std::string> closed;
  if (db::HISTORY_DB.find() == nullptr) closed.emplace_back("history");
  // The alerts and scan cache stores are looked up only to be named when closed; the report takes
  // nothing from them.
  if (db::ALERTS_DB.find() == nullptr) closed.emplace_back("alerts");
  if (db::SCAN_CACHE_DB.find() == nullptr) closed.emplace_back("scan_cache");
  const auto quarantined = quarantine_entries(c.app);
  if (!quarantined) closed.emplace_back("quarantine");
  db::Database* store = db::HISTORY_DB.find();
  if (store == nullptr) {
    Json answer = detections_json(nullptr, closed);
    answer["signatures_unloaded"] = signatures_unloaded();
    return answer;
  }
  history::HistoryStore history(*store);
  const DetectionReport report =
      detection_report(history, quarantined.value_or(std::vector<quarantine::QuarantineEntry>{}),
                       process_digest_cache());
  Json answer = detections_json(&report, closed);
  answer["signatures_unloaded"] = signatures_unloaded();
  return answer;
}

constexpr Command kCommands[] = {
    {"get_detections", Mode::Task, get_detections},
};

}  // namespace

std::span<const Command> detection_commands() { return kCommands; }

}  // namespace korvanel::api
