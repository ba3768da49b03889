// How much memory reading a large settings.json takes, counted by this binary's own operator new
// (the reason these tests have a binary of their own).
#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "records/settings.h"

namespace {

std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void note_allocated(std::size_t bytes) {
  const std::size_t now = g_in_use.fetch_add(bytes) + bytes;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  note_allocated(::malloc_usable_size(p));
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_in_use.fetch_sub(::malloc_usable_size(p));
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace korvanel {
namespace {

// What one read of `text` allocates: the peak above the start, and what the result still holds.
struct Footprint {
  std::size_t peak = 0;
  std::size_t kept = 0;
  std::optional<Settings> settings;
};

Footprint read_counted(std::string_view text) {
  Footprint out;
  const std::size_t start = g_in_use.load();
  g_peak.store(start);
  out.settings = settings::parse_file(text);
  out.peak = g_peak.load() - start;
  out.kept = g_in_use.load() - start;
  return out;
}

constexpr std::size_t kFolders = 100'000;

std::string folder(std::size_t i) {
  return "/home/alex/work/p" + std::to_string(i % 1000) + "/d" + std::to_string(1'000'000 + i);
}

TEST(SettingsMemory, FolderListsAreReadWithoutATreeOfTheFile) {
  Settings big;
  for (std::size_t i = 0; i < kFolders; ++i) big.realtime_folders.push_back(folder(i));
  const std::string text = settings::to_file_text(big);

  const Footprint read = read_counted(text);
  ASSERT_TRUE(read.settings);
  EXPECT_EQ(read.settings->realtime_folders, big.realtime_folders);
  // The paths and their list are kept; on the way, at most the list's growth comes on top.
  EXPECT_LE(read.peak, read.kept + read.kept / 2) << "for " << text.size() << " bytes of text";
}

TEST(SettingsMemory, TheFileTextIsWrittenWithoutATreeOfTheRecord) {
  Settings big;
  for (std::size_t i = 0; i < kFolders; ++i) big.protected_folders.push_back(folder(i));
  const std::size_t start = g_in_use.load();
  g_peak.store(start);
  const std::string text = settings::to_file_text(big);
  EXPECT_LE(g_peak.load() - start, text.size() + text.size() / 4);
}

TEST(SettingsMemory, AnUnknownKeyIsSkippedWithoutBeingBuilt) {
  std::string text = R"({"realtime_protection": true, "scan_archives": false,
      "auto_update_signatures": true, "notify_on_threat": true, "theme": "dark",
      "realtime_folders": [], "protected_folders": [], "plugin_cache": {)";
  for (std::size_t i = 0; i < kFolders; ++i) {
    if (i != 0) text += ",";
    text += "\n\"entry" + std::to_string(i) + "\": {\"path\": \"" + folder(i) +
            "\", \"seen\": [1, 7, true], \"score\": 0.5}";
  }
  text += "}}";

  const Footprint read = read_counted(text);
  ASSERT_TRUE(read.settings);
  EXPECT_LE(read.peak, std::size_t{64} << 10) << "for " << text.size() << " bytes of text";
}

}  // namespace
}  // namespace korvanel
