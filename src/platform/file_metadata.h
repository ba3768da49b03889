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

// The metadata of the entry at `path` itself: a link is reported as a link (EntryKind::Symlink),
// not followed. Nothing when it cannot be read.
std::optional<FileMeta> entry_metadata(const std::filesystem::path& path) noexcept;

}  // namespace korvanel::platform
