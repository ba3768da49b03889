// The updater's rules: the update record, version order, and replacing the program file.
//
// Pure functions except install_program_file, which writes beside the program. The update record
// is what the update endpoint answers: either one release for this platform
// {version, notes, pub_date, url, signature} or a table {version, notes, pub_date, platforms:
// {"linux-x86_64": {url, signature}, ...}}; 204 means "no update". Thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvanel::shell::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;  // pre-release identifiers, "" for a release
};

// "1.2.3", "v1.2.3", "1.2.3-beta.1", "1.2.3+build" (build metadata ignored); none otherwise.
std::optional<Version> parse_version(std::string_view text);

// Semantic-version precedence: a pre-release sorts before its release; identifiers compare
// numerically when both are numbers, else as text, numbers first.
std::strong_ordering compare(const Version& a, const Version& b);

// Whether `offered` is strictly newer than `current`. Throws Error for an unreadable version.
bool is_newer(std::string_view offered, std::string_view current);

struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

// This platform's name in the update record: "linux-x86_64", "linux-aarch64", ...
std::string platform_name();

// The endpoint with {{target}}, {{arch}} and {{current_version}} filled in.
std::string endpoint_url(std::string_view pattern, std::string_view current_version);

// A package's signature covers its bytes and its trusted comment, never the update record, so the
// record's version proves nothing by itself: the trusted comment must name the very version
// offered, as one of its fields separated by tabs or spaces ("timestamp:1767225600\tfile:korvanel
// version:0.2.0"). An older signed package offered under a newer number is refused this way.
// Throws Error("the update's signature names no version") when the comment has no such field,
// Error("the update's signature names more than one version"), or Error("the update's signature is
// for version X, not Y") when it names another.
void check_signed_version(std::string_view trusted_comment, std::string_view offered_version);

// Reads the update record for `platform`. Throws Error("invalid update record: ...") when it is
// malformed or offers nothing for the platform.
Release parse_release(std::string_view body, std::string_view platform);

// Replaces `target` with `bytes` atomically (a temporary file beside it, fsync, rename, fsync of
// the folder), keeping its permission bits. Throws Error when the file or its folder is not
// writable, or with the OS error text.
void install_program_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace korvanel::shell::update
