// Files that hold secrets or must never be lost half-way: private folders, files published only
// when none exists yet, temporary files that become their final name in one rename, and sources
// that are opened without following links and read twice (once to encrypt, once to verify).
//
// Everything here is created 0600 (folders 0700) whatever the process umask is. Failures throw
// Error with the OS text; callers add the context a user needs. Objects are move-only and belong to
// one thread at a time; the free functions are safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvanel::platform {

// Who a file is, as its file system reports it, and what kind of file it is.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  std::uint64_t size = 0;
  std::uint32_t owner = 0;  // user id
  std::uint32_t group = 0;  // group id
  unsigned mode = 0;        // permission bits only
  bool regular = false;
  bool symlink = false;
};

// Whether a group has a member other than the effective user: an account other than the user's
// that lists it in the group database or has it as its primary group. Given the group id.
using GroupSharedLookup = std::function<bool(std::uint32_t group)>;

// Replaces how group_shared asks the account databases (tests state "this group has another
// member" this way); an empty lookup restores the system's. Returns the lookup it replaced. Call
// it while no other thread checks files.
GroupSharedLookup set_group_shared_lookup(GroupSharedLookup lookup);

// Whether a group other than the user alone may hold group rights: any group that is not the
// user's effective one, and that one when another account belongs to it (or the account
// databases cannot be read). Answers from the system's databases are kept for a few seconds.
bool group_shared(std::uint32_t group);

// The one answer to "can anyone but the owner change this": write for others, or write for a group
// that group_shared says is not the user's alone. The owner is judged by the caller.
bool others_can_write(const FileIdentity& identity);

// The identity of `path` itself (a link is not followed); nothing when nothing is there. Other
// failures (a parent that is not a folder, no permission) throw.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// The identity of the open file `handle` (a descriptor), as the file system reports it now; what
// is checked through it is what is read through it. Throws the OS error.
FileIdentity identity_of_handle(int handle);

// Creates `dir` with its parents; the folder itself ends with mode 0700 also when it existed.
void make_private_dir(const std::filesystem::path& dir);

// Creates `path` empty with mode 0600 when it is missing, never through a link; an existing file
// is left as it is.
void touch_private_file(const std::filesystem::path& path);

// Publishes `bytes` as a new file at `path` with mode 0600, only when nothing exists there: the
// bytes go to a temporary file in the same folder, are flushed, and are linked to `path` in one
// step that fails when the name is taken. Returns false (and leaves the existing file alone) when
// another writer got there first. The folder entry is flushed before true is returned.
bool publish_new_file(const std::filesystem::path& path, std::string_view bytes);

// Removes `path` (never following a link); false when it was already gone.
bool remove_file(const std::filesystem::path& path);

// Removes `path` only while it is still the file `expected` names (same device and inode), so a
// file put in its place meanwhile is never deleted. Throws the OS error, or EBUSY's text when
// another file now has the name.
void remove_if_same(const std::filesystem::path& path, const FileIdentity& expected);

// Keeps `bytes` of the disk at `path`: a private file whose room is allocated now, so that what
// frees space can still be recorded once the disk is full (removing the file gives the room back).
// True when the file is there (made now or earlier); false when the room or the folder could not be
// had, and nothing is left behind then.
bool reserve_space(const std::filesystem::path& path, std::uint64_t bytes) noexcept;

// Whether the file system holding `path` is mounted read-only (false when that cannot be told).
bool on_read_only_file_system(const std::filesystem::path& path) noexcept;

// Whether the file system holding `path` has no file left to give this user (its inodes are all
// taken), so that nothing new can be created there however many bytes are free. False when that
// cannot be told, or when the file system has no fixed count of files.
bool out_of_files(const std::filesystem::path& path) noexcept;

// Flushes a folder's entries (after a rename, link or unlink in it).
void sync_dir(const std::filesystem::path& dir);

class FolderHandle;

// A regular file opened for reading without following a final link and without blocking on a
// FIFO. Reads are sequential from the start; rewind() starts over.
class SourceFile {
 public:
  enum class Kind { Regular, Symlink, Other };

  // Opens `path`. A link or anything but a regular file is not an error here: is_open() stays
  // false and kind() says what was found. A missing file or another OS failure throws.
  static SourceFile open(const std::filesystem::path& path);
  // The same for the entry `name` of an opened folder.
  static SourceFile open_at(const FolderHandle& folder, const std::string& name);

  SourceFile(SourceFile&& other) noexcept;
  SourceFile& operator=(SourceFile&& other) noexcept;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile();

  bool is_open() const { return fd_ >= 0; }
  Kind kind() const { return kind_; }
  const FileIdentity& identity() const { return identity_; }

  // Up to `size` bytes; 0 at the end of the file. Interrupted reads are retried.
  std::size_t read(void* buffer, std::size_t size);
  void rewind();

  // Removes the entry `name` from `folder` only while that entry is this very file (same device
  // and inode as the open handle), also in a folder others may write to: the entry is first moved
  // to a temporary name of PendingFile's form and looked at there, so a file put under the name
  // meanwhile (by a rename exchange, say) is found and given its name back instead of deleted,
  // and EBUSY's text thrown. After the removal the held handle's link count tells whether the file
  // is gone: a count above 0 (a file swapped in between the look and the removal took the
  // removal) throws StillLinkedError. `step`, when given, is told "original moved aside" between
  // the move and the look, and "original found aside" between the look and the removal. Throws the
  // OS error otherwise.
  void remove_from(const FolderHandle& folder, const std::string& name,
                   const std::function<void(std::string_view step)>& step = {}) const;

 private:
  SourceFile(int fd, Kind kind, FileIdentity identity)
      : fd_(fd), kind_(kind), identity_(identity) {}
  int fd_ = -1;
  Kind kind_ = Kind::Other;
  FileIdentity identity_;
};

// The file SourceFile::remove_from was to remove still has a name: it was not removed.
class StillLinkedError : public Error {
 public:
  using Error::Error;
};

// A link that FolderHandle::open would not follow.
class UntrustedLinkError : public Error {
 public:
  using Error::Error;
};

// A symbolic link met by FolderHandle::open_without_links; the text is the path of the link.
class LinkOnPathError : public Error {
 public:
  using Error::Error;
};

// A folder held open by handle, so that what was checked about it is what is written into: a
// name swapped for a link afterwards changes nothing.
class FolderHandle {
 public:
  // Opens the absolute folder `dir` component by component, never following a final link on
  // the way; with `create`, missing folders are made (mode 0777 less the umask). A link met on the
  // way is followed only when root or the effective user owns it, whoever owns the folder it sits
  // in; another one throws UntrustedLinkError ("refusing to follow the symbolic link ..., which
  // belongs to another user (uid N)"). Other failures throw the OS text.
  static FolderHandle open(const std::filesystem::path& dir, bool create);
  // Opens the existing folder `dir` (absolute, or relative to the working folder) with no
  // symbolic link in any of its components: what is opened is what the name said when nobody
  // had swapped a folder on the way for a link. Resolved by the kernel in one step where it can
  // (openat2 with RESOLVE_NO_SYMLINKS), else (also for a path longer than the kernel resolves
  // at once), or with `kernel_resolution` false, by a walk of opens that follow no link. A link on the way throws LinkOnPathError naming it; other
  // failures throw the OS text.
  static FolderHandle open_without_links(const std::filesystem::path& dir,
                                         bool kernel_resolution = true);
  // Why a folder on the way must not be used: `check` throws to stop the walk.
  using FolderCheck =
      std::function<void(const std::filesystem::path& folder, const FileIdentity& identity)>;
  // Opens the absolute folder `dir` by a walk of opens that follow no link, as open_without_links
  // does, asking `check` about every folder on the way ("/" first, `dir` last) on the handle that
  // then looks up the next one, so nothing is looked up or made in a folder before it passed.
  // With `create`, missing folders are made (mode 0755 less the umask) and checked in turn. A
  // ".." component throws EINVAL's text; a link on the way throws LinkOnPathError naming it;
  // other failures throw the OS text.
  static FolderHandle walk_without_links(const std::filesystem::path& dir, bool create,
                                         const FolderCheck& check);

  FolderHandle(FolderHandle&& other) noexcept;
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();

  int native_handle() const { return fd_; }
  // The identities of this folder and of every folder above it, up to "/", as found now by
  // handle (each parent through "..").
  std::vector<FileIdentity> ancestry() const;
  // The identity of the entry `name` in this folder (a link is not followed); nothing when there
  // is none.
  std::optional<FileIdentity> entry(const std::string& name) const;
  // Removes the entry `name` of this folder only while it is the file `expected` names (same
  // device and inode): for a folder only the user (and root) can write to, where nobody else can
  // swap the entry in between. Throws the OS error, or EBUSY's text when another file has the name.
  void remove_if_same(const std::string& name, const FileIdentity& expected) const;

 private:
  explicit FolderHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A folder or file that is not this user's own, or that others can change: using it would let
// another user of the machine plant, read or swap what the program keeps there. The text names the
// path and what is wrong with it; callers add what the user should do.
class UnsafePathError : public Error {
 public:
  using Error::Error;
};

// Opens the absolute folder `dir` for the program's own files, creating it and its missing
// parents with mode 0700, and checks that it is the user's own: owned by the effective user and
// writable by nobody else, reached without a link that FolderHandle::open would not trust. A
// folder of ours that others may read or enter is closed to them (0700). Throws UnsafePathError
// ("<dir> belongs to another user (uid N)", "others can write to <dir> (mode 0NNN)", or the
// refusal of an untrusted link), or Error with the OS text.
FolderHandle open_own_folder(const std::filesystem::path& dir);

// Checks the existing folder `dir` and everything in it, at any depth, the way open_own_folder
// checks a folder: every entry (a link itself, not what it names) owned by the effective user; the
// folder, its sub-folders and its files writable by nobody else (others_can_write). Every folder
// above `dir` must be owned by root or the user and, when others may write to it, have the sticky
// bit, so that nobody else can rename `dir` away and put another in its place. Throws
// UnsafePathError for the first entry that fails, or Error with the OS text.
void check_own_tree(const std::filesystem::path& dir);

// The check of the folders above that check_own_tree makes, for the opened folder `folder` (named
// `dir` in messages): every one owned by root or the user, and sticky where others may write.
void check_folders_above(const FolderHandle& folder, const std::filesystem::path& dir);

// Whether the existing regular file `file` and the folders it sits in are root's or the user's
// alone, so that what it says or runs is not someone else's to choose: the file and its folder
// each owned by root or the user and written by nobody else (others_can_write), the folders above
// owned by root or the user and sticky where others may write (check_folders_above); a link on the
// way is followed only when root or the user owns it. False when it cannot be told.
bool users_or_roots_alone(const std::filesystem::path& file);

// Opens the existing folder `dir` of the user's configuration (XDG_CONFIG_HOME, its autostart
// folder) for reading only if what it holds can be taken as the user's own: owned by the
// effective user, written by nobody else (others_can_write), and below folders nobody else can
// replace (check_folders_above); a link on the way is followed only when root or the user owns
// it. The folder is left as it is. Nothing when it is missing; throws UnsafePathError saying what
// is wrong, or Error with the OS text.
std::optional<FolderHandle> open_config_folder(const std::filesystem::path& dir);

// The text of the entry `name` of such a folder, at most `limit` bytes, read through a handle that
// was checked: a regular file (a link of the folder followed) owned by root or the user and
// written by nobody else. Nothing when there is none; a read that stops short of the size the
// handle reports throws Error("... changed while it was read"). Throws UnsafePathError for a file
// someone else could have written, or Error with the OS text.
std::optional<std::string> read_config_file_at(const FolderHandle& folder, const std::string& name,
                                               std::size_t limit);

// A new file that gets its name only from publish(). Where the file system allows it the file has
// no name at all until then (O_TMPFILE), so a crash leaves nothing behind; elsewhere it is written
// under a temporary name ".<name>.<16 hex digits>.tmp" beside its final one, created exclusively.
// Either way it is created with mode 0600 inside a folder opened once, so a link swapped in for
// the final name is replaced, never followed, and it stays locked (flock) while this object
// lives, which tells remove_abandoned_files that a writer still holds it.
class PendingFile {
 public:
  // Starts a file that will be named `target`. The folder of `target` must exist.
  static PendingFile create(const std::filesystem::path& target);
  // Starts a file that will be named `name` inside `folder`. Where it needs a temporary name,
  // `before_named` (when given) is told that name before the file appears under it, and again
  // for each new name the file takes instead; a throw from it stops the creation.
  static PendingFile create_in(
      const FolderHandle& folder, const std::string& name,
      const std::function<void(const std::string& temp_name)>& before_named = {});

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  void write(std::string_view bytes);
  void set_mode(unsigned mode);
  // The file as it stands now (its group is the one it was created with).
  FileIdentity identity() const;

  // Flushes the bytes, gives the file its target name and flushes the folder. With `replace`
  // false an existing target makes it fail with EEXIST's text and stay unpublished. The file
  // stays open and locked until this object goes.
  void publish(bool replace);

  // Removes the file now (also done by the destructor when unpublished).
  void discard() noexcept;

  // The temporary name, empty while the file has none.
  const std::string& temp_name() const { return temp_name_; }
  // The name the file has for a moment when publish(true) replaces an existing target (a rename
  // needs a name): temp_name() for a named file, a name of the same form for an unnamed one.
  const std::string& replacing_name() const {
    return temp_name_.empty() ? spare_name_ : temp_name_;
  }

 private:
  PendingFile(int dir_fd, int fd, std::string temp_name, std::string target_name)
      : dir_fd_(dir_fd),
        fd_(fd),
        temp_name_(std::move(temp_name)),
        target_name_(std::move(target_name)) {}
  static PendingFile create_at(int dir_fd, const std::string& name,
                               const std::function<void(const std::string&)>& before_named);
  int dir_fd_ = -1;
  int fd_ = -1;
  std::string temp_name_;   // empty for an unnamed file
  std::string spare_name_;  // for an unnamed file: its name while it replaces the target
  std::string target_name_;
  bool published_ = false;
};

// Whether `name` has the form of PendingFile's temporary names for some final name.
bool is_pending_temp_name(std::string_view name);

// A note kept in a folder of the program's own while a PendingFile has a temporary name in a
// folder that is not (a restore's destination, where no sweep of ours looks): it names that file
// and, once the file is there, its identity, and stays locked while this object lives. It is
// written before the file is made, so a process killed at any point after leaves the note behind,
// and remove_abandoned_notes removes the file it names.
class PendingFileNote {
 public:
  // Writes and flushes the note in `dir` for the file `file` that is about to be made (the
  // PendingFile's temporary name, its folder included). Throws the OS error: then nothing was
  // written.
  static PendingFileNote reserve(const std::filesystem::path& dir,
                                 const std::filesystem::path& file);
  // Adds the identity of the file (PendingFile::identity), now made and still empty, and flushes
  // the note; no byte may be written to the file before this returns. Throws the OS error.
  void record(const FileIdentity& identity);

  PendingFileNote(PendingFileNote&& other) noexcept;
  PendingFileNote& operator=(PendingFileNote&&) = delete;
  PendingFileNote(const PendingFileNote&) = delete;
  PendingFileNote& operator=(const PendingFileNote&) = delete;
  // Removes the note: its file has its final name, or has gone, by then.
  ~PendingFileNote();

 private:
  PendingFileNote(int fd, std::filesystem::path path, std::filesystem::path file)
      : fd_(fd), path_(std::move(path)), file_(std::move(file)) {}
  int fd_ = -1;
  std::filesystem::path path_;
  std::filesystem::path file_;
};

// For each note in `dir` that no writer holds: removes the file it names while that is still the
// regular file with the recorded identity and a temporary name of PendingFile's form (a note
// whose writer died before it recorded the identity: while it is an empty regular file of the
// user's with such a name, which is all its writer could have made by then), then the note. A
// note that could not be read, or whose file could not be looked at or removed, stays for a
// later sweep. Returns how many named files went; a folder that cannot be read removes nothing.
std::size_t remove_abandoned_notes(const std::filesystem::path& dir);

// Removes the files in `dir` that `abandoned` accepts and that no writer holds locked any more
// (PendingFile and file_io::replace_file keep theirs locked; a killed writer's lock is gone).
// `abandoned` is asked again while the lock is held, so a writer that finished in between is
// respected. Links and other kinds are left alone. Returns how many were removed; a folder that
// cannot be read removes nothing.
std::size_t remove_abandoned_files(const std::filesystem::path& dir,
                                   const std::function<bool(const std::string& name)>& abandoned);

}  // namespace korvanel::platform
