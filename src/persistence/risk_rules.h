// The shared rules that rate autostart entries and running processes: named signals with points,
// added up into a score, and the severity word for a score.
//
// Every function is a plain function without state and may run on any thread. Only
// check_target_hash touches the file system (one non-blocking open of a regular file) and the
// signature database. Scorers append one text per signal that fired to the caller's list, in the
// order the rules are tested, and return their points. Lower-casing is ASCII only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel::signatures {
class SignatureDb;
}

namespace korvanel::persistence {

using Signals = std::vector<std::string>;

// A folder name that looks machine-made (a1b2c3d4, deadbeefdeadbeef), unless it holds a known
// vendor's word.
bool looks_random_name(std::string_view name);

// "Low" below 50, "Medium" to 69, "High" to 99, "Critical" from 100.
std::string severity_for_score(std::uint32_t score);

// The program a command line starts: the quoted first part, or the first run without white space.
std::optional<std::string> target_from_command_line(std::string_view command_line);

// Folders malware likes to run from (temporary folders, random-looking AppData and ProgramData
// folders, GUID-named folders, the public profile).
std::uint32_t score_target_path(const std::optional<std::string>& target, Signals& signals);

// Command lines that download, decode or run remote code through the system's own tools.
std::uint32_t score_command_line(std::string_view command_line, Signals& signals);

// 100 points when the target file's SHA-256 is in `db`; 0 for anything that cannot be hashed (not
// there, not a regular file, above 100 MiB, unreadable). The digest hashed (lower-case hex) goes
// to `digest` when given, which is left as it is when nothing was hashed.
std::uint32_t check_target_hash(const std::optional<std::string>& target,
                                const signatures::SignatureDb& db, Signals& signals,
                                std::optional<std::string>* digest = nullptr);

// The same against the current signature database.
std::uint32_t check_target_hash(const std::optional<std::string>& target, Signals& signals);

// `text` cut to `limit` characters (Unicode scalar values) followed by "…" when longer.
std::string truncate_chars(std::string_view text, std::size_t limit = 200);

// Substring tests, as every rule here is written.
bool contains(std::string_view text, std::string_view piece);
bool contains_any(std::string_view text, std::initializer_list<std::string_view> pieces);

// The text after the first `marker` up to the next backslash; none when no backslash follows.
std::optional<std::string_view> folder_after(std::string_view lowered_path,
                                             std::string_view marker);

}  // namespace korvanel::persistence
