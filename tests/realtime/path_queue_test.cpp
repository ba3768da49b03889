// The queue of paths waiting for the real-time watcher's scan: one line per watched folder,
// handed out in turns.
#include "realtime/path_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvanel::realtime {
namespace {

std::vector<std::string> drain(PathQueue& queue, std::size_t most) {
  std::vector<std::string> paths;
  for (const PathQueue::Entry& entry : queue.pop_turns(most)) paths.push_back(entry.path.native());
  return paths;
}

TEST(PathQueue, AFolderBehindAnothersFloodHasThePathOfItsOwnTurn) {
  PathQueue queue({{"/tmp/team", "/tmp/team"}, {"/home/u/Downloads", "/home/u/Downloads"}},
                  100'000);
  for (int i = 0; i < 5000; ++i) queue.push("/tmp/team/f" + std::to_string(i));
  queue.push("/home/u/Downloads/threat.exe");
  queue.push("/home/u/Downloads/second.exe");
  EXPECT_EQ(drain(queue, 4),
            (std::vector<std::string>{"/tmp/team/f0", "/home/u/Downloads/threat.exe",
                                      "/tmp/team/f1", "/home/u/Downloads/second.exe"}));
  // A folder whose line ran empty gets its turn again as soon as a path of it comes.
  EXPECT_EQ(drain(queue, 2), (std::vector<std::string>{"/tmp/team/f2", "/tmp/team/f3"}));
  queue.push("/home/u/Downloads/later.exe");
  EXPECT_EQ(drain(queue, 2),
            (std::vector<std::string>{"/tmp/team/f4", "/home/u/Downloads/later.exe"}));
  EXPECT_EQ(queue.size(), 4995u);
}

TEST(PathQueue, LinesFollowTheLongestFolderAndFillAlone) {
  PathQueue queue({{"/w", "/w"}, {"/w/in", "/w/in"}, {"/conf/x", "/real/x"}}, 2);
  const struct {
    const char* path;
    bool queued;
  } pushes[] = {
      {"/w/a", true},          // the first of /w
      {"/w/a", false},         // waiting already
      {"/w/b", true},          // the second of /w, which fills its line
      {"/w/c", false},         // the line of /w is full
      {"/w/inner", false},     // beside /w/in, so in the line of /w: full too
      {"/w/in/a", true},       // the nested folder has a line of its own
      {"/real/x/a", true},     // lines follow the real path events carry
      {"/elsewhere/a", true},  // under no folder: a line of its own
  };
  for (const auto& p : pushes) EXPECT_EQ(queue.push(p.path), p.queued) << p.path;
  const PathQueue::Lost lost = queue.take_lost();
  EXPECT_EQ(lost.count, 2u);
  EXPECT_EQ(lost.lines, std::vector<std::string>{"/w"}) << "only the full line lost paths";
  EXPECT_EQ(queue.take_lost().count, 0u);
  EXPECT_EQ(drain(queue, 10),
            (std::vector<std::string>{"/w/a", "/w/in/a", "/real/x/a", "/elsewhere/a", "/w/b"}));
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(queue.push("/w/a", true)) << "handed out, so it may wait again";
  EXPECT_TRUE(queue.pop()->rescan);
  EXPECT_FALSE(queue.pop().has_value());
}

// The user's own folders come first: their paths are handed out before any other folder's,
// however long the other lines are, and the others take their turns once they are empty.
TEST(PathQueue, TheUsersOwnFoldersAreHandedOutFirst) {
  PathQueue queue({{"/srv/shared", "/srv/shared"},
                   {"/home/u/Downloads", "/home/u/Downloads"},
                   {"/home/u/Desktop", "/home/u/Desktop"}},
                  100, {"/home/u/Downloads", "/home/u/Desktop"});
  for (int i = 0; i < 10; ++i) queue.push("/srv/shared/f" + std::to_string(i));
  EXPECT_FALSE(queue.next_is_own());
  queue.push("/home/u/Downloads/a");
  queue.push("/home/u/Downloads/b");
  queue.push("/home/u/Desktop/c");
  EXPECT_TRUE(queue.next_is_own());
  EXPECT_EQ(drain(queue, 5),
            (std::vector<std::string>{"/home/u/Downloads/a", "/home/u/Desktop/c",
                                      "/home/u/Downloads/b", "/srv/shared/f0", "/srv/shared/f1"}));
  EXPECT_FALSE(queue.next_is_own());
  EXPECT_EQ(queue.waiting_in("/srv/shared"), 8u);
  EXPECT_EQ(queue.waiting_in("/home/u/Downloads"), 0u);
}

}  // namespace
}  // namespace korvanel::realtime
