/*
 * Decides whether a program or file can be changed by root alone, and finds system programs that
 * pass that test. A path passes only when the entry itself and each folder above it pass, since
 * whoever can write to a folder can swap what lies below. Refusals travel as text, with an empty
 * result meaning no problem, until system_program turns the last one into an exception. The checks
 * describe the moment they run and hold nothing open.
 */
#include "platform/system_admin.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "util/error.h"

namespace korvanel::platform {

std::filesystem::path hosts_file_path() { return "/etc/hosts"; }

std::filesystem::path hosts_lock_path() { return "/run/korvanel-hosts.lock"; }

// 022 is the write bits of group and others. With `sticky_counts`, a root-owned 01777 folder
// passes, because the sticky bit stops users from renaming or deleting entries they don't own;
// 0775 fails either way.
bool roots_alone(std::uint32_t owner, std::uint32_t mode, bool sticky_counts) {
  if (owner != 0) return false;
  return (mode & 022) == 0 || (sticky_counts && (mode & S_ISVTX) != 0);
}

namespace {

// Why the entry `path` (status `st`, not following a link) is not root's alone; empty when it is.
std::string entry_problem(const std::filesystem::path& path, const struct stat& st) {
  if (st.st_uid != 0) {
    return fmt::format("{} belongs to uid {}, not to root", path.string(), st.st_uid);
  }
  // A link's own mode reads 0777 on Linux and controls nothing, so only its owner counts.
  if (S_ISLNK(st.st_mode)) return {};
  if (!roots_alone(st.st_uid, st.st_mode, S_ISDIR(st.st_mode))) {
    return fmt::format("others can write to {} (mode {:04o})", path.string(), st.st_mode & 07777);
  }
  return {};
}

// Checks `path` and every folder above it, each as it is named (links not followed).
std::optional<std::string> chain_problem(const std::filesystem::path& path) {
  // For /usr/bin/x this checks /usr/bin/x, /usr/bin, /usr and /, then stops, as the root has no
  // relative part.
  for (std::filesystem::path at = path;; at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      return fmt::format("{}: {}", at.string(), std::generic_category().message(errno));
    }
    if (std::string problem = entry_problem(at, st); !problem.empty()) return problem;
    if (at == at.parent_path() || !at.has_relative_path()) return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> root_only_problem(const std::filesystem::path& path) {
  if (!path.is_absolute()) return fmt::format("{} is not an absolute path", path.string());
  const std::filesystem::path named = path.lexically_normal();
  if (auto problem = chain_problem(named)) return problem;
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(named, ec);
  if (ec) return fmt::format("{}: {}", named.string(), ec.message());
  // The first pass covered the links as named; where they lead may lie under quite different
  // folders, which need the same check.
  if (real != named) {
    if (auto problem = chain_problem(real)) return problem;
  }
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fmt::format("{} is not a regular file", real.string());
  }
  return std::nullopt;
}

std::filesystem::path system_program(std::string_view name) {
  std::vector<std::filesystem::path> candidates;
  if (name.starts_with('/')) {
    candidates.emplace_back(name);
  } else if (!name.empty() && name.find('/') == std::string_view::npos) {
    for (const char* folder : kSystemProgramFolders) {
      candidates.push_back(std::filesystem::path(folder) / name);
    }
  }
  std::string problem = fmt::format("{} is not in the system's program folders", name);
  for (const auto& candidate : candidates) {
    struct stat st {};
    // Only a missing candidate is passed over silently. One that exists but is refused leaves its
    // reason in `problem`, and the search goes on to the next folder.
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) continue;
    const auto refusal = root_only_problem(candidate);
    if (!refusal) return candidate;
    problem = *refusal;
  }
  throw Error(fmt::format("will not run {}: {}", name, problem));
}

bool is_administrator() noexcept { return ::geteuid() == 0; }

}  // namespace korvanel::platform
