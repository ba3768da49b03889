// The full per-file detection pipeline (scan_file) and the scans built on it: scan_watched_files,
// which the real-time watcher uses, scan_path_inner, and scan_root_inner (a collection from a
// resolved root), which the scan_path and quick_scan commands use for the roots the user chose,
// and scan_files_followed, which every scan job runs. One verdict for every road: the Investigator
// and the self-test run the same layers on one file (file_inspection.h).
//
// scan_file puts the layers behind a chain of cheap tests: the user's exclusions by path and the
// scan cache cost no file reading. A cache row is trusted only for the signature database and
// rule set it was made with (EngineIdentity); a clean row made with these rules and another
// database needs only its stored digest looked up in the current one. Then the file is opened
// once. A file of at most 4 MiB, and a PE image (a file that starts with "MZ") of at most 50 MiB,
// is read whole, once, into its worker's buffer, hashed as it is read (ReadDigest; in a scan of
// many files, the small ones are read into a batch of the worker's and hashed side by side once
// it is full, LaneBatch), and those bytes feed the signature lookup (and the exclusion by hash),
// the EICAR test string with white space after it, the YARA rules and the PE layers (the
// heuristic and the classifier share one parse). A worker keeps a buffer of up to 4 MiB for the
// thread's life and a larger one until its share of the scan is done, so a scan's memory is
// bounded by the number of workers, never by the number of files. Any other file is read in
// 64 KiB pieces for its SHA-256 and mapped for the YARA rules; when a file above 50 MiB is a PE
// image, its headers and sections (not what follows them) are read again for the PE layers, up to
// 50 MiB of them.
//
// In a scan of many files, the digests of the files above 4 MiB are made side by side across the
// workers (LanePool), where lanes pay by the measured rates: a worker registers its large file,
// YARA scans it (a PE image read whole, on those bytes; any other file on its mapping, while the
// rounds read it with bounded reads for its digest), and the layers that need the digest follow.
// A worker keeps a few such files pending while it goes on with its next ones, and one with no
// file left feeds the others' digests; a file whose size or last write changed between its YARA
// scan and its digest's reads is not fully scanned.
//
// A limit never makes a file clean. A layer that cannot finish (the YARA scan passing its time
// bound, an image whose sections reach past what the PE layers read) leaves the file "not fully
// scanned", and every other layer still runs on it; a file that shrinks while it is read, or that
// cannot be opened or read, is unreadable. Neither is clean, neither writes the cache, and both
// are counted in files_unreadable and named in the result's files_left_out. A file with two or
// more hits has every hit's severity raised one step. A cache row that recorded a threat keeps the
// hits it reported: an unchanged file flagged by this very engine is reported with them again,
// unread (unless its digest is excluded since), so a threat left in place is reported on every
// scan, as scanning it again would.
//
// Path scans run their files on the process-wide data-parallel worker pool (oneTBB), a scan of one
// file on the calling thread; the calling thread blocks until every file is done and the hits
// come back in file order. Everything here is safe to call from many threads at once: workers
// share only read-only inputs (the signature database, the rule set) and stores that guard
// themselves (exclusions, scan cache), and no lock is held while a file is read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dir_walker.h"
#include "scanner/file_hash.h"
#include "scanner/file_list.h"
#include "scanner/threat_hit.h"

namespace korvanel::signatures {
class SignatureDb;
struct SignatureEntry;
}  // namespace korvanel::signatures
namespace korvanel::yara {
class RuleSet;
struct YaraMatch;
}  // namespace korvanel::yara
namespace korvanel::pe_analysis {
struct PeHeuristicResult;
}
namespace korvanel::ml {
struct ClassifierResult;
}

namespace korvanel::scanner {

// Path scans leave larger files out.
inline constexpr std::uint64_t kMaxCollectedSize = 262'144'000;
// Files up to this size are read whole; the PE layers of a larger image read its headers and
// sections, up to this many bytes of them.
inline constexpr std::uint64_t kMaxAnalysedSize = 52'428'800;
// Raised whenever the PE layers or the classifier judge differently: every stored verdict then
// predates them.
inline constexpr std::string_view kLayersVersion = "1";
// A PE heuristic score of at least this is a hit.
inline constexpr std::uint32_t kPeHitScore = 50;
// A classifier score above this (with a verdict other than Benign) is a hit.
inline constexpr std::uint32_t kClassifierHitAbove = 64;

// Which signature database and rule set (with the program's own layers) judged a file: a scan
// cache row is trusted only for the same identities.
struct EngineIdentity {
  std::string signatures;
  std::string rules;

  bool operator==(const EngineIdentity&) const = default;
};
EngineIdentity engine_identity(const signatures::SignatureDb& db, const yara::RuleSet* rules);

// How one file's pipeline ended.
enum class FileStanding : std::uint8_t {
  Judged,           // every layer ran to its end (or the stored digest or hits answered)
  Passed,           // left alone: excluded, a clean cache row, gone before it was read
  Unreadable,       // could not be opened or read, or shrank while read
  NotFullyScanned,  // read, but a layer could not finish: the others ran
  Cancelled,        // stopped (or never started) because the scan was cancelled
};

struct FileOutcome {
  std::vector<ThreatHit> hits;
  FileStanding standing = FileStanding::Passed;
};

// The hits for the file at `path`, possibly none; never fails. `rules` may be null (no YARA
// layer). `cancel` is read between the layers; once set, the hits found so far come back and the
// cache is not written. The second form reads through the caller's buffer.
std::vector<ThreatHit> scan_file(const std::filesystem::path& path,
                                 const signatures::SignatureDb& db, const yara::RuleSet* rules,
                                 const std::atomic<bool>& cancel);
std::vector<ThreatHit> scan_file(const std::filesystem::path& path,
                                 const signatures::SignatureDb& db, const yara::RuleSet* rules,
                                 const std::atomic<bool>& cancel, ChunkBuffer& buffer);
// The same with the file's standing.
FileOutcome scan_file_outcome(const std::filesystem::path& path, const signatures::SignatureDb& db,
                              const yara::RuleSet* rules, const std::atomic<bool>& cancel,
                              ChunkBuffer& buffer);

// Scans a file or a folder tree with the process's current signature database and compiled YARA
// rules (waiting for their first compilation). Never fails: a path that does not exist gives no
// files. `path` in the result is the path as text; files_scanned counts every collected file,
// also those the pipeline then skipped (cache, exclusion by hash); files_unreadable those of them
// that could not be opened or read, folders_unreadable the folders that could not be opened or
// listed (whatever they hold went unscanned), and files_too_large the files left out for their
// size.
ScanResult scan_path_inner(const std::filesystem::path& path);

// scan_path_inner over each of `paths`, as one scan: the files of all of them on the worker pool
// together and their scan-cache rows written together, so a burst of changed files costs what a
// path scan of them does. Files larger than `max_size` are left out (not counted). The results
// come in the order of `paths`, each timed as the whole scan.
std::vector<ScanResult> scan_paths_inner(std::span<const std::filesystem::path> paths,
                                         std::uint64_t max_size = kMaxCollectedSize);
std::vector<ScanResult> scan_paths_with(std::span<const std::filesystem::path> paths,
                                        const signatures::SignatureDb& db,
                                        const yara::RuleSet* rules,
                                        std::uint64_t max_size = kMaxCollectedSize);

// What scan_watched_files found of one file a watch reported.
struct WatchedFileScan {
  // The file's hits; files_scanned is 1 when it was opened and scanned, files_too_large 1 when
  // it was left out for its size.
  ScanResult result;
  // The symbolic link met on the file's path (the file itself, or a folder on the way), which
  // the open did not follow: the name no longer leads to a file of the tree that was watched.
  std::optional<std::string> link;
};

// Scans each of `files`, each a file a watch reported under a path with no link on it: each is
// opened with no symbolic link in any component (platform::open_regular_file_without_links), so
// a folder on the way swapped for a link since the event leads nowhere else, and what is read,
// checked against the scan cache and hashed is the file that open reached. What is not a regular
// file then, or is larger than `max_size`, is not scanned. The files are scanned together as
// scan_paths_inner scans its files, started in the order given; the results come in that order,
// each timed as the whole scan.
std::vector<WatchedFileScan> scan_watched_files(std::span<const std::filesystem::path> files,
                                                std::uint64_t max_size = kMaxCollectedSize);
std::vector<WatchedFileScan> scan_watched_files_with(std::span<const std::filesystem::path> files,
                                                     const signatures::SignatureDb& db,
                                                     const yara::RuleSet* rules,
                                                     std::uint64_t max_size = kMaxCollectedSize);

// The same with the database and rules given.
ScanResult scan_path_with(const std::filesystem::path& path, const signatures::SignatureDb& db,
                          const yara::RuleSet* rules);

// scan_path_inner of a root the user chose (a folder or file to scan, not a file a watch reported):
// the root is resolved to its real path first (platform::resolve_root), so every hit's path leads
// to its file with no link on the way and the quarantine can reach it. The result's path is the
// root as given; exclusions match a file by its real path or by its path under the given root.
ScanResult scan_root_inner(const std::filesystem::path& root);
ScanResult scan_root_with(const platform::ResolvedRoot& root, const signatures::SignatureDb& db,
                          const yara::RuleSet* rules);

// Walks `root` the way path scans do and appends the files to scan: folders that are excluded are
// not entered, links inside the tree are neither followed nor collected (a starting link is
// followed), unreadable entries are skipped, and only regular files of at most kMaxCollectedSize
// bytes that are not excluded are kept, in walk order. Files left out for their size are counted
// in `too_large` when it is given, and entries that could not be read (folders that could not be
// opened or listed, the root among them; not those gone since their folder was listed) in
// `unlisted`.
// The files left out for their size are also named in `left_out` (note_left_out) when it is given.
void collect_path_files(const std::filesystem::path& root, FileList& out,
                        std::uint64_t* too_large = nullptr, std::uint64_t* unlisted = nullptr,
                        std::vector<LeftOutFile>* left_out = nullptr);
// The same from a resolved root: the walk starts at its real path, and a file or folder is
// excluded by its real path or by its path under the root as configured.
void collect_path_files(const platform::ResolvedRoot& root, FileList& out,
                        std::uint64_t* too_large = nullptr, std::uint64_t* unlisted = nullptr,
                        std::vector<LeftOutFile>* left_out = nullptr);

// The metadata of each path of `listed` as a walk reports it (links not followed), nothing where
// it cannot be read. A stat per file is most of a walk's time, so a long list is read on the
// worker pool; a short one on the calling thread.
std::vector<std::optional<platform::FileMeta>> listed_metadata(const FileList& listed);

// scan_file over every file of `files` on the worker pool, largest first, never cancelled; the
// hits of all files in list order, each file's in pipeline order. The files that could not be
// opened or read are counted into `*unreadable` when it is given.
std::vector<ThreatHit> scan_files(const FileList& files, const signatures::SignatureDb& db,
                                  const yara::RuleSet* rules, std::uint64_t* unreadable = nullptr);

// What a caller hears of each file while scan_files_followed runs, on the worker that scans it:
// `started` as the worker begins it (before it is read), `finished` once its pipeline ended.
// Either may be empty; neither may throw.
struct FileFollow {
  std::function<void(std::size_t index)> started;
  std::function<void(std::size_t index, const FileOutcome& outcome)> finished;
};

// Every file's hits in list order and each file's standing.
struct FilesScan {
  std::vector<ThreatHit> threats;
  std::vector<FileStanding> standings;  // one per file
};

// scan_file over every file of `files` on the worker pool, largest first, with one cache write
// batch: what every scan job runs. Once `cancel` is set no file starts (those stay Cancelled).
FilesScan scan_files_followed(const FileList& files, const signatures::SignatureDb& db,
                              const yara::RuleSet* rules, const std::atomic<bool>& cancel,
                              const FileFollow* follow = nullptr);

// Adds the files not judged whole (Unreadable, NotFullyScanned) to the result's counts and its
// files_left_out: both in files_unreadable, the second also in files_not_fully_scanned.
void count_standing(std::string_view path, std::uint64_t size, FileStanding standing,
                    ScanResult& result);
void count_standings(const FileList& files, std::span<const FileStanding> standings,
                     ScanResult& result);

// The end of a PE image's headers and sections' raw data in a file of `file_size` bytes whose
// start is `head` (capped at the file's size): nothing when the head holds no sound PE headers.
// `*beyond_head` (when given) tells whether headers the head does not hold may lie further on.
std::optional<std::uint64_t> pe_image_extent(std::span<const std::uint8_t> head,
                                             std::uint64_t file_size, bool* beyond_head = nullptr);

// Runs `body(index, buffer)` for every index below `count` on the worker pool and returns when
// all are done. Bodies start in index order, each as soon as a worker is free; each running body
// has a 64 KiB buffer of its own; bodies must not throw.
void for_each_file(std::size_t count,
                   const std::function<void(std::size_t index, ChunkBuffer& buffer)>& body);

// Runs `body` once on each of up to `most` of the pool's workers and returns when every call has
// returned: for work that hands itself out, such as a LaneHasher's files; bodies must not throw.
void on_each_worker(std::size_t most, const std::function<void()>& body);
// How many workers on_each_worker runs `body` on at the most.
std::size_t worker_count();

// The indices of `files`, largest collected size first (ties in list order): the order to start
// them in, so that the scan does not end on one large file while the other workers idle.
std::vector<std::size_t> largest_first(const FileList& files);

// The hit each layer makes. `path_text` is the file's path as text and `hash` its digest text.
ThreatHit signature_hit(std::string_view path_text, std::string_view hash,
                        const signatures::SignatureEntry& entry);
ThreatHit yara_hit(std::string_view path_text, std::string_view hash, const yara::YaraMatch& match);
// Nothing below kPeHitScore.
std::optional<ThreatHit> pe_hit(std::string_view path_text, std::string_view hash,
                                const pe_analysis::PeHeuristicResult& result);
// Nothing at or below kClassifierHitAbove or with the verdict Benign.
std::optional<ThreatHit> classifier_hit(std::string_view path_text, std::string_view hash,
                                        const ml::ClassifierResult& result);

// With two or more hits, every severity one step up (once); fewer are left alone.
void escalate_multiple_hits(std::vector<ThreatHit>& hits);

// Whether the scan cache holds a row for exactly this path, mtime and size that did not record a
// threat and was made with exactly this engine. False while the cache is unset and on any error,
// so a broken cache only costs a rescan.
bool has_clean_cache_row(const std::filesystem::path& path, std::int64_t mtime_ns,
                         std::int64_t size, const EngineIdentity& engine) noexcept;

}  // namespace korvanel::scanner
