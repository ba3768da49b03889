// Whole-file reads and crash-safe replacement of small files.
//
// Every failure is an Error with the OS error text (no path or prefix added: callers decide what
// context a user needs). A path with a NUL byte inside is refused before anything is opened or
// renamed ("path contains a NUL byte"): the OS would act on the part before it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvanel::file_io {

// The whole file's bytes (platform::read_whole_file: a regular file only, and a read that ends
// before the size the open handle reported is tried again, then thrown as ReadEndedEarlyError).
std::string read_file(const std::filesystem::path& path);

// The whole file's bytes, or nothing when no file has that name (ENOENT). Any other failure (no
// permission, too many open files, an I/O error, a folder in its place, a read that ended early)
// throws: a file that is there but cannot be read is not the same as no file.
std::optional<std::string> read_file_if_present(const std::filesystem::path& path);

// Creates or truncates `path` and writes `bytes` in one plain write (no temporary file).
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Writes all of `bytes` to the open descriptor `fd`, retrying short and interrupted writes.
void write_all(int fd, std::string_view bytes);

// Creates or truncates `path` (never through a link) with exactly the permission bits `mode`,
// writes `bytes` and flushes them to the disk before closing, so the content survives a power loss
// once this returns.
void write_file_synced(const std::filesystem::path& path, std::string_view bytes,
                       unsigned mode = 0600);

// Renames `from` over `to` (so `to` names the old file until the new one takes its place), then
// flushes the folder entry. Throws the rename's OS error; `to` is then unchanged.
void rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// The temporary name used while replacing `target`: its extension followed by ".tmp"
// (settings.json -> settings.json.tmp), or "write.tmp" in its place when there is none.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Replaces `target` so that a reader sees either the old or the new content, also across a power
// loss: write `temp` (created or truncated), fsync it, rename it over `target`, fsync the folder.
// When the rename fails the temporary file is removed; when the create, write or fsync fails it is
// left for the next write to truncate.
void replace_file(const std::filesystem::path& target, std::string_view bytes,
                  const std::filesystem::path& temp, unsigned mode = 0600);

// replace_file through a temporary file of its own beside `target` (temp_path_for(target) with six
// random characters before ".tmp", created exclusively, mode 0600), removed again on any failure:
// concurrent writers never share a temporary file.
void replace_file(const std::filesystem::path& target, std::string_view bytes);

// Removes the temporary files of replace_file(target, bytes) that writers killed before their
// rename left beside `target` (none that a writer still holds). Each such write does this after
// its own rename; the program's start does it for the files it replaces this way. Returns how
// many went; a folder that cannot be read removes nothing.
std::size_t remove_abandoned_replacements(const std::filesystem::path& target);

}  // namespace korvanel::file_io
