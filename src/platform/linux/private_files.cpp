#include "platform/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "platform/file_io.h"
#include "platform/linux/unique_fd.h"
#include "platform/user_dirs.h"
#include "util/os_error.h"
#include "util/text.h"

namespace korvanel::platform {
namespace {

FileIdentity identity_from(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.links = static_cast<std::uint64_t>(st.st_nlink);
  id.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  id.owner = static_cast<std::uint32_t>(st.st_uid);
  id.group = static_cast<std::uint32_t>(st.st_gid);
  id.mode = static_cast<unsigned>(st.st_mode & 07777);
  id.regular = S_ISREG(st.st_mode);
  id.symlink = S_ISLNK(st.st_mode);
  return id;
}

// A name no other writer picks: ".<name>.<16 random hex digits>.tmp".
std::string temp_name_for(const std::string& name) {
  unsigned char random[8];
  std::size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw last_os_error();
    }
    got += static_cast<std::size_t>(n);
  }
  std::string text = "." + name + ".";
  char hex[3];
  for (unsigned char byte : random) {
    std::snprintf(hex, sizeof hex, "%02x", byte);
    text += hex;
  }
  return text + ".tmp";
}

void sync_fd(int fd) {
  if (::fsync(fd) != 0) throw last_os_error();
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

namespace {

// The user id of the account `name`, through the system's account databases.
std::optional<uid_t> uid_of(const char* name) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
}

// Whether an account other than the effective user belongs to `group`, asked of the account
// databases; true when they cannot be read, since nobody can then say the group is the user's.
bool system_group_shared(std::uint32_t group) {
  const uid_t self = ::geteuid();
  {
    struct group entry {};
    struct group* found = nullptr;
    std::vector<char> buffer(65536);
    const int error = ::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found);
    if (error != 0) return true;
    if (found != nullptr && found->gr_mem != nullptr) {
      for (char** member = found->gr_mem; *member != nullptr; ++member) {
        const auto uid = uid_of(*member);
        if (!uid || *uid != self) return true;
      }
    }
  }
  // getpwent walks one shared cursor: one walk at a time.
  static std::mutex walk;
  std::lock_guard lock(walk);
  ::setpwent();
  bool shared = false;
  std::vector<char> buffer(16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
    if (error == ENOENT || (error == 0 && found == nullptr)) break;
    if (error != 0) {
      shared = true;
      break;
    }
    if (found->pw_gid == group && found->pw_uid != self) {
      shared = true;
      break;
    }
  }
  ::endpwent();
  return shared;
}

// How long an answer of the account databases is kept: long enough that checking a tree of files
// walks the databases once, short enough that a member added meanwhile counts soon.
constexpr auto kGroupAnswerLife = std::chrono::seconds(5);

struct GroupAnswers {
  std::mutex mutex;
  GroupSharedLookup lookup;  // guarded by mutex; empty: the system's databases
  std::map<std::uint32_t, std::pair<bool, std::chrono::steady_clock::time_point>>
      cached;  // guarded by mutex
};

GroupAnswers& group_answers() {
  static GroupAnswers answers;
  return answers;
}

}  // namespace

GroupSharedLookup set_group_shared_lookup(GroupSharedLookup lookup) {
  GroupAnswers& answers = group_answers();
  std::lock_guard lock(answers.mutex);
  answers.cached.clear();
  return std::exchange(answers.lookup, std::move(lookup));
}

bool group_shared(std::uint32_t group) {
  if (group != static_cast<std::uint32_t>(::getegid())) return true;
  GroupAnswers& answers = group_answers();
  GroupSharedLookup lookup;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(answers.mutex);
    lookup = answers.lookup;
    if (!lookup) {
      const auto it = answers.cached.find(group);
      if (it != answers.cached.end() && now - it->second.second < kGroupAnswerLife) {
        return it->second.first;
      }
    }
  }
  // Asked without the lock: the databases may be slow (a directory service).
  if (lookup) return lookup(group);
  const bool shared = system_group_shared(group);
  std::lock_guard lock(answers.mutex);
  if (!answers.lookup) answers.cached[group] = {shared, now};
  return shared;
}

bool others_can_write(const FileIdentity& identity) {
  if ((identity.mode & 002) != 0) return true;
  return (identity.mode & 020) != 0 && group_shared(identity.group);
}

FileIdentity identity_of_handle(int handle) {
  struct stat st {};
  if (::fstat(handle, &st) != 0) throw last_os_error();
  return identity_from(st);
}

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw last_os_error();
  }
  return identity_from(st);
}

void make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw last_os_error();
  if (!S_ISDIR(st.st_mode)) throw os_error(ENOTDIR);
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) throw last_os_error();
}

void touch_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw last_os_error();
  ::close(fd);
}

bool on_read_only_file_system(const std::filesystem::path& path) noexcept {
  struct statvfs info {};
  return ::statvfs(path.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

bool out_of_files(const std::filesystem::path& path) noexcept {
  struct statvfs info {};
  return ::statvfs(path.c_str(), &info) == 0 && info.f_files > 0 && info.f_favail == 0;
}

bool reserve_space(const std::filesystem::path& path, std::uint64_t bytes) noexcept {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST;
  int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
  if (rc == EOPNOTSUPP || rc == EINVAL) {
    // A file system that cannot allocate ahead: zeros written take their room just the same.
    static constexpr char kZeros[4096] = {};
    rc = 0;
    for (std::uint64_t left = bytes; left > 0 && rc == 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof kZeros));
      const ssize_t wrote = ::write(fd, kZeros, n);
      if (wrote <= 0) {
        rc = wrote < 0 ? errno : ENOSPC;
      } else {
        left -= static_cast<std::uint64_t>(wrote);
      }
    }
  }
  ::close(fd);
  if (rc == 0) return true;
  ::unlink(path.c_str());
  return false;
}

bool publish_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // The bytes have no name until the no-replace publish: of two writers racing for the name
  // exactly one succeeds, and a crash before it leaves nothing behind.
  auto file = PendingFile::create(path);
  file.write(bytes);
  try {
    file.publish(false);
  } catch (const Error&) {
    if (identity_of(path).has_value()) return false;
    throw;
  }
  return true;
}

bool remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw last_os_error();
}

void FolderHandle::remove_if_same(const std::string& name, const FileIdentity& expected) const {
  const auto now = entry(name);
  if (!now) throw os_error(ENOENT);
  if (now->device != expected.device || now->inode != expected.inode) throw os_error(EBUSY);
  if (::unlinkat(fd_, name.c_str(), 0) != 0) throw last_os_error();
}

void remove_if_same(const std::filesystem::path& path, const FileIdentity& expected) {
  const auto now = identity_of(path);
  if (!now) throw os_error(ENOENT);
  if (now->device != expected.device || now->inode != expected.inode) throw os_error(EBUSY);
  if (::unlink(path.c_str()) != 0) throw last_os_error();
}

void sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw last_os_error();
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) throw os_error(error);
}

namespace {

// What open() and open_at() found behind an entry: the open file, or what kind of thing it is.
// `fd` is the result of an open with O_NOFOLLOW; `look` tells a link's own identity.
template <typename Look>
SourceFile::Kind classify_source(int fd, FileIdentity& identity, const Look& look) {
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) {
      const auto link = look();
      if (link && link->symlink) {
        identity = *link;
        return SourceFile::Kind::Symlink;
      }
    }
    throw os_error(error);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    throw os_error(error);
  }
  identity = identity_from(st);
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return SourceFile::Kind::Other;
  }
  // Reads of a regular file never block; the flag only mattered for opening a FIFO.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return SourceFile::Kind::Regular;
}

constexpr int kSourceFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

}  // namespace

SourceFile SourceFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), kSourceFlags);
  FileIdentity identity;
  const Kind kind = classify_source(fd, identity, [&] { return identity_of(path); });
  return SourceFile(kind == Kind::Regular ? fd : -1, kind, identity);
}

SourceFile SourceFile::open_at(const FolderHandle& folder, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) throw os_error(EINVAL);
  int fd;
  do {
    fd = ::openat(folder.native_handle(), name.c_str(), kSourceFlags);
  } while (fd < 0 && errno == EINTR);
  FileIdentity identity;
  const Kind kind = classify_source(fd, identity, [&] { return folder.entry(name); });
  return SourceFile(kind == Kind::Regular ? fd : -1, kind, identity);
}

void SourceFile::remove_from(const FolderHandle& folder, const std::string& name,
                             const std::function<void(std::string_view)>& step) const {
  if (fd_ < 0) throw os_error(EBADF);
  struct stat held {};
  if (::fstat(fd_, &held) != 0) throw last_os_error();
  const auto same = [&](const std::optional<FileIdentity>& entry) {
    return entry && entry->device == static_cast<std::uint64_t>(held.st_dev) &&
           entry->inode == static_cast<std::uint64_t>(held.st_ino);
  };
  if (!same(folder.entry(name))) {
    if (!folder.entry(name)) throw os_error(ENOENT);
    throw os_error(EBUSY);
  }
  // Whoever else may write to the folder can swap another file in under the name at any moment; a
  // name checked and then removed could be hers. Moved aside in one step, whatever had the name is
  // looked at under a name of our own, and another's file gets its name back.
  const int dir = folder.native_handle();
  const auto removed_held = [&] {
    struct stat after {};
    if (::fstat(fd_, &after) != 0) throw last_os_error();
    if (after.st_nlink != 0) {
      throw StillLinkedError(fmt::format(
          "it still has {} name{}: another file was swapped with it while it was removed",
          after.st_nlink, after.st_nlink == 1 ? "" : "s"));
    }
  };
  const std::string aside = temp_name_for(name);
  if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL) throw last_os_error();
    // A file system without that rename: removed by name, and the link count is the proof.
    if (::unlinkat(dir, name.c_str(), 0) != 0) throw last_os_error();
    removed_held();
    return;
  }
  if (step) step("original moved aside");
  if (!same(folder.entry(aside))) {
    if (::renameat2(dir, aside.c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0) {
      throw Error(fmt::format("another file was put under the name {} and is left at {}",
                              text::path_text(name), text::path_text(aside)));
    }
    throw os_error(EBUSY);
  }
  if (step) step("original found aside");
  if (::unlinkat(dir, aside.c_str(), 0) != 0) {
    const int error = errno;
    const int back = ::renameat2(dir, aside.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
    static_cast<void>(back);  // at worst the file stays under the name it was moved to
    throw os_error(error);
  }
  removed_held();
}

SourceFile::SourceFile(SourceFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), kind_(other.kind_), identity_(other.identity_) {}

SourceFile& SourceFile::operator=(SourceFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    kind_ = other.kind_;
    identity_ = other.identity_;
  }
  return *this;
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t SourceFile::read(void* buffer, std::size_t size) {
  if (fd_ < 0) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw last_os_error();
  }
}

void SourceFile::rewind() {
  if (fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) < 0) throw last_os_error();
}

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit on links in one resolution

int open_path_dir(int at, const char* name) {
  int fd;
  do {
    fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The components of a path, in order, without empty and "." ones.
void push_components(std::vector<std::string>& pending, const std::string& path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t next = path.find('/', i);
    const std::size_t end = next == std::string::npos ? path.size() : next;
    if (end > i) {
      std::string part = path.substr(i, end - i);
      if (part != ".") parts.push_back(std::move(part));
    }
    i = end + 1;
  }
  // `pending` is used as a stack: the next component is at the back.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
}

std::string read_link_at(int at, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(at, name.c_str(), target.data(), target.size());
    if (n < 0) throw last_os_error();
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= 65536) throw os_error(ENAMETOOLONG);
    target.resize(target.size() * 2);
  }
}

}  // namespace

FolderHandle FolderHandle::open(const std::filesystem::path& dir, bool create) {
  const std::string& text = dir.native();
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) {
    throw os_error(EINVAL);
  }
  linux_fd::Fd current(open_path_dir(AT_FDCWD, "/"));
  if (current.get() < 0) throw last_os_error();
  std::string shown = "/";  // the path walked so far, for messages
  std::vector<std::string> pending;
  push_components(pending, text);
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == "..") {
      // A link's target may climb; the folder's real parent is taken, as the kernel does.
      const int up = open_path_dir(current.get(), "..");
      if (up < 0) throw last_os_error();
      current.reset(up);
      continue;
    }
    struct stat st {};
    if (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !create) throw last_os_error();
      if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
        throw last_os_error();
      }
      if (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        throw last_os_error();
      }
    }
    const std::string here = shown.ends_with('/') ? shown + part : shown + "/" + part;
    if (S_ISLNK(st.st_mode)) {
      // The link is held open and judged and read by that handle, so a link swapped in under the
      // name after the look is never the one followed.
      linux_fd::Fd link(::openat(current.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (link.get() < 0 || ::fstat(link.get(), &st) != 0) throw last_os_error();
      if (!S_ISLNK(st.st_mode)) throw os_error(EAGAIN);
      // Whoever owns the folder it sits in, a link of another user's says where that user wants
      // the program to go: only root's and the user's own are followed.
      if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        throw UntrustedLinkError(fmt::format(
            "refusing to follow the symbolic link {}, which belongs to another user (uid {})", here,
            st.st_uid));
      }
      if (++links > kMaxLinks) throw os_error(ELOOP);
      const std::string target = read_link_at(link.get(), "");
      if (target.empty()) throw os_error(ENOENT);
      if (target.front() == '/') {
        const int root = open_path_dir(AT_FDCWD, "/");
        if (root < 0) throw last_os_error();
        current.reset(root);
      }
      push_components(pending, target);
      shown = here;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) throw os_error(ENOTDIR);
    // O_NOFOLLOW: a name swapped for a link since the look above fails here instead.
    const int next = open_path_dir(current.get(), part.c_str());
    if (next < 0) throw last_os_error();
    current.reset(next);
    shown = here;
  }
  return FolderHandle(current.release());
}

namespace {

// openat2's one-step resolution with no link anywhere on the way: the folder, -1 with errno set
// when it failed, or -2 when this kernel (or a filter in front of it) does not offer the call.
int open_no_links_by_kernel(const std::string& dir) {
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ENOSYS || errno == EPERM) return -2;
    return -1;
  }
}

// The open of `part` in `dir` has just failed: a link there is named with the path `walked` so far,
// any other failure is the open's own.
[[noreturn]] void throw_failed_step(int dir, const std::string& part, const std::string& walked) {
  const int error = errno;
  struct stat st {};
  if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    throw LinkOnPathError(walked);
  }
  throw os_error(error);
}

// The same by hand: one O_NOFOLLOW open per component, so a link fails the open of its own name.
int open_no_links_by_walk(const std::string& dir) {
  const bool absolute = !dir.empty() && dir.front() == '/';
  linux_fd::Fd current(open_path_dir(AT_FDCWD, absolute ? "/" : "."));
  if (current.get() < 0) throw last_os_error();
  std::vector<std::string> pending;
  push_components(pending, dir);
  std::string walked = absolute ? "" : ".";
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    walked += "/" + part;
    const int next = open_path_dir(current.get(), part.c_str());
    if (next < 0) throw_failed_step(current.get(), part, walked);
    current.reset(next);
  }
  return current.release();
}

}  // namespace

FolderHandle FolderHandle::open_without_links(const std::filesystem::path& dir,
                                              bool kernel_resolution) {
  const std::string& text = dir.native();
  if (text.empty() || text.find('\0') != std::string::npos) throw os_error(EINVAL);
  if (kernel_resolution) {
    const int fd = open_no_links_by_kernel(text);
    if (fd >= 0) return FolderHandle(fd);
    // A link on the way: the walk names it (or finds the way clear now, and opens that). A path
    // longer than the kernel resolves at once is walked too.
    if (fd == -1 && errno != ELOOP && errno != ENAMETOOLONG) throw last_os_error();
  }
  return FolderHandle(open_no_links_by_walk(text));
}

FolderHandle FolderHandle::walk_without_links(const std::filesystem::path& dir, bool create,
                                              const FolderCheck& check) {
  const std::string& text = dir.native();
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) {
    throw os_error(EINVAL);
  }
  linux_fd::Fd current(open_path_dir(AT_FDCWD, "/"));
  if (current.get() < 0) throw last_os_error();
  // Each folder is judged on the handle that is then used to look up, or make, the next one.
  const auto judge = [&](const std::string& walked) {
    struct stat st {};
    if (::fstat(current.get(), &st) != 0) throw last_os_error();
    if (check) check(std::filesystem::path(walked.empty() ? "/" : walked), identity_from(st));
  };
  std::vector<std::string> pending;
  push_components(pending, text);
  std::string walked;
  judge(walked);
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    // Without links a ".." could only climb back over what was just checked; it has no use here.
    if (part == "..") throw os_error(EINVAL);
    walked += "/" + part;
    int next = open_path_dir(current.get(), part.c_str());
    if (next < 0 && errno == ENOENT && create) {
      // Made closed to others' writes whatever the umask allows: the folder is checked like any
      // other on the way, and one that others could change would be refused at once.
      if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
        throw last_os_error();
      }
      next = open_path_dir(current.get(), part.c_str());
    }
    if (next < 0) throw_failed_step(current.get(), part, walked);
    current.reset(next);
    judge(walked);
  }
  return FolderHandle(current.release());
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<FileIdentity> FolderHandle::ancestry() const {
  std::vector<FileIdentity> chain;
  linux_fd::Fd current(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) throw last_os_error();
  for (int depth = 0; depth < 4096; ++depth) {
    struct stat st {};
    if (::fstat(current.get(), &st) != 0) throw last_os_error();
    const FileIdentity id = identity_from(st);
    if (!chain.empty() && chain.back().device == id.device && chain.back().inode == id.inode) {
      return chain;  // ".." of "/" is "/" itself
    }
    chain.push_back(id);
    const int up = open_path_dir(current.get(), "..");
    if (up < 0) throw last_os_error();
    current.reset(up);
  }
  throw os_error(ELOOP);
}

std::optional<FileIdentity> FolderHandle::entry(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw last_os_error();
  }
  return identity_from(st);
}

namespace {

// Gives the unnamed file `fd` the name `name` in `dir_fd`; never replaces.
int link_unnamed(int fd, int dir_fd, const char* name) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc, dir_fd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return -1;
  // Without /proc, the empty-path form (it needs CAP_DAC_READ_SEARCH).
  const int proc_error = errno;
  if (::linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno != EEXIST) errno = proc_error;
  return -1;
}

}  // namespace

PendingFile PendingFile::create(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") throw os_error(EINVAL);
  const int dir_fd = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) throw last_os_error();
  return create_at(dir_fd, name, {});
}

PendingFile PendingFile::create_in(
    const FolderHandle& folder, const std::string& name,
    const std::function<void(const std::string& temp_name)>& before_named) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    throw os_error(EINVAL);
  }
  // Reopened through the handle itself (not its path) so the folder can also be flushed.
  const int dir_fd = ::openat(folder.native_handle(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) throw last_os_error();
  return create_at(dir_fd, name, before_named);
}

PendingFile PendingFile::create_at(int dir_fd, const std::string& name,
                                   const std::function<void(const std::string&)>& before_named) {
  int fd = ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::flock(fd, LOCK_EX);
    PendingFile file(dir_fd, fd, std::string(), name);
    file.spare_name_ = temp_name_for(name);
    return file;
  }
  // File systems without unnamed files answer one of these; anything else is a real failure.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    const int error = errno;
    ::close(dir_fd);
    throw os_error(error);
  }
  for (;;) {
    const std::string temp = temp_name_for(name);
    if (before_named) {
      try {
        before_named(temp);
      } catch (...) {
        ::close(dir_fd);
        throw;
      }
    }
    fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int error = errno;
      ::close(dir_fd);
      throw os_error(error);
    }
    // Between the create and the lock, a sweep may have taken the file for abandoned and removed
    // it: then start over under a new name.
    ::flock(fd, LOCK_EX);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink > 0) return PendingFile(dir_fd, fd, temp, name);
    ::close(fd);
  }
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      temp_name_(std::move(other.temp_name_)),
      spare_name_(std::move(other.spare_name_)),
      target_name_(std::move(other.target_name_)),
      published_(std::exchange(other.published_, true)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    discard();
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    fd_ = std::exchange(other.fd_, -1);
    temp_name_ = std::move(other.temp_name_);
    spare_name_ = std::move(other.spare_name_);
    target_name_ = std::move(other.target_name_);
    published_ = std::exchange(other.published_, true);
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::write(std::string_view bytes) { file_io::write_all(fd_, bytes); }

void PendingFile::set_mode(unsigned mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode & 07777)) != 0) throw last_os_error();
}

FileIdentity PendingFile::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw last_os_error();
  return identity_from(st);
}

void PendingFile::publish(bool replace) {
  if (published_ || fd_ < 0) throw os_error(EBADF);
  sync_fd(fd_);
  if (temp_name_.empty()) {
    if (link_unnamed(fd_, dir_fd_, target_name_.c_str()) != 0) {
      if (errno != EEXIST || !replace) throw last_os_error();
      // Replacing needs a rename, and a rename needs a name: the file has one only for that step.
      const std::string& temp = spare_name_;
      if (link_unnamed(fd_, dir_fd_, temp.c_str()) != 0) throw last_os_error();
      if (::renameat(dir_fd_, temp.c_str(), dir_fd_, target_name_.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(dir_fd_, temp.c_str(), 0);
        throw os_error(error);
      }
    }
  } else {
    const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
    if (::renameat2(dir_fd_, temp_name_.c_str(), dir_fd_, target_name_.c_str(), flags) != 0) {
      // Some file systems (older NFS, FUSE) lack the no-replace rename; a hard link never
      // replaces either, and the temporary name is then dropped.
      if (errno != EINVAL || replace) throw last_os_error();
      if (::linkat(dir_fd_, temp_name_.c_str(), dir_fd_, target_name_.c_str(), 0) != 0) {
        throw last_os_error();
      }
      ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
    }
  }
  published_ = true;
  sync_fd(dir_fd_);
}

void PendingFile::discard() noexcept {
  if (!published_ && dir_fd_ >= 0 && !temp_name_.empty()) {
    ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  }
  published_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
}

bool is_pending_temp_name(std::string_view name) {
  // ".<name>.<16 hex digits>.tmp", with a name of at least one character.
  constexpr std::size_t kTail = 1 + 16 + 4;
  if (name.size() < 1 + 1 + kTail || name.front() != '.' || !name.ends_with(".tmp")) return false;
  const std::string_view tail = name.substr(name.size() - kTail);
  if (tail.front() != '.') return false;
  for (const char c : tail.substr(1, 16)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

constexpr std::string_view kNotePrefix = ".pending.";
constexpr std::string_view kNoteSuffix = ".note";

bool is_note_name(std::string_view name) {
  return name.size() > kNotePrefix.size() + kNoteSuffix.size() && name.starts_with(kNotePrefix) &&
         name.ends_with(kNoteSuffix);
}

// The mark of a note written before its file was made, in place of the device and inode.
constexpr std::string_view kNotYetMade = "new";

// What the sweep did with the file a note names.
enum class NotedFile {
  Removed,
  Done,     // gone, or not the file the note was written for: the note has nothing left to do
  Unknown,  // could not be looked at: the note stays for a later sweep
};

// Removes the file a note names; the note's text is "<device> <inode>\n<path>", or "new\n<path>"
// while the file had not been made or not been recorded yet.
NotedFile remove_noted_file(std::string_view note) {
  const std::size_t line = note.find('\n');
  if (line == std::string_view::npos) return NotedFile::Done;
  const std::filesystem::path file(std::string(note.substr(line + 1)));
  if (!file.is_absolute() || !is_pending_temp_name(file.filename().native())) {
    return NotedFile::Done;
  }
  const std::string head(note.substr(0, line));
  unsigned long long device = 0;
  unsigned long long inode = 0;
  const bool recorded = std::sscanf(head.c_str(), "%llu %llu", &device, &inode) == 2;
  if (!recorded && head != kNotYetMade) return NotedFile::Done;
  try {
    // Reached as the restore reached it, with no link on the way: a folder swapped for a link
    // since then leads the removal nowhere.
    const FolderHandle folder = FolderHandle::open_without_links(file.parent_path());
    const std::string name = file.filename().native();
    if (!folder.entry(name)) return NotedFile::Done;
    // Judged and removed on a handle: in a folder others may have come to write to since, a file
    // swapped in under the name is neither taken for the noted one nor removed in its place.
    const SourceFile held = SourceFile::open_at(folder, name);
    if (!held.is_open()) return NotedFile::Done;
    const FileIdentity& now = held.identity();
    if (recorded ? now.device != device || now.inode != inode
                 : now.size != 0 || now.owner != ::geteuid()) {
      return NotedFile::Done;
    }
    try {
      held.remove_from(folder, name);
    } catch (const Error&) {
      return NotedFile::Unknown;
    }
    return NotedFile::Removed;
  } catch (const LinkOnPathError&) {
    return NotedFile::Done;
  } catch (const Error&) {
    // A folder that is gone took the file with it; one that could not be opened may still hold it.
    struct stat st {};
    return ::lstat(file.parent_path().c_str(), &st) != 0 && errno == ENOENT ? NotedFile::Done
                                                                             : NotedFile::Unknown;
  }
}

// Writes `text` as the whole note and flushes it: over the old text first, then cut to its
// length, so a writer killed in between leaves a whole note rather than an empty one.
void rewrite_note(int fd, std::string_view text) {
  if (::lseek(fd, 0, SEEK_SET) != 0) throw last_os_error();
  file_io::write_all(fd, text);
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) throw last_os_error();
  sync_fd(fd);
}

}  // namespace

PendingFileNote PendingFileNote::reserve(const std::filesystem::path& dir,
                                         const std::filesystem::path& file) {
  for (;;) {
    const std::filesystem::path path = dir / (std::string(kNotePrefix) +
                                              temp_name_for("n").substr(3, 16) +
                                              std::string(kNoteSuffix));
    linux_fd::Fd fd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw last_os_error();
    // A sweep may have taken the empty note for abandoned before the lock: start over then.
    ::flock(fd.get(), LOCK_EX);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) continue;
    PendingFileNote note(fd.release(), path, file);
    rewrite_note(note.fd_, fmt::format("{}\n{}", kNotYetMade, file.native()));
    sync_dir(dir);
    return note;
  }
}

void PendingFileNote::record(const FileIdentity& identity) {
  rewrite_note(fd_, fmt::format("{} {}\n{}", identity.device, identity.inode, file_.native()));
}

PendingFileNote::PendingFileNote(PendingFileNote&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      file_(std::move(other.file_)) {}

PendingFileNote::~PendingFileNote() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
}

namespace {

// A folder opened once, so that the names listed are opened and removed in that same folder.
class ListedFolder {
 public:
  explicit ListedFolder(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    listing_ = ::fdopendir(fd);
    if (listing_ == nullptr) ::close(fd);
  }
  ~ListedFolder() {
    if (listing_ != nullptr) ::closedir(listing_);
  }
  ListedFolder(const ListedFolder&) = delete;
  ListedFolder& operator=(const ListedFolder&) = delete;

  bool opened() const { return listing_ != nullptr; }
  int fd() const { return ::dirfd(listing_); }
  // The names `wanted` keeps, "." and ".." never among them.
  template <typename Wanted>
  std::vector<std::string> names(Wanted wanted) {
    std::vector<std::string> kept;
    while (const dirent* item = ::readdir(listing_)) {
      const std::string name = item->d_name;
      if (name != "." && name != ".." && wanted(name)) kept.push_back(name);
    }
    return kept;
  }

 private:
  DIR* listing_ = nullptr;
};

}  // namespace

std::size_t remove_abandoned_notes(const std::filesystem::path& dir) {
  ListedFolder folder(dir);
  if (!folder.opened()) return 0;
  const int dir_fd = folder.fd();
  const std::vector<std::string> notes =
      folder.names([](const std::string& name) { return is_note_name(name); });
  std::size_t removed = 0;
  for (const auto& name : notes) {
    linux_fd::Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 8192) continue;
    // A note someone else could have written names what they chose: it is not acted on.
    if (st.st_uid != ::geteuid() || others_can_write(identity_from(st))) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer is still at work
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    const ssize_t got = ::pread(fd.get(), text.data(), text.size(), 0);
    // Unread, or read in part (cut under the reader), it may still name a file.
    if (got < 0 || static_cast<std::size_t>(got) < text.size()) continue;
    const NotedFile outcome = remove_noted_file(text);
    if (outcome == NotedFile::Unknown) continue;
    if (outcome == NotedFile::Removed) ++removed;
    // A note whose writer died before it was whole names nothing; it goes all the same.
    ::unlinkat(dir_fd, name.c_str(), 0);
  }
  return removed;
}

std::size_t remove_abandoned_files(const std::filesystem::path& dir,
                                   const std::function<bool(const std::string& name)>& abandoned) {
  ListedFolder folder(dir);
  if (!folder.opened()) return 0;
  const int dir_fd = folder.fd();
  const std::vector<std::string> candidates = folder.names(abandoned);
  std::size_t removed = 0;
  for (const auto& name : candidates) {
    linux_fd::Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer is still at work
    struct stat now {};
    if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      continue;
    }
    if (!abandoned(name)) continue;
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

namespace {

constexpr int kMaxTreeDepth = 64;

std::string shown(const std::filesystem::path& path) { return text::path_text(path); }

// Why the folder `path` (whose status is `st`) is not one of ours that only we can change; empty
// when it is.
std::string folder_problem(const std::filesystem::path& path, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a folder", shown(path));
  if (st.st_uid != ::geteuid()) {
    return fmt::format("{} belongs to another user (uid {})", shown(path), st.st_uid);
  }
  if (others_can_write(identity_from(st))) {
    return fmt::format("others can write to {} (mode {:04o})", shown(path), st.st_mode & 07777);
  }
  return {};
}

// The same for an entry inside such a folder (a link is judged by its owner alone: its own mode
// means nothing).
std::string entry_problem(const std::filesystem::path& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return folder_problem(path, st);
  if (st.st_uid != ::geteuid()) {
    return fmt::format("{} belongs to another user (uid {})", shown(path), st.st_uid);
  }
  if (S_ISLNK(st.st_mode)) return {};
  if (others_can_write(identity_from(st))) {
    return fmt::format("others can write to {} (mode {:04o})", shown(path), st.st_mode & 07777);
  }
  return {};
}

// Checks everything below the folder `fd` (named `path`), depth first.
void check_entries(int fd, const std::filesystem::path& path, int depth) {
  if (depth > kMaxTreeDepth) throw os_error(ELOOP);
  const int listing_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) throw last_os_error();
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(listing_fd);
    throw os_error(error);
  }
  std::vector<std::string> folders;
  std::string problem;
  while (const dirent* item = ::readdir(listing)) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    problem = entry_problem(path / name, st);
    if (!problem.empty()) break;
    if (S_ISDIR(st.st_mode)) folders.push_back(name);
  }
  ::closedir(listing);
  if (!problem.empty()) throw UnsafePathError(problem);
  for (const std::string& name : folders) {
    linux_fd::Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) continue;  // replaced or removed meanwhile
    check_entries(sub.get(), path / name, depth + 1);
  }
}

FolderHandle open_trusted(const std::filesystem::path& dir) {
  try {
    return FolderHandle::open(dir, false);
  } catch (const UntrustedLinkError& e) {
    throw UnsafePathError(e.what());
  }
}

}  // namespace

FolderHandle open_own_folder(const std::filesystem::path& dir) {
  create_private_dirs(dir);
  FolderHandle folder = open_trusted(dir);
  struct stat st {};
  if (::fstat(folder.native_handle(), &st) != 0) throw last_os_error();
  if (const std::string problem = folder_problem(dir, st); !problem.empty()) {
    throw UnsafePathError(problem);
  }
  if ((st.st_mode & 077) != 0) {
    // The handle is a path handle, which fchmod does not take; its /proc name is the same folder.
    const std::string self = fmt::format("/proc/self/fd/{}", folder.native_handle());
    if (::chmod(self.c_str(), 0700) != 0) throw last_os_error();
  }
  return folder;
}

void check_own_tree(const std::filesystem::path& dir) {
  const FolderHandle folder = open_trusted(dir);
  struct stat st {};
  if (::fstat(folder.native_handle(), &st) != 0) throw last_os_error();
  if (const std::string problem = folder_problem(dir, st); !problem.empty()) {
    throw UnsafePathError(problem);
  }
  check_folders_above(folder, dir);
  check_entries(folder.native_handle(), dir, 0);
}

bool users_or_roots_alone(const std::filesystem::path& file) {
  const auto trusted = [](const FileIdentity& id) {
    return (id.owner == 0 || id.owner == ::geteuid()) && !others_can_write(id);
  };
  try {
    const FolderHandle folder = FolderHandle::open(file.parent_path(), false);
    if (!trusted(folder.ancestry().front())) return false;
    check_folders_above(folder, file.parent_path());
    const SourceFile opened = SourceFile::open_at(folder, file.filename().native());
    return opened.is_open() && trusted(opened.identity());
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<FolderHandle> open_config_folder(const std::filesystem::path& dir) {
  if (!identity_of(dir)) return std::nullopt;
  FolderHandle folder = open_trusted(dir);
  struct stat st {};
  if (::fstat(folder.native_handle(), &st) != 0) throw last_os_error();
  if (const std::string problem = folder_problem(dir, st); !problem.empty()) {
    throw UnsafePathError(problem);
  }
  check_folders_above(folder, dir);
  return folder;
}

std::optional<std::string> read_config_file_at(const FolderHandle& folder, const std::string& name,
                                               std::size_t limit) {
  if (name.empty() || name.find('/') != std::string::npos) throw os_error(EINVAL);
  linux_fd::Fd fd(
      ::openat(folder.native_handle(), name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw last_os_error();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw last_os_error();
  if (!S_ISREG(st.st_mode)) throw os_error(EINVAL);
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    throw UnsafePathError(
        fmt::format("{} belongs to another user (uid {})", shown(name), st.st_uid));
  }
  if (others_can_write(identity_from(st))) {
    throw UnsafePathError(
        fmt::format("others can write to {} (mode {:04o})", shown(name), st.st_mode & 07777));
  }
  const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  std::string text(std::min(size, limit), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw last_os_error();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < text.size()) throw Error(fmt::format("{} changed while it was read", shown(name)));
  return text;
}

void check_folders_above(const FolderHandle& folder, const std::filesystem::path& dir) {
  // The folders above, as the handle finds them; named by the resolved path, which is where they
  // are once links on the way are followed.
  const std::vector<FileIdentity> chain = folder.ancestry();
  std::error_code ec;
  std::filesystem::path above = std::filesystem::canonical(dir, ec);
  if (ec) above = dir;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    above = above.parent_path();
    const FileIdentity& id = chain[i];
    if (id.owner != 0 && id.owner != ::geteuid()) {
      throw UnsafePathError(fmt::format("{} belongs to another user (uid {}), who can put another "
                                        "folder in the place of {}",
                                        shown(above), id.owner, shown(dir)));
    }
    if (others_can_write(id) && (id.mode & S_ISVTX) == 0) {
      throw UnsafePathError(fmt::format("others can write to {} (mode {:04o}) and put another "
                                        "folder in the place of {}",
                                        shown(above), id.mode, shown(dir)));
    }
  }
}

}  // namespace korvanel::platform
