#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_open.h"
#include "platform/linux/unique_fd.h"
#include "platform/private_files.h"
#include "util/os_error.h"
#include "util/text.h"

namespace korvanel::file_io {
namespace {

using platform::linux_fd::Fd;

}  // namespace

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw last_os_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

// Paths reach the OS as C strings, cut at the first NUL: a name like "a.conf\0.html" would pass a
// caller's check on the whole text and then write "a.conf".
void refuse_inner_nul(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) throw Error("path contains a NUL byte");
}

int open_for_write(const std::filesystem::path& path) {
  refuse_inner_nul(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw last_os_error();
  return fd;
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  refuse_inner_nul(path);
  return platform::read_whole_file(path);
}

std::optional<std::string> read_file_if_present(const std::filesystem::path& path) {
  refuse_inner_nul(path);
  try {
    return platform::read_whole_file(path);
  } catch (const platform::ReadEndedEarlyError&) {
    throw;
  } catch (const Error& e) {
    if (std::string_view(e.what()) == os_error_text(ENOENT)) return std::nullopt;
    throw;
  }
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(open_for_write(path));
  write_all(fd.get(), bytes);
  if (::close(fd.release()) != 0) throw last_os_error();
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  const std::string native = target.native();
  const auto ext = text::extension(native);
  std::filesystem::path temp = target;
  if (ext && text::is_valid_utf8(*ext)) {
    temp.replace_extension(std::string(*ext) + ".tmp");
  } else {
    temp.replace_extension("write.tmp");
  }
  return temp;
}

void write_file_synced(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  refuse_inner_nul(path);
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) throw last_os_error();
  // The umask must not change what the caller asked for (an installed program keeps its bits).
  if (::fchmod(fd.get(), mode) != 0) throw last_os_error();
  write_all(fd.get(), bytes);
  if (::fsync(fd.get()) != 0) throw last_os_error();
  if (::close(fd.release()) != 0) throw last_os_error();
}

void rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  refuse_inner_nul(from);
  refuse_inner_nul(to);
  if (::rename(from.c_str(), to.c_str()) != 0) throw last_os_error();
  // The rename is durable only once the folder entry is on disk. The new content is in place
  // either way, so a folder that cannot be synced is not an error for the caller.
  std::filesystem::path folder = to.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

void replace_file(const std::filesystem::path& target, std::string_view bytes,
                  const std::filesystem::path& temp, unsigned mode) {
  refuse_inner_nul(target);
  write_file_synced(temp, bytes, mode);
  try {
    rename_durably(temp, target);
  } catch (const Error&) {
    ::unlink(temp.c_str());
    throw;
  }
}

namespace {

// Whether `name` is one of replace_file's own temporary names for the file `stem` + ".tmp" names:
// the stem, "." and six characters of mkstemp's alphabet, then ".tmp".
bool is_own_temp(const std::string& name, const std::string& stem) {
  if (name.size() != stem.size() + 1 + 6 + 4 || !name.starts_with(stem) ||
      !name.ends_with(".tmp")) {
    return false;
  }
  if (name[stem.size()] != '.') return false;
  for (std::size_t i = stem.size() + 1; i < stem.size() + 7; ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

void replace_file(const std::filesystem::path& target, std::string_view bytes) {
  refuse_inner_nul(target);
  // A name of its own for every write ("settings.json.Ab12Cd.tmp"): two writers, in this process
  // or another, never write into each other's temporary file. It stays locked while it is written,
  // so the sweep below tells a killed writer's file from one still at work.
  const std::filesystem::path base = temp_path_for(target);
  std::string pattern = base.native();
  pattern.insert(pattern.size() - 4, ".XXXXXX");
  std::string chosen;
  int raw = -1;
  for (;;) {
    chosen = pattern;
    raw = ::mkostemps(chosen.data(), 4, O_CLOEXEC);
    if (raw < 0) throw last_os_error();
    ::flock(raw, LOCK_EX);
    struct stat st {};
    if (::fstat(raw, &st) == 0 && st.st_nlink > 0) break;
    ::close(raw);  // swept away between its create and its lock: take another name
  }
  Fd fd(raw);
  const std::filesystem::path temp(chosen);
  try {
    if (::fchmod(fd.get(), 0600) != 0) throw last_os_error();
    write_all(fd.get(), bytes);
    if (::fsync(fd.get()) != 0) throw last_os_error();
    rename_durably(temp, target);
  } catch (const Error&) {
    ::unlink(temp.c_str());
    throw;
  }
  fd.reset(-1);
  // What a writer killed before its rename left beside the target goes now.
  remove_abandoned_replacements(target);
}

std::size_t remove_abandoned_replacements(const std::filesystem::path& target) {
  const std::filesystem::path base = temp_path_for(target);
  const std::string stem = base.filename().native().substr(0, base.filename().native().size() - 4);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  return platform::remove_abandoned_files(
      folder, [&](const std::string& name) { return is_own_temp(name, stem); });
}

}  // namespace korvanel::file_io
