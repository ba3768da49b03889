/*
 * Builds the conditions tests need out of plain Linux calls: throwaway folders, forked children,
 * full or read-only disks, and file opens held midway. A test process's folder is tied to its
 * process by pid and start time, which write_owner records and sweep_stale_test_folders later
 * compares with /proc. Bodies that need a mount namespace or fewer rights run through in_child, in
 * a forked process whose answer comes back as text over a pipe, so the change stays out of the
 * test process. HeldWhenReached works inside the test process instead: a thread answers fanotify
 * events until the destructor stops it.
 */
#include "support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace korvanel::testing {

namespace {

// The start time of `pid` in clock ticks since boot (field 22 of /proc/<pid>/stat), which tells
// a process from a later one with the same id; nothing when there is no such process.
std::optional<std::string> start_ticks(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // Field 2 is the command name in parentheses, and the name may itself hold spaces or a ')', so
  // counting words is only reliable after the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // The first word after the name is field 3, so the count starts there and the twentieth word
  // read is field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return field;
  }
  return std::nullopt;
}

}  // namespace

void write_owner(const std::filesystem::path& root) {
  // The stream is a temporary: the file is flushed and closed when this statement ends, before the
  // caller goes on to sweep.
  std::ofstream(root / kOwnerFile) << ::getpid() << ' ' << start_ticks(::getpid()).value_or("0");
}

void sweep_stale_test_folders(const std::filesystem::path& base) {
  std::error_code ec;
  // When `base` cannot be opened, this overload gives the end iterator and nothing is swept.
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    if (!entry.path().filename().string().starts_with("korvanel-test-")) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name is no folder here and
    // what it points to is left alone.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::getuid()) {
      continue;
    }
    std::ifstream owner(entry.path() / kOwnerFile);
    long pid = 0;
    std::string ticks;
    // Also passes over a folder that another process has just made and not yet marked with its
    // owner.
    if (!(owner >> pid >> ticks) || pid <= 0) continue;
    // An empty optional equals no string, so an ended process falls through to the removal, and so
    // does a reused pid, whose start time differs.
    if (start_ticks(pid) == ticks) continue;  // still running
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvanel-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has replaced the six X in the buffer, so the real name is known only now.
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; give write access back before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows links; without the second check a link left by a test would
    // change a folder outside this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      // The iterator enters this folder only at the next increment, by which time the access is
      // there.
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& path, std::string_view bytes) {
  // A bare file name has an empty parent, which create_directories would refuse.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::size_t inotify_bytes_waiting() {
  std::size_t waiting = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A handle closed since the listing gives an empty path and is skipped like the handles of
    // other kinds.
    if (std::filesystem::read_symlink(entry.path(), ec).native() != "anon_inode:inotify") continue;
    int bytes = 0;
    // FIONREAD tells the size of the queued events without taking them from their reader.
    if (::ioctl(std::stoi(entry.path().filename().native()), FIONREAD, &bytes) == 0) {
      waiting += static_cast<std::size_t>(bytes);
    }
  }
  return waiting;
}

DeepTree::DeepTree(std::filesystem::path root, std::size_t levels, std::string folder,
                   const std::vector<File>& files)
    : root_(std::move(root)), levels_(levels), folder_(std::move(folder)) {
  std::filesystem::create_directories(root_);
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + root_.string());
  // Each level is reached from the handle of the one above, so the kernel sees one short name at a
  // time, and only one folder of the chain stays open however deep it goes.
  for (std::size_t level = 1; level <= levels_; ++level) {
    if (::mkdirat(fd, folder_.c_str(), 0700) != 0 && errno != EEXIST) break;
    const int next = ::openat(fd, folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (next < 0) throw std::runtime_error("cannot open a deep folder");
    fd = next;
    for (const File& file : files) {
      if (file.level != level) continue;
      const int out =
          ::openat(fd, file.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out < 0 || ::write(out, file.bytes.data(), file.bytes.size()) !=
                         static_cast<ssize_t>(file.bytes.size())) {
        throw std::runtime_error("cannot write a deep file");
      }
      ::close(out);
    }
  }
  ::close(fd);
}

DeepTree::~DeepTree() {
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t depth = 0;
  while (fd >= 0 && depth < levels_) {
    const int next = ::openat(fd, folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A chain shorter than levels_ ends the walk here, with fd still on its deepest folder and
    // depth counting the folders really entered.
    if (next < 0) break;
    ::close(fd);
    fd = next;
    ++depth;
  }
  // From the bottom up: empty each folder of its files, step to its parent, remove it.
  while (fd >= 0 && depth > 0) {
    // closedir closes the handle given to fdopendir, so it gets a duplicate; fd is still needed
    // for the unlinks and the step up.
    if (DIR* dir = ::fdopendir(::dup(fd))) {
      while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_type != DT_DIR) ::unlinkat(fd, entry->d_name, 0);
      }
      ::closedir(dir);
    }
    // The parent is opened through ".." while fd is still open, because the full path may be too
    // long to open. The folder can then be removed by name from its parent, now that its files are
    // gone.
    const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = parent;
    if (fd >= 0) ::unlinkat(fd, folder_.c_str(), AT_REMOVEDIR);
    --depth;
  }
  if (fd >= 0) ::close(fd);
}

std::string DeepTree::folder_path(std::size_t level) const {
  std::string path = root_.string();
  // With root "/t" and folder "d", level 2 gives "/t/d/d".
  for (std::size_t i = 0; i < level; ++i) path += "/" + folder_;
  return path;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A failed EXPECT does not stop the test: the caller goes on with an empty string.
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

int open_handles() {
  // The count includes the handle this listing itself holds, so compare two counts instead of
  // expecting an exact number.
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

bool run_in_processes(int count, const std::function<void(int index)>& body) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int status = 0;
      try {
        body(i);
      } catch (...) {
        status = 1;
      }
      // Also skips static destructors: the child has a copy of the test main's isolated home,
      // whose destructor would delete the folder the parent still uses.
      std::_Exit(status);  // no test framework teardown in the child
    }
    if (pid < 0) return false;
    children.push_back(pid);
  }
  bool all_ok = true;
  for (const pid_t pid : children) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The loop goes on after a failure so that each child is reaped. A child killed by a signal
    // has not exited and counts as failed.
    all_ok = all_ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return all_ok;
}

namespace {

// Runs `body` in a child process once `enter` (run in the child first) answered true; nothing when
// it answered false. The child's answer comes back through a pipe.
std::optional<std::string> in_child(const std::function<bool()>& enter,
                                    const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string answer;
    int status = 0;
    if (!enter()) {
      status = 3;  // refused here: the caller skips
    } else {
      try {
        answer = body();
      } catch (const std::exception& e) {
        answer = std::string("threw: ") + e.what();
      } catch (...) {
        answer = "threw";
      }
      // A pass is sent as a word, so that a child which died before writing anything can be told
      // from one that passed.
      if (answer.empty()) answer = "ok";
    }
    std::size_t written = 0;
    while (written < answer.size()) {
      const ssize_t n = ::write(pipe_fds[1], answer.data() + written, answer.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    std::_Exit(status);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[4096];
  for (;;) {
    // Reading ends when the last write end is closed, which is why the parent closed its own
    // first. It must come before waitpid: a child whose answer overfills the pipe would block in
    // write while the parent waited for its end.
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return std::nullopt;
  if (answer == "ok") return std::string();
  return answer.empty() ? std::string("the child ended without an answer") : answer;
}

}  // namespace

std::optional<std::string> in_private_mount_namespace(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return std::nullopt;
  return in_child(
      [] {
        // A new namespace starts with copies of the mounts, which may still pass changes on to
        // their originals. Making all of them private, from "/" down, cuts that tie before the
        // body mounts anything.
        return ::unshare(CLONE_NEWNS) == 0 &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
      },
      body);
}

std::optional<std::string> without_root_rights(const std::function<std::string()>& body) {
  // A user other than root is bound by file permissions already, so the body then runs in a plain
  // child without a new namespace.
  return in_child(
      [] {
        // A user namespace of its own, with no user of the machine mapped into it: the child keeps
        // its user (so its own folders stay open to it) but its capabilities reach no file there,
        // so a folder of mode 0 is as closed to it as to anyone else.
        return ::geteuid() != 0 || ::unshare(CLONE_NEWUSER) == 0;
      },
      body);
}

HeldWhenReached::HeldWhenReached(std::vector<Mark> marks,
                                 std::function<bool(std::size_t index)> on_reach)
    : marks_(std::move(marks)), on_reach_(std::move(on_reach)) {
  // Permission events need a content class group; the plain notification class cannot hold an
  // open.
  group_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
  // Every early return leaves thread_ unstarted, which is what makes ready() false.
  if (group_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
  for (const Mark& mark : marks_) {
    // FAN_ONDIR: a folder's own opens too.
    const std::uint64_t mask = (mark.at == At::Open ? FAN_OPEN_PERM : FAN_ACCESS_PERM) | FAN_ONDIR;
    struct stat st {};
    if (::stat(mark.path.c_str(), &st) != 0 ||
        ::fanotify_mark(group_, FAN_MARK_ADD, mask, AT_FDCWD, mark.path.c_str()) != 0) {
      return;
    }
    // Events carry an open handle and no path, so answer() recognises a file by device and inode.
    // ids_[i] belongs to marks_[i].
    ids_.emplace_back(st.st_dev, st.st_ino);
  }
  // Started last, because answer() reads marks_ and ids_ without a lock and they must not change
  // any more.
  thread_ = std::thread([this] { answer(); });
}

HeldWhenReached::~HeldWhenReached() {
  // The byte wakes the thread from its endless poll. It has to be joined before the handles it
  // uses are closed below.
  if (thread_.joinable()) {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
  }
  for (const int fd : {group_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void HeldWhenReached::answer() {
  std::vector<bool> done(marks_.size(), false);
  char buffer[4096];
  for (;;) {
    pollfd waits[2] = {{group_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0 || (waits[1].revents & POLLIN) != 0) return;
    const ssize_t length = ::read(group_, buffer, sizeof buffer);
    if (length <= 0) continue;
    // Each event copied out of the buffer, which gives no alignment.
    fanotify_event_metadata meta{};
    // One read may return several events; event_len leads from each to the next.
    for (std::size_t at = 0; at + sizeof meta <= static_cast<std::size_t>(length);
         at += meta.event_len) {
      std::memcpy(&meta, buffer + at, sizeof meta);
      if (meta.event_len < sizeof meta) break;
      const fanotify_event_metadata* const event = &meta;
      std::uint32_t verdict = FAN_ALLOW;
      struct stat st {};
      if (event->fd >= 0 && ::fstat(event->fd, &st) == 0) {
        const bool opening = (event->mask & FAN_OPEN_PERM) != 0;
        for (std::size_t i = 0; i < marks_.size(); ++i) {
          // Events are matched by file and by kind, so an open does not use up a FirstRead mark.
          // Two equal marks act on two successive opens, since only the first unused one is taken.
          if (done[i] || ids_[i] != std::pair(st.st_dev, st.st_ino) ||
              opening != (marks_[i].at == At::Open)) {
            continue;
          }
          done[i] = true;
          // This runs on the only thread that answers events: a callback that itself opened a
          // marked file would wait for its own answer forever.
          if (!on_reach_(i)) verdict = FAN_DENY;
          // Counted before the answer is written, so whoever was held finds its own mark in
          // reached() once it goes on.
          ++reached_;
          break;
        }
      }
      // The kernel finds the waiting call by this handle number, so the handle is closed only
      // after the answer is sent.
      const fanotify_response response{event->fd, verdict};
      (void)!::write(group_, &response, sizeof response);
      if (event->fd >= 0) ::close(event->fd);
    }
  }
}

std::string mount_small_disk(const std::filesystem::path& folder, std::size_t bytes,
                             std::size_t files) {
  std::filesystem::create_directories(folder);
  std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (files != 0) options += ",nr_inodes=" + std::to_string(files);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return "mount tmpfs at " + folder.string() + ": " + std::strerror(errno);
  }
  return {};
}

std::string remount_read_only(const std::filesystem::path& folder) {
  // The kernel refuses this with EBUSY while a file there is still open for writing.
  if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return "remount " + folder.string() + " read-only: " + std::strerror(errno);
  }
  return {};
}

std::string remount_read_write(const std::filesystem::path& folder) {
  // A remount replaces the old flags, so leaving out MS_RDONLY is what makes the disk writable.
  if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT, nullptr) != 0) {
    return "remount " + folder.string() + " for writing: " + std::strerror(errno);
  }
  return {};
}

void fill_disk(const std::filesystem::path& folder) {
  const int fd =
      ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(64 * 1024, 'f');
  // Large pieces first, then single bytes, so that the last partial page is taken too.
  for (std::size_t piece : {block.size(), std::size_t{4096}, std::size_t{1}}) {
    // A short write counts as progress; the next call finds no room and ends this piece size.
    while (::write(fd, block.data(), piece) > 0) {
    }
  }
  ::close(fd);
}

void fill_disk_files(const std::filesystem::path& folder) {
  std::filesystem::path into = folder / "files";
  if (::mkdir(into.c_str(), 0700) != 0) into = folder;
  for (std::size_t i = 0;; ++i) {
    const int fd = ::open((into / ("f" + std::to_string(i))).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      // O_EXCL makes a name already taken fail, since opening an existing file would use up
      // nothing. The next number is tried, and another error, such as a full disk, ends the loop.
      if (errno == EEXIST) continue;
      return;
    }
    ::close(fd);
  }
}

std::filesystem::path test_home() {
  const char* home = std::getenv("HOME");
  return home ? std::filesystem::path(home) : std::filesystem::path();
}

}  // namespace korvanel::testing
