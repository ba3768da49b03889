// The metadata of a path with links followed, as a scan reads it before deciding to open a file,
// or of the entry itself, as a walk reports it.
//
// One system call, no allocation; thread-safe.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/dir_walker.h"

namespace korvanel::platform {

// Kind, size, last-write time and identity of what `path` leads to; nothing when it cannot be
// read (missing, dangling link, no permission).
std::optional<FileMeta> file_metadata(const std::filesystem::path& path) noexcept;

// The same, for callers that report why it failed: throws Error with the OS text.
FileMeta read_file_metadata(const std::filesystem::path& path);

// Whether nothing is at `path` (links followed): its look failed with "no such file". Any other
// failure (no permission, an I/O error, a descriptor limit) is no answer that it is absent, and a
// caller goes on to meet that failure where it can count and show it.
bool is_absent(const std::filesystem::path& path) noexcept;

// The metadata of the entry at `path` itself: a link is reported as a link (EntryKind::Symlink),
// not followed. Nothing when it cannot be read.
std::optional<FileMeta> entry_metadata(const std::filesystem::path& path) noexcept;

}  // namespace korvanel::platform
