// The hosts-file block: every listed host name (not the listed addresses: the file maps names)
// mapped to 0.0.0.0 inside a managed block of the system's hosts file, so the machine's name
// resolution sends it nowhere.
//
// The block sits between two marker lines; the rest of the file belongs to the user and other
// programs and is kept byte for byte. The presence of the block is the setting: nothing is kept in
// memory between calls, every operation reads the file afresh. The file is replaced by writing a
// temporary file beside it (with its mode and owner) and renaming that over it, so readers see the
// old or the new text; the file is read again just before the rename, and the change built
// again from what is there when another program (which does not take the lock) changed it
// meanwhile; lines such a program wrote to the old file as it was being renamed over are read
// from it afterwards and the change built again with them. A hosts file that is a link is changed at its target. Writers in every
// process (the window as root, the privileged helper) queue on one lock file from reading the file
// to replacing it; the lock file is root's alone for the system's hosts file, so no other user can
// hold the writers back, and a writer waits for it a bounded time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_lock.h"
#include "util/json.h"

namespace korvanel::network::hosts {

inline constexpr std::string_view kBeginMarker = "# === KORVANEL BEGIN ===";
inline constexpr std::string_view kEndMarker = "# === KORVANEL END ===";

// Refusals of a direct write without root; the window then goes through the privileged helper
// (api/url_protection), which brings up the authentication prompt.
inline constexpr std::string_view kEnableNeedsAdmin =
    "URL blocking needs root rights to change /etc/hosts; Korvanel asks for them with an "
    "authentication prompt.";
inline constexpr std::string_view kDisableNeedsAdmin =
    "Disabling URL blocking needs root rights to change /etc/hosts; Korvanel asks for them "
    "with an authentication prompt.";

// The line the privileged helper (korvanel-hosts-helper) prints on standard output as soon as it
// runs as root, that is once pkexec let it; the window waits for it to tell a slow helper from an
// unanswered authentication prompt.
inline constexpr std::string_view kHelperStartedLine = "korvanel-hosts-helper: started";

// The state shown to the front end.
struct UrlProtectionStatus {
  bool enabled = false;
  std::uint32_t blocked_domains = 0;
  std::uint64_t last_updated = 0;  // the hosts file's last write, whole seconds since 1970
  bool requires_admin = false;

  // The keys enabled, blocked_domains, last_updated, requires_admin in this order.
  Json to_json() const;
};

// Where the managed blocks stand in a hosts text. A marker counts only as a line of its own
// (surrounding white space and a carriage return aside), so a user's line that mentions one is
// the user's. Several complete blocks are all ours; a begin marker without its end marker, or an
// end marker without a begin marker before it, is a problem the blocks cannot be cut from.
struct BlockLayout {
  struct Span {
    std::size_t begin;  // first byte of the begin marker's line
    std::size_t end;    // one past the end marker's line break (or the end of the text)
  };
  std::vector<Span> blocks;
  std::string problem;  // "unmatched begin marker at line N", "unmatched end marker at line N"
};

BlockLayout find_blocks(std::string_view text);

// The text without the blocks of `layout` (from find_blocks on the same text), each with the one
// line break enable put before it. Everything else stays byte for byte.
std::string strip_blocks(std::string_view text, const BlockLayout& layout);

// Replaces the file at `path` (its link target when it is a link) with `text` through the
// temporary file "<name>.korvanel-<ns since 1970>.tmp" beside it, removing left-over temporary
// files of earlier interrupted runs first; the caller holds the writers' lock (enable, disable).
// A file that is a mount point (bound over from outside, as a container's /etc/hosts is) cannot be
// renamed over and is rewritten in place instead, its old text kept in
// "<name>.korvanel-<ns>.old" beside it until the new one is flushed. Throws Error: "hosts path has
// no parent", "open temp <temp>", the OS text of a failed write, "flush <temp>", "rename <temp> ->
// <path>", "<path> is a mount point: " and what failed. The hosts file is unchanged after any
// failure and the temporary file is gone.
void write_atomic(const std::filesystem::path& path, std::string_view text);

// What write_atomic_if_unchanged did.
struct Replacement {
  enum class Outcome {
    Written,    // the file holds the text
    Unchanged,  // the file no longer held `expected`: nothing was written
    Overtaken,  // the text is in place, but the replaced file gained bytes at the last moment
  };
  Outcome outcome = Outcome::Written;
  // For Overtaken: all that the replaced file held after the rename, which the new text lacks.
  std::string replaced_text;
};

// Test seams of write_atomic_if_unchanged: each runs, when set, at its point of the write, so a
// test can change the file there as another program may.
struct WriteHooks {
  std::function<void()> before_check;   // the new text is flushed; the file not yet compared
  std::function<void()> before_commit;  // compared for the last time; before the rename
  std::function<void()> after_keep;     // an in-place rewrite kept the old text aside
};

// write_atomic, but only while the file still holds `expected` (when given). Other programs
// append to the file without the writers' lock, so it is compared last of all each way: right
// before the rename, and the file renamed over is read again after it, since a program that
// opened it before the rename still writes to it (Overtaken); right before an in-place rewrite
// overwrites it (Unchanged then). The temporary file is gone whatever happened.
Replacement write_atomic_if_unchanged(const std::filesystem::path& path, std::string_view text,
                                      std::optional<std::string_view> expected,
                                      const WriteHooks& hooks = {});

// The writers' lock: a file only the writing user may open (platform::FileLock::private_file) and
// how long a writer waits for it.
struct WritersLock {
  std::filesystem::path path;
  std::chrono::milliseconds patience = std::chrono::seconds(30);
};

class HostsFile {
 public:
  // `path`: the hosts file (platform::hosts_file_path() for the program, a temporary file in
  // tests). `lock`: platform::hosts_lock_path() for the system's hosts file. `is_admin`: the
  // administrator test (platform::is_administrator when empty).
  HostsFile(std::filesystem::path path, WritersLock lock, std::function<bool()> is_admin = {});

  const std::filesystem::path& path() const { return path_; }
  bool is_admin() const;

  // Writes the block for `hosts` at the end of the file, replacing every earlier block, so the file
  // holds exactly one. Throws Error: kEnableNeedsAdmin, "hosts file not found at <path> — refusing
  // to create it", "look at <path>: <reason>", "another change of <path> is still under way (<lock> stayed locked for N
  // seconds) — <path> is unchanged; try again", "lock <lock>: <reason>", "read <path>: <reason>",
  // "<find_blocks' problem> of <path> — refusing to change it", "<path> kept changing while it was
  // rewritten — it is unchanged; try again", or write_atomic's texts.
  void enable(std::span<const std::string_view> hosts) const;

  // Removes every block; a missing file or one without a block is left alone. Throws Error:
  // kDisableNeedsAdmin, "look at <path>: <reason>", the lock's texts of enable, "read <path>: <reason>", the refusal of enable for a file with a problem, or
  // write_atomic's texts.
  void disable() const;

  // Called by enable and disable once the new text is built from what was read, before the
  // replacement; tests use it to change the file in between, as another program may.
  void set_before_replace_hook(std::function<void()> hook) { before_replace_ = std::move(hook); }
  // Called once the file has been compared for the last time, before the rename or the in-place
  // rewrite; tests use it to append a line at the last moment.
  void set_before_commit_hook(std::function<void()> hook) {
    hooks_.before_commit = std::move(hook);
  }
  // The other points of WriteHooks, for the same use.
  void set_before_check_hook(std::function<void()> hook) { hooks_.before_check = std::move(hook); }
  void set_after_keep_hook(std::function<void()> hook) { hooks_.after_keep = std::move(hook); }

  // Whether the file holds a block and no problem; false when there is no file. A file that is
  // there and cannot be looked at or read throws ("look at <path>: <reason>", "read <path>:
  // <reason>"): its state is not known.
  bool is_enabled() const;

  // The state for `enabled`: the "0.0.0.0" lines inside the blocks when enabled, else
  // `list_size()`. Throws read's error when enabled and the file cannot be read.
  UrlProtectionStatus status(bool enabled, const std::function<std::uint32_t()>& list_size) const;

 private:
  BlockLayout layout_or_refuse(std::string_view text) const;
  // Reads the file, asks `change` for its new text (nothing: no change) and replaces it, starting
  // again when the file changed before the replacement; "<path> kept changing while it was
  // rewritten — it is unchanged; try again" after many tries.
  void rewrite(
      const std::function<std::optional<std::string>(const std::string& current)>& change) const;
  platform::FileLock lock_writers() const;

  std::filesystem::path path_;
  std::function<bool()> is_admin_;
  WritersLock lock_;
  std::function<void()> before_replace_;
  WriteHooks hooks_;
};

}  // namespace korvanel::network::hosts
