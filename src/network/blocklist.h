// The URL blocklist: the known malicious web hosts shipped as data/malicious_urls.bin, and the test
// whether the host of a URL is one of them.
//
// One normalization (normalize_host) turns the file's records and every looked-up text into a bare
// lower-case host or IPv4 address, so a lookup is an exact comparison of two hosts; a listed host
// never covers its sub-domains. Blocklist values are immutable once built and may be read from any thread.
// BLOCKLIST, the program's list, is loaded on first use (concurrent first users wait for that
// load) and then read without locks; a list that could not be read is an error, never an empty one.
//
// The file: "KVURL\0\0\0", version (u32 LE, only 1), count (u32 LE), then `count` records of a
// u32 LE length and that many bytes of UTF-8 text (a host or a URL). Bytes after the last counted
// record are ignored.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/large_buffer.h"
#include "util/error.h"

namespace korvanel::network {

// The resource path of the shipped list.
inline constexpr std::string_view kBlocklistResource = "data/malicious_urls.bin";

// Files larger than this are refused rather than read (the shipped list is far smaller).
inline constexpr std::uint64_t kBlocklistMaxBytes = 512ull << 20;

// The bare lower-case host of a URL or host text: white space trimmed, scheme ("x://" or a leading
// "//"), user information, port, path, query, fragment and one trailing dot dropped. An http or
// https URL is read as a browser reads it (slashes and backslashes after the scheme, a backslash
// ending the authority, the host after the last '@', percent-decoded, an address in any numeric
// form given as its four decimal parts). Nothing when the host is empty, holds anything but ASCII
// letters, digits, '-' and '.', or is made only of digits and dots without being an IPv4 address
// of four decimal parts.
std::optional<std::string> normalize_host(std::string_view text);

// Whether a normalized host is an IPv4 address: checked by URL, never a line of the hosts file,
// which maps names.
bool is_address(std::string_view host);

// The file for `records` in the given order (the tool that makes the shipped list, tests).
std::string encode_blocklist(std::span<const std::string_view> records);

class Blocklist {
 public:
  Blocklist() = default;
  Blocklist(Blocklist&&) noexcept = default;
  Blocklist& operator=(Blocklist&&) noexcept = default;
  Blocklist(const Blocklist&) = delete;
  Blocklist& operator=(const Blocklist&) = delete;

  // Reads the file format above. Throws Error with "file too small for header", "bad magic",
  // "unsupported version N", "record length overruns file" or "record body overruns file"; any
  // error discards every record. Records that are not UTF-8 or give no host are skipped, and so
  // are repeats.
  static Blocklist parse(std::string_view bytes);

  // Reads and parses the file at `path` with bounded reads (never mapped, so a file that shrinks
  // meanwhile cannot fault), through a handle checked as a resource file is (open_resource_file).
  // Throws MissingBlocklistError "<path> not found" when no file has that name, and Error with the
  // OS text (a failed look at the file too), what is wrong with a file others could change, or
  // parse's texts otherwise.
  static Blocklist read_file(const std::filesystem::path& path);

  // Builds a list from texts normalized as records are (for tests).
  static Blocklist from_texts(std::span<const std::string_view> texts);

  // Whether the normalized host of `text` is listed.
  bool is_blocked(std::string_view text) const;
  // Whether `host`, already normalized, is listed.
  bool contains(std::string_view host) const;

  // The hosts, sorted ascending by bytes, each once. Views into this list's own storage.
  std::span<const std::string_view> hosts() const { return hosts_; }
  std::uint32_t size() const { return static_cast<std::uint32_t>(hosts_.size()); }
  // The hosts that are names (not addresses): what the hosts-file block holds.
  std::uint32_t name_count() const { return names_; }

 private:
  // Reads the format from a buffer it takes over; the hosts are lower-cased in place there.
  static Blocklist parse_buffer(platform::LargeBuffer buffer, std::size_t size);

  // The file's bytes with the hosts lower-cased in place, on the heap so the views survive a move
  // of the list.
  platform::LargeBuffer storage_;
  // Hosts whose text is not a piece of the file's bytes; a deque keeps them in place.
  std::deque<std::string> changed_;
  // The views, sorted, in a buffer of their own.
  platform::LargeBuffer index_;
  std::span<std::string_view> hosts_;
  std::uint32_t names_ = 0;
};

// What Blocklist::read_file throws when no file has that name.
class MissingBlocklistError : public Error {
 public:
  using Error::Error;
};

// A list read from a file on first use. Only a file that is not there gives an empty list (one
// line "[korvanel] blocklist load failed (<path> not found); URL protection disabled" through
// `report`, standard error when empty). Any other failure (no permission, an I/O error, a descriptor limit, a
// damaged file) throws "the URL blocklist could not be read: <error>" at this use and at every
// later one until a read succeeds, each retrying: an empty list in its place would pass every URL,
// and enabling the protection would write an empty block into the hosts file. The first failure
// of a run of them is also one line through `report`. Thread-safe; once read the list is kept
// and read without locks.
class BlocklistSource {
 public:
  explicit BlocklistSource(std::function<std::filesystem::path()> path,
                           std::function<void(std::string_view line)> report = {});
  BlocklistSource(const BlocklistSource&) = delete;
  BlocklistSource& operator=(const BlocklistSource&) = delete;

  const Blocklist& get();

 private:
  std::function<std::filesystem::path()> path_;
  std::function<void(std::string_view line)> report_;
  std::mutex mutex_;
  std::unique_ptr<const Blocklist> list_;  // set once, under mutex_
  std::atomic<const Blocklist*> ready_{nullptr};
  bool failing_ = false;  // under mutex_
};

// BLOCKLIST: resources_dir("data/malicious_urls.bin") through a BlocklistSource.
const Blocklist& blocklist();

// blocklist().is_blocked(text).
bool is_blocked(std::string_view text);

}  // namespace korvanel::network
