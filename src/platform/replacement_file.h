// A new version of an existing file, written beside it and renamed over it, for files that other
// programs own and read (the hosts file).
//
// The temporary file is created with the mode and owner of the file it replaces, so the replaced
// file keeps them; it is flushed to the disk before the rename, and removed again whenever the
// replacement does not complete (any failure, or an object dropped before commit). Move-only; one
// thread at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvanel::platform {

class ReplacementFile {
 public:
  // Creates (or truncates) `temp` for writing with the permission bits and owner of `like`, which
  // must exist, and holds `like` open for reading, so that what it holds can still be read once
  // the rename has taken its name. A link at `temp` is never followed. Throws Error with the OS
  // text.
  static ReplacementFile create(const std::filesystem::path& temp,
                                const std::filesystem::path& like);

  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();

  // Writes all of `bytes`. Throws Error with the OS text.
  void write(std::string_view bytes);
  // Flushes the written bytes to the disk. Throws Error with the OS text.
  void sync();
  // Whether `target` is still the file `like` named at create().
  bool replaces(const std::filesystem::path& target) const;
  // All that the file `like` named at create() holds now, whatever its name is by now (none, once
  // commit renamed over it): other programs that opened it before the rename may still be
  // writing to it. Throws Error with the OS text.
  std::string replaced_text() const;

  // Closes the file and renames it over `target`, then flushes the folder entry. Throws Error with
  // the OS text; the temporary file is then removed and `target` is unchanged. Answers false,
  // keeping the temporary file, when the rename is refused because `target` is busy (a mount
  // point: a bind-mounted /etc/hosts in a container), for commit_in_place.
  bool commit(const std::filesystem::path& target);

  // For a target that cannot be renamed over: its old bytes are first copied to `keep` (written
  // and flushed under the name `keep_temp`, created and never a link, then renamed to `keep`
  // whole; `keep_temp` goes on any failure), then `bytes` (what was written to the temporary file,
  // which is flushed already) are written over the target in place, the rest cut off and flushed;
  // `keep` and the temporary file then go. With `expected`, the target's bytes are compared with it
  // last of all, right before they are overwritten: when they differ (another program appended a
  // line meanwhile) nothing is written, `keep` goes and false is returned (`after_keep` runs once
  // the old bytes are kept, before that comparison: tests append a line there). Throws Error with
  // the OS text: after a failure while writing the target its old bytes are written back, and
  // `keep` stays only when even that failed.
  bool commit_in_place(const std::filesystem::path& target, std::string_view bytes,
                       const std::filesystem::path& keep, const std::filesystem::path& keep_temp,
                       std::optional<std::string_view> expected = std::nullopt,
                       const std::function<void()>& after_keep = {});

  // Whether `path` is the root of a mount (a file bind-mounted over another). False when unknown.
  static bool is_mount_point(const std::filesystem::path& path) noexcept;

 private:
  ReplacementFile(int fd, int replaced, std::filesystem::path temp)
      : fd_(fd), replaced_(replaced), temp_(std::move(temp)) {}
  void discard() noexcept;

  int fd_ = -1;
  int replaced_ = -1;  // the file `like` named, read-only
  std::filesystem::path temp_;  // empty once committed or discarded
};

}  // namespace korvanel::platform
