// The notes a restore leaves in the data folder while its file has a temporary name in the
// user's folder: a sweep removes what a killed writer left there, and nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/private_files.h"
#include "platform/spawned_process.h"
#include "support/injected_faults.h"
#include "support/test_support.h"

namespace korvanel::platform {
namespace {

namespace fs = std::filesystem;
using korvanel::testing::TempDir;
using korvanel::testing::write_text;

struct Stat {
  unsigned long long device, inode;
};

Stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

std::vector<std::string> notes_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(dir)) {
    const std::string name = item.path().filename().string();
    if (name.ends_with(".note")) names.push_back(name);
  }
  return names;
}

// The data folder that keeps the notes and the user's folder their files are in.
struct NoteFolders {
  NoteFolders() {
    fs::create_directories(data);
    fs::create_directories(user);
  }
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path user = dir / "user";
};

constexpr const char* kTempName = ".threat.bin.0123456789abcdef.tmp";

TEST(PendingNotes, TheSweepRemovesOnlyTheFileAnAbandonedNoteStillNames) {
  struct Case {
    const char* name;
    const char* file;  // made in the user's folder
    // The note's text for that file, from its identity and absolute path.
    std::string (*note)(const Stat& id, const fs::path& file);
    bool removed;
  };
  const auto exact = [](const Stat& id, const fs::path& f) {
    return std::to_string(id.device) + " " + std::to_string(id.inode) + "\n" + f.native();
  };
  const Case cases[] = {
      {"what a killed restore left", kTempName, exact, true},
      {"a file without a temporary name", "threat.bin", exact, false},
      {"a file named like a temporary one of no final name", "..0123456789abcdef.tmp", exact,
       false},
      {"another inode there now", kTempName,
       [](const Stat& id, const fs::path& f) {
         return std::to_string(id.device) + " " + std::to_string(id.inode + 1) + "\n" + f.native();
       },
       false},
      {"another device there now", kTempName,
       [](const Stat& id, const fs::path& f) {
         return std::to_string(id.device + 1) + " " + std::to_string(id.inode) + "\n" + f.native();
       },
       false},
      {"a relative path", kTempName,
       [](const Stat& id, const fs::path& f) {
         return std::to_string(id.device) + " " + std::to_string(id.inode) + "\n" +
                f.filename().native();
       },
       false},
      {"half a note", kTempName,
       [](const Stat& id, const fs::path&) { return std::to_string(id.device) + " "; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NoteFolders folders;
    const fs::path& data = folders.data;
    const fs::path file = folders.user / c.file;
    write_text(file, "threat bytes");
    write_text(data / ".pending.0123456789abcdef.note", c.note(stat_of(file), file));

    EXPECT_EQ(remove_abandoned_notes(data), c.removed ? 1u : 0u);
    EXPECT_EQ(fs::exists(file), !c.removed);
    // The note goes either way: what it named is gone, or was never its writer's.
    EXPECT_TRUE(notes_in(data).empty());
  }
}

// A note written before its file was made names no identity: only what its writer could have made
// by then goes, an empty file of the user's under that temporary name. A note whose folder is gone
// named a file that went with it; one whose folder cannot be opened may still name a file and
// stays. A note someone else could have written is never acted on. Giving a file to another user
// needs root; without it those cases skip.
TEST(PendingNotes, TheSweepTrustsANoteOnlyAsFarAsItsWriterCouldHaveGone) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    const char* content;  // of the file made at kTempName; nullptr for none
    bool file_of_another_user;
    const char* folder;  // the note names kTempName in this folder below the user's
    unsigned note_mode;
    bool note_of_another_user;
    bool group_shared;
    bool file_removed;
    bool note_kept;
  };
  const Case cases[] = {
      {"an empty file of the user's", "", false, "", 0600, false, false, true, false},
      {"an empty file of another user", "", true, "", 0600, false, false, false, false},
      {"a file with bytes in it", "bytes", false, "", 0600, false, false, false, false},
      {"a folder that is gone", nullptr, false, "gone/deeper", 0600, false, false, false, false},
      {"a folder that cannot be opened", nullptr, false, "blocked/inner", 0600, false, false,
       false, true},
      {"a note others can write", "", false, "", 0666, false, false, false, true},
      {"a note a group others are in can write", "", false, "", 0660, false, true, false, true},
      {"a note of another user", "", false, "", 0600, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.file_of_another_user || c.note_of_another_user) && !root) continue;
    const testing::GroupMembersScope members(c.group_shared);
    const NoteFolders folders;
    const fs::path folder = *c.folder ? folders.user / c.folder : folders.user;
    const fs::path file = folder / kTempName;
    // In the way of the folder: a plain file where a folder should be.
    write_text(folders.user / "blocked", "not a folder");
    if (c.content != nullptr) {
      write_text(file, c.content);
      if (c.file_of_another_user) {
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
      }
    }
    const fs::path note = folders.data / ".pending.0123456789abcdef.note";
    write_text(note, "new\n" + file.native());
    ASSERT_EQ(::chmod(note.c_str(), c.note_mode), 0);
    if (c.note_of_another_user) {
      ASSERT_EQ(::chown(note.c_str(), 65534, 65534), 0);
    }

    EXPECT_EQ(remove_abandoned_notes(folders.data), c.file_removed ? 1u : 0u);
    if (c.content != nullptr) {
      EXPECT_EQ(fs::exists(file), !c.file_removed);
    }
    EXPECT_EQ(fs::exists(note), c.note_kept);
  }
}

// In a folder someone else has come to write to, she swaps the noted file with one of hers without
// pause: whatever the sweep answers, her file keeps its name, and a removal it reports is the
// noted file's.
TEST(PendingNotes, AgainstARacingSwapperTheSweepRemovesOnlyTheNotedFile) {
  for (int round = 0; round < 40; ++round) {
    const NoteFolders folders;
    const fs::path file = folders.user / kTempName;
    const fs::path hers = folders.user / "hers.txt";
    write_text(file, "threat bytes");
    write_text(hers, "hers");
    const Stat id = stat_of(file);
    write_text(folders.data / ".pending.0123456789abcdef.note",
               std::to_string(id.device) + " " + std::to_string(id.inode) + "\n" + file.native());
    testing::ForkedChild swapper = testing::exchanging_names(file, hers);
    ASSERT_GT(swapper.pid(), 0);
    const std::size_t removed = remove_abandoned_notes(folders.data);
    ASSERT_TRUE(swapper.stop());
    bool threat = false;
    bool her_file = false;
    for (const auto& item : fs::directory_iterator(folders.user)) {
      const std::string text = testing::read_text(item.path());
      threat |= text == "threat bytes";
      her_file |= text == "hers";
    }
    EXPECT_TRUE(her_file) << "round " << round << ": her file went";
    EXPECT_EQ(threat, removed == 0) << "round " << round;
  }
}

// A note the sweep could not read may still name a file: it stays, and the next sweep takes both.
TEST(PendingNotes, ANoteThatCannotBeReadStaysForTheNextSweep) {
  const testing::FaultScope faults;
  const NoteFolders folders;
  const fs::path& data = folders.data;
  const fs::path& user = folders.user;
  const fs::path file = user / kTempName;
  write_text(file, "threat bytes");
  const Stat id = stat_of(file);
  write_text(data / ".pending.0123456789abcdef.note",
             std::to_string(id.device) + " " + std::to_string(id.inode) + "\n" + file.native());

  testing::fail_next(testing::FaultCall::Read, ".note", EIO);
  EXPECT_EQ(remove_abandoned_notes(data), 0u);
  EXPECT_EQ(testing::faults_fired(), 1);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(notes_in(data).size(), 1u);

  EXPECT_EQ(remove_abandoned_notes(data), 1u);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(notes_in(data).empty());
}

TEST(PendingNotes, ANoteItsWriterHoldsIsLeftAloneAndGoesWithItsWriter) {
  const NoteFolders folders;
  const fs::path& data = folders.data;
  const fs::path& user = folders.user;
  const fs::path file = user / kTempName;
  write_text(file, "being written");
  {
    std::optional<PendingFileNote> note;
    note.emplace(PendingFileNote::reserve(data, file));
    const Stat id = stat_of(file);
    FileIdentity identity;
    identity.device = id.device;
    identity.inode = id.inode;
    note->record(identity);
    ASSERT_EQ(notes_in(data).size(), 1u);
    EXPECT_EQ(remove_abandoned_notes(data), 0u);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(notes_in(data).size(), 1u);

    // Moved, the note is still held, and goes once.
    PendingFileNote moved(std::move(*note));
    note.reset();
    EXPECT_EQ(notes_in(data).size(), 1u);
    EXPECT_EQ(remove_abandoned_notes(data), 0u);
    EXPECT_TRUE(fs::exists(file));
  }
  // Its writer finished: no note is left for a later sweep, which would take the file.
  EXPECT_TRUE(notes_in(data).empty());
  EXPECT_EQ(remove_abandoned_notes(data), 0u);
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace korvanel::platform
