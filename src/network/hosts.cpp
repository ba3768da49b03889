#include "network/hosts.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "network/blocklist.h"
#include "platform/file_lock.h"
#include "platform/file_metadata.h"
#include "platform/file_open.h"
#include "platform/replacement_file.h"
#include "platform/system_admin.h"
#include "util/error.h"
#include "util/os_error.h"
#include "util/text.h"

namespace korvanel::network::hosts {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCommentLine =
    "# Korvanel URL protection — auto-generated. Do not edit by hand.";
constexpr std::string_view kHintLine =
    "# Disable this block from the Korvanel app or delete from BEGIN to END.";
constexpr std::string_view kTempInfix = ".korvanel-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kOldSuffix = ".old";
// A hosts file this large is not one this module should rewrite.
constexpr std::uint64_t kMaxHostsBytes = 256ull << 20;

std::string display(const fs::path& path) { return text::path_text(path); }

// The whole file as bytes; never blocks on a FIFO or reads a device. The file is not required to
// be UTF-8: the block is ASCII, and every other byte is kept as it is (a Latin-1 comment, say).
std::string read_text(const fs::path& path) {
  try {
    return platform::read_whole_file(path, kMaxHostsBytes);
  } catch (const std::exception& e) {
    throw Error(fmt::format("read {}: {}", display(path), e.what()));
  }
}

// Whether a file is there (through links, as it is read). A failure to look is no "missing".
bool file_there(const fs::path& path) {
  std::error_code ec;
  const bool there = fs::exists(path, ec);
  if (ec) throw Error(fmt::format("look at {}: {}", display(path), os_error_text(ec.value())));
  return there;
}

// "<target>.korvanel-<digits><suffix>": a name this module makes.
bool is_our_name(std::string_view name, std::string_view target_name, std::string_view suffix) {
  if (!name.starts_with(target_name)) return false;
  name.remove_prefix(target_name.size());
  if (!name.starts_with(kTempInfix) || !name.ends_with(suffix)) return false;
  name.remove_prefix(kTempInfix.size());
  name.remove_suffix(suffix.size());
  if (name.empty()) return false;
  for (const char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Temporary files of a run that stopped between writing and renaming: only names this module
// makes are touched, and only while the writers' lock is held, when no other writer is between
// creating its file and renaming it.
void remove_leftover_temps(const fs::path& folder, const std::string& target_name) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_our_name(name, target_name, kTempSuffix)) fs::remove(it->path(), ec);
  }
}

// The file a write changes: writing beside a link would replace the link with a plain file and
// leave the real hosts file as it was, so the link is followed.
fs::path write_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  fs::path target = fs::canonical(path, ec);
  if (ec) throw Error(fmt::format("read {}", display(path)));
  return target;
}

std::uint64_t now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

Json UrlProtectionStatus::to_json() const {
  Json out = Json::object();
  out["enabled"] = enabled;
  out["blocked_domains"] = blocked_domains;
  out["last_updated"] = last_updated;
  out["requires_admin"] = requires_admin;
  return out;
}

BlockLayout find_blocks(std::string_view text) {
  BlockLayout layout;
  std::size_t open = std::string_view::npos;
  std::size_t open_line = 0;
  std::size_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    ++number;
    const std::size_t eol = text.find('\n', at);
    const std::size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    const std::string_view line = text::trim(text.substr(at, next - at));
    if (line == kBeginMarker) {
      if (open != std::string_view::npos) {
        layout.problem = fmt::format("unmatched begin marker at line {}", open_line);
        return layout;
      }
      open = at;
      open_line = number;
    } else if (line == kEndMarker) {
      if (open == std::string_view::npos) {
        layout.problem = fmt::format("unmatched end marker at line {}", number);
        return layout;
      }
      layout.blocks.push_back({open, next});
      open = std::string_view::npos;
    }
    at = next;
  }
  if (open != std::string_view::npos) {
    layout.problem = fmt::format("unmatched begin marker at line {}", open_line);
  }
  return layout;
}

std::string strip_blocks(std::string_view text, const BlockLayout& layout) {
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;
  for (const BlockLayout::Span& block : layout.blocks) {
    out.append(text.substr(kept, block.begin - kept));
    // Enabling put one line feed between the user's text and the block; that one goes again, as
    // long as the user's last line keeps a line break (a line appended after the block must not
    // join it). A file an editor turned to CRLF has it as CRLF.
    const std::string_view begin_line = text.substr(block.begin, block.end - block.begin);
    const bool crlf_block = begin_line.substr(0, begin_line.find('\n')).ends_with('\r');
    std::size_t separator = 0;
    if (out.ends_with("\r\n") && (crlf_block || out.ends_with("\n\r\n"))) {
      separator = 2;
    } else if (out.ends_with('\n')) {
      separator = 1;
    }
    if (separator > 0 && (out.size() == separator || out[out.size() - separator - 1] == '\n')) {
      out.resize(out.size() - separator);
    }
    kept = block.end;
  }
  out.append(text.substr(kept));
  return out;
}

void write_atomic(const fs::path& path, std::string_view text) {
  write_atomic_if_unchanged(path, text, std::nullopt);
}

Replacement write_atomic_if_unchanged(const fs::path& path, std::string_view text,
                                      std::optional<std::string_view> expected,
                                      const WriteHooks& hooks) {
  using Outcome = Replacement::Outcome;
  const fs::path target = write_target(path);
  if (!target.has_parent_path()) throw Error("hosts path has no parent");
  const fs::path folder = target.parent_path();
  const std::string name = target.filename().string();
  remove_leftover_temps(folder, name);
  const fs::path temp = folder / fmt::format("{}{}{}{}", name, kTempInfix, now_ns(), kTempSuffix);

  std::optional<platform::ReplacementFile> file;
  try {
    file.emplace(platform::ReplacementFile::create(temp, target));
  } catch (const std::exception&) {
    throw Error(fmt::format("open temp {}", display(temp)));
  }
  file->write(text);
  try {
    file->sync();
  } catch (const std::exception&) {
    throw Error(fmt::format("flush {}", display(temp)));
  }
  if (hooks.before_check) hooks.before_check();
  // Other programs append to the file without the writers' lock: whatever they added since it
  // was read would be lost under the rename, so the text is looked at again last of all.
  if (expected) {
    bool same = false;
    try {
      same = file->replaces(target) && file->replaced_text() == *expected;
    } catch (const std::exception& e) {
      throw Error(fmt::format("read {}: {}", display(target), e.what()));
    }
    if (!same) return {Outcome::Unchanged, {}};  // the temporary file goes
  }
  if (hooks.before_commit) hooks.before_commit();
  bool renamed = false;
  try {
    renamed = file->commit(target);
  } catch (const std::exception& e) {
    // A container's /etc/hosts is bound over from outside; say so rather than leave a bare
    // rename error.
    if (platform::ReplacementFile::is_mount_point(target)) {
      throw Error(fmt::format("{} is a mount point: rename {} -> {} failed: {}", display(target),
                              display(temp), display(target), e.what()));
    }
    throw Error(fmt::format("rename {} -> {}", display(temp), display(target)));
  }
  if (renamed) {
    if (!expected) return {Outcome::Written, {}};
    // A program that opened the file before the rename wrote to the one renamed over: what it
    // added is still there to read, and goes back in.
    std::string last;
    try {
      last = file->replaced_text();
    } catch (const std::exception&) {
      return {Outcome::Written, {}};  // the rename is done; the old file could not be read again
    }
    if (last == *expected) return {Outcome::Written, {}};
    return {Outcome::Overtaken, std::move(last)};
  }
  // The rename is refused because the file is a mount point: it is rewritten in place, the new
  // text complete and flushed in the temporary file first and the old one kept beside it until
  // the new one is flushed.
  const auto stamp = now_ns();
  const fs::path keep = folder / fmt::format("{}{}{}{}", name, kTempInfix, stamp, kOldSuffix);
  // A temporary name of this module's own: the next writer sweeps it when a kill left it.
  const fs::path keep_temp = folder / fmt::format("{}{}{}{}", name, kTempInfix, stamp, kTempSuffix);
  try {
    if (!file->commit_in_place(target, text, keep, keep_temp, expected, hooks.after_keep)) {
      return {Outcome::Unchanged, {}};
    }
  } catch (const std::exception& e) {
    std::error_code exists_ec;
    const std::string kept = fs::exists(keep, exists_ec)
                                 ? fmt::format("; its old text is kept in {}", display(keep))
                                 : std::string();
    throw Error(fmt::format("{} is a mount point: rewriting it in place failed: {}{}",
                            display(target), e.what(), kept));
  }
  return {Outcome::Written, {}};
}

namespace {

// The text without its blocks, or nothing when its markers do not pair up.
std::optional<std::string> user_part(std::string_view text) {
  const BlockLayout layout = find_blocks(text);
  if (!layout.problem.empty()) return std::nullopt;
  return strip_blocks(text, layout);
}

// An in-place rewrite (of a hosts file that is a mount point) keeps the old text in
// "<name>.korvanel-<ns>.old" until the new one is flushed; a run killed in between leaves it. It
// goes once the file shows the rewrite finished (or never began): the user's part of the file is
// the old text's. Otherwise the file may have been cut short, and no change is made until the
// user has looked. Called by writers holding the lock, with the file's `current` text.
void settle_kept_old_texts(const fs::path& path, std::string_view current) {
  const fs::path target = write_target(path);
  const std::string name = target.filename().string();
  std::error_code ec;
  fs::directory_iterator it(target.parent_path(), ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (!is_our_name(it->path().filename().string(), name, kOldSuffix)) continue;
    const fs::path kept = it->path();
    std::string old;
    try {
      old = read_text(kept);
    } catch (const std::exception& e) {
      std::error_code gone;
      if (fs::symlink_status(kept, gone).type() == fs::file_type::not_found) continue;
      // Unread, it may be the only whole copy of a file cut short: nothing is changed.
      throw Error(fmt::format("an earlier change of {} kept its earlier text in {}, which could "
                              "not be read ({}); nothing was changed",
                              display(path), display(kept), e.what()));
    }
    const auto now = user_part(current);
    if (now && *now == user_part(old)) {
      fs::remove(kept, ec);
      continue;
    }
    throw Error(fmt::format("an earlier change of {} was cut short, and its earlier text is kept "
                            "in {}: compare the two, put back what is missing, remove {} and try "
                            "again",
                            display(path), display(kept), display(kept)));
  }
  if (ec) {
    // A folder that cannot be listed may hold a kept text all the same.
    throw Error(fmt::format("look at {}: {}", display(target.parent_path()),
                            os_error_text(ec.value())));
  }
}

}  // namespace

// How often a change is built again when other programs keep changing the file under it.
constexpr int kRewriteAttempts = 20;

HostsFile::HostsFile(fs::path path, WritersLock lock, std::function<bool()> is_admin)
    : path_(std::move(path)), is_admin_(std::move(is_admin)), lock_(std::move(lock)) {}

// Held by every writer from reading the file until its replacement is in place, so two programs
// changing the block (the window, the privileged helper, a second window) cannot undo each other's
// change or remove each other's temporary file. A lock on anything others can open (the hosts
// file, its folder) would let any user hold every writer back for good.
platform::FileLock HostsFile::lock_writers() const {
  const fs::path& lock_path = lock_.path;
  try {
    return platform::FileLock::private_file(lock_path, lock_.patience);
  } catch (const platform::LockTimeoutError& e) {
    throw Error(fmt::format("another change of {} is still under way ({}) — {} is unchanged; try "
                            "again",
                            display(path_), e.what(), display(path_)));
  } catch (const std::exception& e) {
    throw Error(fmt::format("lock {}: {}", display(lock_path), e.what()));
  }
}

bool HostsFile::is_admin() const { return is_admin_ ? is_admin_() : platform::is_administrator(); }

BlockLayout HostsFile::layout_or_refuse(std::string_view text) const {
  BlockLayout layout = find_blocks(text);
  // A marker without its partner leaves no way to tell our lines from the user's: cutting would
  // delete theirs, appending would leave a block that neither command can remove.
  if (!layout.problem.empty()) {
    throw Error(fmt::format("{} of {} — refusing to change it", layout.problem, display(path_)));
  }
  return layout;
}

void HostsFile::enable(std::span<const std::string_view> hosts) const {
  if (!is_admin()) throw Error(std::string(kEnableNeedsAdmin));
  if (!file_there(path_)) {
    throw Error(fmt::format("hosts file not found at {} — refusing to create it", display(path_)));
  }
  const platform::FileLock lock = lock_writers();
  rewrite([&](const std::string& current) -> std::optional<std::string> {
    std::string out = strip_blocks(current, layout_or_refuse(current));
    // One line feed ends the user's last line or leaves a blank line after it; disabling takes
    // exactly that one away again, so the user's text comes back byte for byte.
    if (!out.empty()) out.push_back('\n');
    out.append(kBeginMarker).push_back('\n');
    out.append(kCommentLine).push_back('\n');
    out.append(kHintLine).push_back('\n');
    for (const std::string_view host : hosts) {
      if (host.empty() || host.find_first_of(" \t\r\n\v\f#") != std::string_view::npos) continue;
      // The file maps names; an address is blocked by URL checks only.
      if (is_address(host)) continue;
      out.append("0.0.0.0 ").append(host).push_back('\n');
    }
    out.append(kEndMarker).push_back('\n');
    return out;
  });
}

void HostsFile::disable() const {
  if (!is_admin()) throw Error(std::string(kDisableNeedsAdmin));
  // Taken for "no file", a failed look would answer that the block is gone while it still blocks.
  if (!file_there(path_)) return;
  const platform::FileLock lock = lock_writers();
  rewrite([&](const std::string& current) -> std::optional<std::string> {
    const BlockLayout layout = layout_or_refuse(current);
    if (layout.blocks.empty()) return std::nullopt;
    return strip_blocks(current, layout);
  });
}

void HostsFile::rewrite(
    const std::function<std::optional<std::string>(const std::string& current)>& change) const {
  // Lines that reached the file renamed over only as it went: what that file held last, and the
  // text that replaced it. They are put back by building the change again from that file's text
  // followed by whatever was appended to the new one since.
  struct Overtaken {
    std::string replaced;
    std::string written;
  };
  std::optional<Overtaken> overtaken;
  for (int attempt = 0; attempt < kRewriteAttempts; ++attempt) {
    const std::string current = read_text(path_);
    settle_kept_old_texts(path_, current);
    std::string basis = current;
    if (overtaken && current.starts_with(overtaken->written)) {
      basis = overtaken->replaced + current.substr(overtaken->written.size());
    }
    std::optional<std::string> out = change(basis);
    if (!out) {
      if (basis == current) return;
      out = basis;  // nothing of ours to change, but the lines to put back
    }
    if (before_replace_) before_replace_();
    // Changed meanwhile by a program that does not take the lock: built again from what is there.
    Replacement done = write_atomic_if_unchanged(path_, *out, current, hooks_);
    if (done.outcome == Replacement::Outcome::Written) return;
    if (done.outcome == Replacement::Outcome::Overtaken) {
      overtaken = Overtaken{std::move(done.replaced_text), std::move(*out)};
    }
  }
  if (overtaken) {
    throw Error(fmt::format("{} kept changing while it was rewritten — lines another program "
                            "added meanwhile may be missing from it; look at it and try again",
                            display(path_)));
  }
  throw Error(fmt::format("{} kept changing while it was rewritten — it is unchanged; try again",
                          display(path_)));
}

bool HostsFile::is_enabled() const {
  // Only a missing file is "off": one that cannot be read may hold the block.
  if (!file_there(path_)) return false;
  const BlockLayout layout = find_blocks(read_text(path_));
  return layout.problem.empty() && !layout.blocks.empty();
}

UrlProtectionStatus HostsFile::status(bool enabled,
                                      const std::function<std::uint32_t()>& list_size) const {
  UrlProtectionStatus status;
  status.enabled = enabled;
  if (enabled) {
    const std::string text = read_text(path_);
    const BlockLayout layout = find_blocks(text);
    for (const BlockLayout::Span& span : layout.blocks) {
      std::string_view block = std::string_view(text).substr(span.begin, span.end - span.begin);
      while (!block.empty()) {
        const std::size_t eol = block.find('\n');
        const std::string_view line = block.substr(0, eol);
        if (text::trim(line).starts_with("0.0.0.0")) ++status.blocked_domains;
        if (eol == std::string_view::npos) break;
        block.remove_prefix(eol + 1);
      }
    }
  } else {
    status.blocked_domains = list_size ? list_size() : 0;
  }
  if (const auto meta = platform::file_metadata(path_); meta && meta->mtime_ns > 0) {
    status.last_updated = static_cast<std::uint64_t>(meta->mtime_ns) / 1000000000u;
  }
  status.requires_admin = !is_admin();
  return status;
}

}  // namespace korvanel::network::hosts
