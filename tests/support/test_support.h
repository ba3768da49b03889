// Helpers shared by the tests: a temporary folder that cleans up after itself and file shortcuts.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app_handle.h"
#include "platform/private_files.h"
#include "util/error.h"

namespace korvanel::testing {

// The error text of `body`, or "no error".
template <class Body>
std::string error_of(Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// While it lives, every group counts as one another account belongs to (`shared`) or as the
// user's alone, without editing the system's account databases.
class GroupMembersScope {
 public:
  explicit GroupMembersScope(bool shared)
      : previous_(platform::set_group_shared_lookup([shared](std::uint32_t) { return shared; })) {}
  GroupMembersScope(const GroupMembersScope&) = delete;
  GroupMembersScope& operator=(const GroupMembersScope&) = delete;
  ~GroupMembersScope() { platform::set_group_shared_lookup(std::move(previous_)); }

 private:
  platform::GroupSharedLookup previous_;
};

// Sets the locale variables for one test and puts the process's own values back after it.
class LocaleEnv {
 public:
  explicit LocaleEnv(const char* lang) {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("LANG", lang, 1);
  }
  ~LocaleEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  }
  LocaleEnv(const LocaleEnv&) = delete;
  LocaleEnv& operator=(const LocaleEnv&) = delete;

 private:
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A handle whose shell cannot resolve the application-data folder.
class NoAppDataHandle final : public AppHandle {
 public:
  std::filesystem::path app_data_path() const override { throw Error("unknown path"); }
  std::optional<std::filesystem::path> resource_path() const override { return std::nullopt; }
  void emit(std::string_view, const Json&) override {}
  ListenerId listen(std::string, EventListener) override { return 0; }
  void unlisten(ListenerId) override {}
  void notify(std::string_view, std::string_view) override {}
  void open_window(const WindowRequest&) override {}
};

// A fresh folder under the test process's TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating parent folders.
void write_text(const std::filesystem::path& path, std::string_view bytes);

// The bytes the system holds for this process's inotify readers, not read yet: 0 once the
// watchers' threads have read every event so far.
std::size_t inotify_bytes_waiting();

// The whole file; fails the test when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// How many file handles this process has open, for tests that check none is left behind.
int open_handles();

// A chain of `levels` nested folders all named `folder` under `root`, made through folder handles
// so that it may reach deeper than PATH_MAX, with the given files on the way; the destructor
// removes the chain the same way (std::filesystem cannot).
class DeepTree {
 public:
  struct File {
    std::size_t level;  // 1 is the first folder below the root
    std::string name;
    std::string bytes;
  };
  DeepTree(std::filesystem::path root, std::size_t levels, std::string folder,
           const std::vector<File>& files);
  DeepTree(const DeepTree&) = delete;
  DeepTree& operator=(const DeepTree&) = delete;
  ~DeepTree();

  // The full path of the folder at `level` (0 is the root).
  std::string folder_path(std::size_t level) const;

 private:
  std::filesystem::path root_;
  std::size_t levels_;
  std::string folder_;
};
// Runs `body(i)` for i in 0..count-1, each in a child process of its own (as separate running
// copies of the program would), all at once; true when every child ended with status 0 (a body
// that throws ends its child with 1).
bool run_in_processes(int count, const std::function<void(int index)>& body);

// Runs `body` in a child process inside a private mount namespace of its own (mounts made there
// vanish with it and are never seen by the machine), as root. Nothing when that cannot be had
// (not root, or unshare refused: the test skips); otherwise the body's answer, empty when it
// passed (a body that throws answers the exception's text).
std::optional<std::string> in_private_mount_namespace(const std::function<std::string()>& body);

// Runs `body` in a child process that file permissions bind even when the tests run as root (as
// CI does): there it enters a user namespace of its own, where root's rights over files are gone,
// and a folder of mode 0 cannot be listed. Nothing when that cannot be had (the test skips);
// otherwise the body's answer, empty when it passed (a body that throws answers the exception's
// text). The child is a fork of the test process: it must not wait for threads of the parent.
std::optional<std::string> without_root_rights(const std::function<std::string()>& body);

// Holds the opens, or the first reads, of some files and folders until `on_reach` has run: through
// fanotify's permission events whoever reaches a mark waits meanwhile, so a change made there
// lands exactly between a scan's look at a file and its open, say. Each mark acts once; later
// opens and reads pass. Needs root; ready() says whether the marks are in place (a test skips
// otherwise).
class HeldWhenReached {
 public:
  enum class At { Open, FirstRead };
  struct Mark {
    std::filesystem::path path;
    At at;
  };
  // `on_reach(i)` runs when mark i is reached, while the open or read waits; answering false
  // refuses it (EPERM).
  HeldWhenReached(std::vector<Mark> marks, std::function<bool(std::size_t index)> on_reach);
  HeldWhenReached(const HeldWhenReached&) = delete;
  HeldWhenReached& operator=(const HeldWhenReached&) = delete;
  ~HeldWhenReached();

  bool ready() const { return thread_.joinable(); }
  // How many marks have been reached.
  int reached() const { return reached_.load(); }

 private:
  void answer();

  std::vector<Mark> marks_;
  std::function<bool(std::size_t)> on_reach_;
  std::vector<std::pair<dev_t, ino_t>> ids_;
  int group_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> reached_{0};
  std::thread thread_;
};

// For bodies of in_private_mount_namespace: mounts a fresh tmpfs of `bytes` at `folder` (made
// when missing), holding at most `files` files and folders when that is not 0. Empty when it
// worked, else what failed.
std::string mount_small_disk(const std::filesystem::path& folder, std::size_t bytes,
                             std::size_t files = 0);

// Remounts the tmpfs at `folder` read-only. Empty when it worked, else what failed.
std::string remount_read_only(const std::filesystem::path& folder);

// Remounts the tmpfs at `folder` for writing again. Empty when it worked, else what failed.
std::string remount_read_write(const std::filesystem::path& folder);

// Fills the disk holding `folder` with a file there until not one more byte fits.
void fill_disk(const std::filesystem::path& folder);

// Takes every file the disk holding `folder` has left, with empty files in a folder "files" made
// there (or in `folder` itself when even that cannot be made), bytes staying free.
void fill_disk_files(const std::filesystem::path& folder);

// The test process's own home folder (set up by the test main).
std::filesystem::path test_home();

// The file in a test process's folder that names its owner: "<pid> <start ticks>".
inline constexpr std::string_view kOwnerFile = ".owner";
// Writes kOwnerFile into `root` for this process.
void write_owner(const std::filesystem::path& root);
// Removes the folders named korvanel-test-* under `base` that belong to this user and whose
// owner process has ended (a test process that crashed or was killed leaves its folder behind);
// a folder without an owner file, another user's, or a live owner's is left alone.
void sweep_stale_test_folders(const std::filesystem::path& base);

}  // namespace korvanel::testing
