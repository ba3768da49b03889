/*
 * Queues changed paths by folder and picks which folder is served next. A push into an empty line
 * adds its key to one of two turn lists; pop takes the front key and puts it back at the end while
 * its line still holds paths.
 */
#include "realtime/path_queue.h"

#include <utility>

namespace korvanel::realtime {

PathQueue::PathQueue(std::vector<platform::ResolvedRoot> roots, std::size_t limit,
                     std::set<std::string> own)
    : roots_(std::move(roots)), own_(std::move(own)), limit_(limit) {}

// A line with paths waiting stays in the turn list it joined; the new own set counts once it has
// emptied.
void PathQueue::set_roots(std::vector<platform::ResolvedRoot> roots, std::set<std::string> own) {
  roots_ = std::move(roots);
  own_ = std::move(own);
}

std::string PathQueue::line_of(const std::string& path) const {
  const std::string* best = nullptr;
  for (const platform::ResolvedRoot& root : roots_) {
    const std::string& real = root.real;
    if (real.empty() || !path.starts_with(real)) continue;
    // At or below the folder, not beside it under a longer name.
    if (path.size() > real.size() && path[real.size()] != '/' && !real.ends_with('/')) continue;
    // With nested roots /a and /a/b, the path /a/b/c goes to /a/b.
    if (best == nullptr || real.size() > best->size()) best = &real;
  }
  return best == nullptr ? std::string() : *best;
}

std::size_t PathQueue::waiting_in(const std::string& root) const {
  const auto it = lines_.find(root);
  return it == lines_.end() ? 0 : it->second.size();
}

bool PathQueue::push(std::filesystem::path path, bool rescan) {
  // Checked before the limit, so a repeat is not counted as lost; the waiting entry keeps its
  // rescan flag.
  if (queued_.count(path.native()) != 0) return false;
  const std::string key = line_of(path.native());
  std::deque<Entry>& line = lines_[key];
  if (line.size() >= limit_) {
    ++lost_;
    lost_lines_.insert(key);
    return false;
  }
  queued_.insert(path.native());
  // Must precede the push_back: only an empty line has no turn yet.
  if (line.empty()) (own_.count(key) != 0 ? own_turns_ : turns_).push_back(key);
  line.push_back(Entry{std::move(path), rescan});
  return true;
}

std::optional<PathQueue::Entry> PathQueue::pop() {
  std::deque<std::string>& turns = own_turns_.empty() ? turns_ : own_turns_;
  if (turns.empty()) return std::nullopt;
  const std::string key = std::move(turns.front());
  turns.pop_front();
  const auto it = lines_.find(key);
  Entry entry = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) {
    lines_.erase(it);
  } else {
    turns.push_back(key);  // its next path waits for the other folders' turns
  }
  // From here the path can be queued again if it changes once more.
  queued_.erase(entry.path.native());
  return entry;
}

std::vector<PathQueue::Entry> PathQueue::pop_turns(std::size_t most) {
  std::vector<Entry> entries;
  while (entries.size() < most) {
    std::optional<Entry> entry = pop();
    if (!entry) break;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

PathQueue::Lost PathQueue::take_lost() {
  Lost lost;
  lost.count = std::exchange(lost_, 0);
  // Set elements are const; extract lets each name be moved out.
  while (!lost_lines_.empty())
    lost.lines.push_back(std::move(lost_lines_.extract(lost_lines_.begin()).value()));
  return lost;
}

}  // namespace korvanel::realtime
