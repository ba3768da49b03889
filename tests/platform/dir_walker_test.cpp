/*
 * Compares DirWalker's output with a second, simple recursive listing built on readdir and lstat,
 * and checks the neighbouring helpers that classify file systems and resolve a walk's root. The
 * walk helper drains next() until it returns null and turns each entry into a Step, so a whole
 * walk can be compared as one ordered list. Most fixture tests share a small tree with links, a
 * loop and a FIFO, whose entry count of 12 several of them rely on. The later tests build very
 * deep trees or read the machine's own /proc, /sys and /dev.
 */
#include "platform/dir_walker.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/filesystems.h"
#include "platform/without_file_access_rights.h"
#include "support/test_support.h"

namespace korvanel::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

struct Step {
  std::string path;
  std::size_t depth;
  char kind;  // f file, d folder, l link, o other, E error

  // Path, depth and kind must all agree, so comparing two lists of steps also checks the order of
  // the walk.
  bool operator==(const Step&) const = default;
};

// GoogleTest finds this operator through the namespace of Step and uses it to print a mismatch,
// for example "f 2 /root/a/x.txt", instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Step& s) {
  return out << s.kind << ' ' << s.depth << ' ' << s.path;
}

char kind_letter(const WalkEntry& e) {
  // Errors are sorted out first, so a failed entry shows as E whatever kind it reports.
  if (e.is_error()) return 'E';
  switch (e.kind()) {
    case EntryKind::Regular:
      return 'f';
    case EntryKind::Directory:
      return 'd';
    case EntryKind::Symlink:
      return 'l';
    default:
      return 'o';
  }
}

// The walker is gone when this returns, so each Step keeps its own copy of the path.
std::vector<Step> walk(const fs::path& root, WalkOptions options = {}) {
  std::vector<Step> steps;
  DirWalker walker(root, std::move(options));
  while (const WalkEntry* e = walker.next()) {
    steps.push_back({std::string(e->path()), e->depth(), kind_letter(*e)});
  }
  return steps;
}

// What the walk must give: pre-order, each folder's entries in readdir's order, links not
// followed below the start.
void expected_below(const std::string& dir, std::size_t depth, std::vector<Step>& out) {
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  // The names are collected and the handle closed before any recursion, so one folder is open at a
  // time however deep the tree is. They stay unsorted: the walker has to give the same order as
  // readdir, which holds as long as nothing changes the folder between the two listings.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    // lstat describes a link itself, so a link to a folder gets l and is not entered below.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    const char kind = S_ISDIR(st.st_mode)   ? 'd'
                      : S_ISLNK(st.st_mode) ? 'l'
                      : S_ISREG(st.st_mode) ? 'f'
                                            : 'o';
    out.push_back({path, depth, kind});
    if (kind == 'd') expected_below(path, depth + 1, out);
  }
}

// The start is set down as a folder without a check, so this suits only starts that are folders or
// lead to one.
std::vector<Step> expected_walk(const std::string& root) {
  std::vector<Step> out = {{root, 0, 'd'}};
  expected_below(root, 1, out);
  return out;
}

// The tree has 12 entries, the start included: root, a, x.txt, y, z.bin, loop, b.txt, empty,
// link_to_a, link_to_b, dangling and fifo. An entry added here changes the counts in the tests
// below.
class DirWalkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(root_ / "a/x.txt", "12345");
    write_text(root_ / "a/y/z.bin", "");
    write_text(root_ / "b.txt", "b");
    fs::create_directory(root_ / "empty");
    fs::create_directory_symlink(root_ / "a", root_ / "link_to_a");
    // A walk that followed links below its start would come back to the root through this one and
    // go round again.
    fs::create_directory_symlink(root_, root_ / "a/y/loop");  // back up to the start
    fs::create_symlink(root_ / "b.txt", root_ / "link_to_b");
    fs::create_symlink(root_ / "nowhere", root_ / "dangling");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  }

  // Members are initialised in the order of declaration, and root_ is built from dir_, so dir_ has
  // to come first.
  TempDir dir_;
  fs::path root_ = dir_ / "root";
};

TEST_F(DirWalkerTest, ListsFoldersBeforeTheirContentsInListingOrderWithoutFollowingLinks) {
  const std::vector<Step> steps = walk(root_);
  EXPECT_EQ(steps, expected_walk(root_.string()));
  EXPECT_EQ(steps.size(), 12u);  // nothing reached through the links
}

TEST_F(DirWalkerTest, EntriesReportLinksAndTheirTargets) {
  DirWalker walker(root_);
  std::set<std::string> seen;
  while (const WalkEntry* e = walker.next()) {
    const std::string name(e->file_name());
    seen.insert(name);
    // Below the start, metadata() describes the link itself, while target_metadata() and
    // leads_to_dir() look through it. For a dangling link the target's metadata is null, so
    // callers have to test the pointer.
    if (name == "link_to_a") {
      EXPECT_TRUE(e->is_symlink());
      EXPECT_TRUE(e->path_is_symlink());
      EXPECT_TRUE(e->leads_to_dir());
      ASSERT_NE(e->metadata(), nullptr);
      EXPECT_EQ(e->metadata()->kind, EntryKind::Symlink);
      EXPECT_EQ(e->target_metadata()->kind, EntryKind::Directory);
    } else if (name == "link_to_b") {
      EXPECT_FALSE(e->leads_to_dir());
      EXPECT_EQ(e->target_metadata()->size, 1u);
    } else if (name == "dangling") {
      EXPECT_TRUE(e->is_symlink());
      EXPECT_EQ(e->target_metadata(), nullptr);
      EXPECT_FALSE(e->leads_to_dir());
    } else if (name == "x.txt") {
      EXPECT_TRUE(e->is_file());
      ASSERT_NE(e->metadata(), nullptr);
      EXPECT_EQ(e->metadata()->size, 5u);
      struct stat st {};
      ASSERT_EQ(::stat(e->to_path().c_str(), &st), 0);
      // The modification time is one count of nanoseconds: seconds times 1,000,000,000 plus the
      // nanosecond part.
      EXPECT_EQ(e->metadata()->mtime_ns, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
      EXPECT_EQ(e->metadata()->inode, st.st_ino);
      EXPECT_EQ(e->to_path(), root_ / "a/x.txt");
    } else if (name == "fifo") {
      EXPECT_EQ(e->kind(), EntryKind::Other);
    }
  }
  // All 12 names in the tree differ, so 12 distinct names mean that no entry was missed.
  EXPECT_EQ(seen.size(), 12u);
}

TEST_F(DirWalkerTest, FollowsAStartingLink) {
  const std::vector<Step> steps = walk(root_ / "link_to_a");
  const std::string start = (root_ / "link_to_a").string();
  // The start keeps the link's name as its path but counts as a folder, and the paths below it are
  // built on that name. The 5 steps are the start, x.txt, y, z.bin and loop.
  std::vector<Step> expected = {{start, 0, 'd'}};
  expected_below(start, 1, expected);
  EXPECT_EQ(steps, expected);
  ASSERT_EQ(steps.size(), 5u);

  DirWalker walker(root_ / "link_to_a");
  const WalkEntry* first = walker.next();
  ASSERT_NE(first, nullptr);
  // Only here do the two answers part: the path is a link, yet kind and metadata are those of the
  // folder it leads to.
  EXPECT_TRUE(first->path_is_symlink());
  EXPECT_TRUE(first->is_dir());
  EXPECT_EQ(first->metadata()->kind, EntryKind::Directory);
}

// A walk that goes on another's listing refuses a start that has become a link.
TEST_F(DirWalkerTest, AStartingLinkIsRefusedWhenLinksAreNotToBeFollowed) {
  WalkOptions options;
  // The refusal arrives as an ordinary error entry, the only one of the walk, and not as an
  // exception. Error 40 is ELOOP, which Linux gives when an open that must not follow links meets
  // one.
  options.follow_start_link = false;
  DirWalker walker(root_ / "link_to_a", options);
  const WalkEntry* first = walker.next();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->is_error());
  EXPECT_EQ(first->error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(walker.next(), nullptr);
  // A real folder is walked as usual.
  const std::vector<Step> usual = walk(root_ / "a");
  // Makes sure the walk went below its start, so that the comparison after it is not between two
  // nearly empty lists.
  ASSERT_GT(usual.size(), 1u);
  EXPECT_EQ(walk(root_ / "a", options), usual);
}

TEST_F(DirWalkerTest, StartsThatAreNotFolders) {
  // A start that is a file gives one step at depth 0. A link to a file is followed, so it shows as
  // f and not as l.
  EXPECT_EQ(walk(root_ / "b.txt"), (std::vector<Step>{{(root_ / "b.txt").string(), 0, 'f'}}));
  EXPECT_EQ(walk(root_ / "link_to_b"),
            (std::vector<Step>{{(root_ / "link_to_b").string(), 0, 'f'}}));

  // A missing start and a link to nowhere look the same: one error entry that still carries the
  // path asked for, no metadata, then the end of the walk.
  for (const char* missing : {"nothing", "dangling"}) {
    DirWalker walker(root_ / missing);
    const WalkEntry* e = walker.next();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->is_error());
    EXPECT_EQ(e->error(), "No such file or directory (os error 2)");
    EXPECT_EQ(e->path(), (root_ / missing).string());
    EXPECT_EQ(e->metadata(), nullptr);
    EXPECT_EQ(walker.next(), nullptr);
  }
}

TEST_F(DirWalkerTest, JoinsNamesToAStartWithATrailingSlash) {
  const std::vector<Step> steps = walk(root_.string() + "/a/");
  ASSERT_GE(steps.size(), 2u);
  // The start is reported exactly as it was given, slash included; only the joining of names must
  // not add a second one.
  EXPECT_EQ(steps[0].path, root_.string() + "/a/");
  for (std::size_t i = 1; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].path.find("//"), std::string::npos) << steps[i].path;
  }
}

TEST_F(DirWalkerTest, PruneDropsEntriesAndTheirSubtrees) {
  // Reduces the steps to a set of names, so these checks ignore order and depth.
  const auto names = [](const std::vector<Step>& steps) {
    std::set<std::string> out;
    for (const Step& s : steps) out.insert(fs::path(s.path).filename().string());
    return out;
  };
  const auto pruned = walk(root_, {.prune = [](const WalkEntry& e) {
                             return e.file_name() == "a" || e.file_name() == "b.txt";
                           }});
  // Pruning a also removes x.txt, y, z.bin and loop. With b.txt that makes 6 of the 12 entries
  // gone and 6 left.
  EXPECT_EQ(names(pruned),
            (std::set<std::string>{"root", "empty", "link_to_a", "link_to_b", "dangling", "fifo"}));
  // A prune test that follows links sees link_to_a as a folder, and drops just the link.
  const auto by_target =
      walk(root_, {.prune = [](const WalkEntry& e) { return e.depth() > 0 && e.leads_to_dir(); }});
  // The depth test in the callback spares the start, which is itself a folder and would otherwise
  // end the walk at once.
  EXPECT_EQ(names(by_target).count("link_to_a"), 0u);
  EXPECT_EQ(names(by_target).count("empty"), 0u);
  EXPECT_EQ(names(by_target).count("b.txt"), 1u);

  // The callback is asked about the start too, so refusing everything gives no steps at all.
  EXPECT_TRUE(walk(root_, {.prune = [](const WalkEntry&) { return true; }}).empty());
}

TEST_F(DirWalkerTest, SkipAndDepthLimit) {
  DirWalker walker(root_);
  std::vector<std::string> paths;
  while (const WalkEntry* e = walker.next()) {
    // The skip applies to the entry just returned, so it must come before the following next().
    // The folder itself is still listed and its siblings are still visited; only its contents are
    // left out.
    if (e->file_name() == "a") walker.skip_current_dir();
    paths.emplace_back(e->path());
  }
  EXPECT_EQ(std::count(paths.begin(), paths.end(), (root_ / "a/x.txt").string()), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), (root_ / "b.txt").string()), 1);

  const auto shallow = walk(root_, {.max_depth = 1, .prune = nullptr});
  // The start and its 7 direct entries. With a limit of 0 only the start remains.
  EXPECT_EQ(shallow.size(), 8u);
  for (const Step& s : shallow) EXPECT_LE(s.depth, 1u);
  EXPECT_EQ(walk(root_, {.max_depth = 0, .prune = nullptr}).size(), 1u);
}

TEST_F(DirWalkerTest, UnreadableFolderIsReportedAndTheWalkGoesOn) {
  write_text(root_ / "locked/secret.txt", "s");
  fs::permissions(root_ / "locked", fs::perms::none);
  std::vector<Step> steps;
  // Permission bits do not stop a process with root's file access rights, so the walk runs without
  // them; otherwise the folder would open and no error would appear.
  testing::run_without_file_access_rights([&] { steps = walk(root_); });
  // The rights come back before the assertions, because a failing ASSERT leaves the test at once
  // and would leave the folder closed.
  fs::permissions(root_ / "locked", fs::perms::owner_all);

  const std::string locked = (root_ / "locked").string();
  const auto at = std::find(steps.begin(), steps.end(), Step{locked, 1, 'd'});
  ASSERT_NE(at, steps.end());
  ASSERT_NE(at + 1, steps.end());
  // The folder is listed first, then the failure to open it, with the same path and depth. That
  // makes 12 + 2 = 14 steps, and secret.txt is not among them.
  EXPECT_EQ(at[1], (Step{locked, 1, 'E'}));
  EXPECT_EQ(steps.size(), 14u);  // every other entry is still there
}

TEST_F(DirWalkerTest, EntryThatVanishedHasNoMetadata) {
  DirWalker walker(root_);
  bool checked = false;
  while (const WalkEntry* e = walker.next()) {
    if (e->file_name() == "b.txt") {
      // Metadata is read when it is first asked for and not when the entry is listed, so a file
      // removed in between gives null. Callers must expect this for any entry.
      fs::remove(e->to_path());
      EXPECT_EQ(e->metadata(), nullptr);
      EXPECT_TRUE(e->is_file());  // the kind came with the listing
      checked = true;
    }
  }
  EXPECT_TRUE(checked);
}

TEST(DirWalkerDeep, DeepTreesKeepOrderAndBoundTheOpenHandles) {
  TempDir dir;
  fs::path deepest = dir.path() / "deep";
  for (int level = 0; level < 100; ++level) {
    deepest /= "d" + std::to_string(level);
    fs::create_directories(deepest);
    write_text(deepest / "f1", "");
    write_text(deepest / "f2", "");
    fs::create_directory(deepest / "sibling");
  }
  // Handles that the test program already holds are subtracted, so only those of the walker count.
  const int before = testing::open_handles();
  int most = 0;
  std::vector<Step> steps;
  {
    DirWalker walker(dir.path() / "deep");
    while (const WalkEntry* e = walker.next()) {
      steps.push_back({std::string(e->path()), e->depth(), kind_letter(*e)});
      if (e->is_file()) {
        ASSERT_NE(e->metadata(), nullptr) << e->path();  // read through the buffered path too
      }
      most = std::max(most, testing::open_handles() - before);
    }
  }
  EXPECT_EQ(steps, expected_walk((dir.path() / "deep").string()));
  // The start plus 4 entries on each of 100 levels: the numbered folder, f1, f2 and sibling.
  EXPECT_EQ(steps.size(), 1u + 100 * 4);
  // The tree is 100 levels deep, so the walker cannot keep one handle open per level. It has to
  // close some folders half-way and still go on in the same order.
  EXPECT_LE(most, 40);
}

TEST(DirWalkerDeep, EntriesPastPathMaxHaveMetadataAndFoldersOpen) {
  TempDir dir;
  std::vector<testing::DeepTree::File> files;
  for (std::size_t level = 1; level <= 600; ++level) files.push_back({level, "file", "x"});
  const testing::DeepTree tree(dir / "deep", 600, "folder-xy", files);
  // Linux refuses a path of more than 4096 bytes, its closing NUL included, in a single call. The
  // deepest entries can therefore not be reached by their full path, and the test means nothing
  // unless the tree is this long.
  ASSERT_GT(tree.folder_path(600).size(), 4096u);
  std::size_t found = 0;
  std::size_t errors = 0;
  DirWalker walker(dir / "deep");
  while (const WalkEntry* e = walker.next()) {
    if (e->is_error()) ++errors;
    if (!e->is_file()) continue;
    ++found;
    EXPECT_NE(e->metadata(), nullptr) << e->path().size();
  }
  EXPECT_EQ(found, 600u);
  EXPECT_EQ(errors, 0u);
}

TEST(Filesystems, OnlyWhatHoldsNoFilesIsPruned) {
  struct Case {
    const char* name;
    std::uint32_t magic;
    bool devtmpfs;
    FolderTreatment treatment;
  };
  // devtmpfs reports the same magic number as tmpfs, so the number alone cannot tell /dev from
  // /tmp; the flag decides between those two rows.
  const Case cases[] = {
      {"proc", PROC_SUPER_MAGIC, false, FolderTreatment::Prune},
      {"sysfs", SYSFS_MAGIC, false, FolderTreatment::Prune},
      {"devpts", DEVPTS_SUPER_MAGIC, false, FolderTreatment::Prune},
      {"cgroup2", CGROUP2_SUPER_MAGIC, false, FolderTreatment::Prune},
      {"debugfs", DEBUGFS_MAGIC, false, FolderTreatment::Prune},
      {"bpf", BPF_FS_MAGIC, false, FolderTreatment::Prune},
      {"devtmpfs", TMPFS_MAGIC, true, FolderTreatment::MountPointsOnly},
      {"tmpfs (/tmp, /dev/shm, /run/user/UID)", TMPFS_MAGIC, false, FolderTreatment::Walk},
      {"ramfs", RAMFS_MAGIC, false, FolderTreatment::Walk},
      {"ext4", EXT4_SUPER_MAGIC, false, FolderTreatment::Walk},
      {"btrfs", BTRFS_SUPER_MAGIC, false, FolderTreatment::Walk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(treatment_of(c.magic, c.devtmpfs), c.treatment) << c.name;
  }
}

TEST(Filesystems, ReadsTheDevtmpfsDevicesFromTheMountTable) {
  // The device is the third field, and the type comes after the lone hyphen. The optional fields
  // before it may be absent, as in the last two lines, so the type has no fixed position.
  // Malformed lines, 0:x among them, are passed over, and the last line counts without a newline.
  const std::string mountinfo =
      "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
      "23 22 0:5 / /dev rw,nosuid shared:2 - devtmpfs udev rw,size=8000k\n"
      "24 23 0:26 / /dev/shm rw,nosuid shared:3 - tmpfs tmpfs rw\n"
      "garbage line\n"
      "25 22 0:x / /broken rw - devtmpfs x rw\n"
      "26 22 0:30 / /other-dev rw - devtmpfs udev rw";
  EXPECT_EQ(devtmpfs_devices(mountinfo),
            (std::vector<std::uint64_t>{makedev(0, 5), makedev(0, 30)}));
  EXPECT_TRUE(devtmpfs_devices("").empty());
}

std::vector<Step> walk_below(const fs::path& root) {
  std::vector<Step> steps = walk(root);
  // Drops the start, and with it an error about the start, since both have depth 0. What is left
  // is what the walk found inside.
  steps.erase(
      std::remove_if(steps.begin(), steps.end(), [](const Step& s) { return s.depth == 0; }),
      steps.end());
  return steps;
}

TEST(DirWalkerPseudo, KernelTablesAreNeverListedWhereverTheWalkStarts) {
  // The walk's own process only: its table is listed no further than its starting entry.
  EXPECT_EQ(walk_below("/proc/self"), std::vector<Step>{});
  // A single file of such a file system gives nothing at all, not even its starting entry.
  EXPECT_EQ(walk("/proc/self/status"), std::vector<Step>{});
  EXPECT_EQ(walk_below("/sys/kernel"), std::vector<Step>{});
}

TEST(DirWalkerPseudo, DevicesAreLeftOutButFileSystemsMountedAmongThemAreWalked) {
  struct statfs dev {};
  struct statfs shm {};
  // The test depends on how the machine is set up. The magic number shows only some kind of tmpfs
  // at /dev, so is_pseudo_filesystem has to confirm that it is devtmpfs.
  if (::statfs("/dev", &dev) != 0 || ::statfs("/dev/shm", &shm) != 0 || dev.f_type != TMPFS_MAGIC ||
      shm.f_type != TMPFS_MAGIC || !is_pseudo_filesystem("/dev")) {
    GTEST_SKIP() << "needs a devtmpfs /dev with a tmpfs /dev/shm";
  }
  EXPECT_FALSE(is_pseudo_filesystem("/dev/shm"));
  bool reached_shm = false;
  DirWalker walker("/dev", {.max_depth = 1, .prune = nullptr});
  while (const WalkEntry* e = walker.next()) {
    // The start is always allowed, and an entry that cannot be read says nothing about the rule,
    // so both are passed over.
    if (e->depth() == 0 || e->is_error()) continue;
    EXPECT_TRUE(e->is_dir()) << e->path();  // device nodes and links are not listed
    if (e->path() == "/dev/shm") reached_shm = true;
  }
  EXPECT_TRUE(reached_shm);
}

TEST(ResolvedRoot, ARootIsResolvedOnceAndOnlyTheRoot) {
  TempDir dir;
  // The temporary folder may itself lie behind a link; without this, the expected real paths would
  // not match the resolved ones.
  const fs::path base = fs::canonical(dir.path());
  write_text(base / "disk/folder/a.txt", "a");
  fs::create_directory_symlink(base / "disk", base / "disk-link");
  fs::create_directory_symlink(base / "disk-link/folder", base / "chosen");
  // Every link on the way is resolved, a link to a link included.
  EXPECT_EQ(resolve_root(base / "chosen").real, (base / "disk/folder").native());
  EXPECT_EQ(resolve_root(base / "chosen").configured, (base / "chosen").native());
  EXPECT_EQ(resolve_root(base / "chosen/a.txt").real, (base / "disk/folder/a.txt").native());
  // What cannot be resolved keeps its name, for the walk to report.
  EXPECT_EQ(resolve_root(base / "missing").real, (base / "missing").native());
  fs::create_directory_symlink(base / "gone", base / "dangling");
  EXPECT_EQ(resolve_root(base / "dangling").real, (base / "dangling").native());
}

TEST(ResolvedRoot, APathUnderTheRealRootAsTheConfiguredRootNamesIt) {
  // The real root at the front of the path is swapped for the configured one: /mnt/d/dl/x/y.exe
  // loses /mnt/d/dl and gains /home/u/Downloads. The match must end at a slash or at the end of
  // the path, which keeps dl2 out, and exactly one slash joins the parts. Equal names give
  // nullopt, as there is nothing to translate.
  const struct {
    ResolvedRoot root;
    const char* path;
    std::optional<std::string> configured;
  } cases[] = {
      {{"/home/u/Downloads", "/mnt/d/dl"}, "/mnt/d/dl/x/y.exe", "/home/u/Downloads/x/y.exe"},
      {{"/home/u/Downloads", "/mnt/d/dl"}, "/mnt/d/dl", "/home/u/Downloads"},
      {{"/home/u/Downloads/", "/mnt/d/dl"}, "/mnt/d/dl/y.exe", "/home/u/Downloads/y.exe"},
      {{"/home/u/all", "/"}, "/etc/x", "/home/u/all/etc/x"},
      {{"/", "/"}, "/etc/x", std::nullopt},
      {{"Downloads", "/mnt/d/dl"}, "/mnt/d/dl/y.exe", "Downloads/y.exe"},
      // Not under the real root: a sibling whose name starts the same, or elsewhere.
      {{"/home/u/Downloads", "/mnt/d/dl"}, "/mnt/d/dl2/y.exe", std::nullopt},
      {{"/home/u/Downloads", "/mnt/d/dl"}, "/home/u/y.exe", std::nullopt},
      // Names with no link: nothing to translate.
      {{"/home/u/Downloads", "/home/u/Downloads"}, "/home/u/Downloads/y.exe", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.root.as_configured(c.path), c.configured) << c.root.configured << " " << c.path;
  }
}

}  // namespace
}  // namespace korvanel::platform
