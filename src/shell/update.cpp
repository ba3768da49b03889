/*
 * Decides whether an offered release may replace the running program, and writes it in place.
 * parse_release turns the endpoint's answer into a Release whose version is known to parse;
 * is_newer and check_signed_version then judge that version through parse_version and compare.
 * install_program_file swaps the file and does no version or signature check of its own, so those
 * must come before it. No state is shared between the calls, and refusals are thrown as Error.
 */
#include "shell/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "platform/file_io.h"
#include "util/error.h"
#include "util/json_reader.h"
#include "util/os_error.h"

namespace korvanel::shell::update {
namespace {

// Accepts "0" and "10" but not "" or "01". Trailing characters, as in "12x", and values too large
// for 64 bits fail as well.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Tests the characters without converting them, so a pre-release number may have more digits than
// fit in 64 bits.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Returns at least one part: "" gives one empty part and "a..b" gives "a", "" and "b". Callers
// detect stray separators by those empty parts. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// When a key is repeated, the last one wins. The pointer leads into `object` and lives no longer
// than it does.
const json::Value* member(const json::Value& object, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& m : object.members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

// A JSON null counts as missing. A value of another type is an error even for an optional member.
std::string text_member(const json::Value& object, std::string_view key, bool required) {
  const json::Value* value = member(object, key);
  if (value == nullptr || value->is_null()) {
    if (required) throw Error("invalid update record: missing " + std::string(key));
    return {};
  }
  if (!value->is_string()) {
    throw Error("invalid update record: " + std::string(key) + " is not a string");
  }
  return value->string;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata goes first because it may contain dashes: "1.2.3+a-b" must not be read as a
  // pre-release.
  text = text.substr(0, text.find('+'));
  std::string_view pre;
  // Only the first dash separates, so "1.2.3-rc-1" has the pre-release "rc-1".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
    for (const auto part : split(pre, '.')) {
      if (part.empty()) return std::nullopt;
      for (const char c : part) {
        const bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return std::nullopt;
      }
    }
  }
  const auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  Version v;
  if (!parse_number(parts[0], v.major) || !parse_number(parts[1], v.minor) ||
      !parse_number(parts[2], v.patch)) {
    return std::nullopt;
  }
  v.pre = std::string(pre);
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Handled before splitting, since an empty `pre` would split into one empty identifier. Two
  // releases compare equal here.
  if (a.pre.empty() || b.pre.empty()) {
    // A release outranks any of its pre-releases.
    return a.pre.empty() <=> b.pre.empty();
  }
  const auto pa = split(a.pre, '.');
  const auto pb = split(b.pre, '.');
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    const bool na = all_digits(pa[i]);
    const bool nb = all_digits(pb[i]);
    if (na && nb) {
      // Without leading zeros the longer number is the larger: "9" sorts before "10" by length,
      // and "10" before "12" by text. Nothing is converted, so nothing can overflow.
      if (pa[i].size() != pb[i].size()) return pa[i].size() <=> pb[i].size();
      if (auto c = pa[i].compare(pb[i]) <=> 0; c != 0) return c;
    } else if (na != nb) {
      // A number sorts before text: 1.0.0-1 comes before 1.0.0-alpha.
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = pa[i].compare(pb[i]) <=> 0; c != 0) {
      return c;
    }
  }
  // With the shared identifiers equal, the longer list wins: "beta" sorts before "beta.1".
  return pa.size() <=> pb.size();
}

// Equal versions give false, also when they differ just in build metadata. The two error texts
// tell a bad record from a bad program version.
bool is_newer(std::string_view offered, std::string_view current) {
  const auto a = parse_version(offered);
  if (!a) throw Error("invalid update record: unreadable version " + std::string(offered));
  const auto b = parse_version(current);
  if (!b) throw Error("unreadable program version " + std::string(current));
  return compare(*a, *b) > 0;
}

std::string platform_name() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

std::string endpoint_url(std::string_view pattern, std::string_view current_version) {
  const std::string platform = platform_name();
  // Splits at the first dash: "linux-x86_64" gives "linux" and "x86_64". A new platform name must
  // keep this shape.
  const std::string target = platform.substr(0, platform.find('-'));
  const std::string arch = platform.substr(platform.find('-') + 1);
  std::string url(pattern);
  const auto replace_all = [&](std::string_view key, std::string_view value) {
    // The search resumes after the inserted value, so a value that contained its own key could not
    // loop forever.
    for (auto at = url.find(key); at != std::string::npos; at = url.find(key, at + value.size())) {
      url.replace(at, key.size(), value);
    }
  };
  replace_all("{{target}}", target);
  replace_all("{{arch}}", arch);
  replace_all("{{current_version}}", current_version);
  return url;
}

void check_signed_version(std::string_view trusted_comment, std::string_view offered_version) {
  constexpr std::string_view kKey = "version:";
  std::optional<std::string_view> named;
  std::size_t at = 0;
  while (at < trusted_comment.size()) {
    const std::size_t end =
        std::min(trusted_comment.find_first_of(" \t", at), trusted_comment.size());
    const std::string_view field = trusted_comment.substr(at, end - at);
    at = end + 1;
    if (!field.starts_with(kKey)) continue;
    // Two versions in one comment leave open which one was meant.
    if (named) throw Error("the update's signature names more than one version");
    named = field.substr(kKey.size());
  }
  if (!named) throw Error("the update's signature names no version");
  const auto signed_version = parse_version(*named);
  const auto offered = parse_version(offered_version);
  // Compared as versions, not text, so "v0.2.0" matches "0.2.0". A version that cannot be read on
  // either side is refused.
  if (!signed_version || !offered || compare(*signed_version, *offered) != 0) {
    throw Error("the update's signature is for version " + std::string(*named) + ", not " +
                std::string(offered_version));
  }
}

Release parse_release(std::string_view body, std::string_view platform) {
  json::Value record;
  try {
    record = json::parse(body);
  } catch (const json::Error& e) {
    throw Error("invalid update record: " + std::string(e.what()));
  }
  if (!record.is_object()) throw Error("invalid update record: not an object");
  Release release;
  release.version = text_member(record, "version", true);
  release.notes = text_member(record, "notes", false);
  release.pub_date = text_member(record, "pub_date", false);
  // With a platforms table, url and signature come from this platform's entry and top-level ones
  // are ignored. Version, notes and date are read from the top level in both forms.
  const json::Value* where = &record;
  if (const json::Value* platforms = member(record, "platforms"); platforms != nullptr) {
    if (!platforms->is_object()) throw Error("invalid update record: platforms is not a map");
    where = member(*platforms, platform);
    if (where == nullptr || !where->is_object()) {
      throw Error("invalid update record: nothing offered for " + std::string(platform));
    }
  }
  release.url = text_member(*where, "url", true);
  release.signature = text_member(*where, "signature", true);
  // The parsed value is dropped; the check keeps an unreadable version from leaving in a Release.
  if (!parse_version(release.version)) {
    throw Error("invalid update record: unreadable version " + release.version);
  }
  return release;
}

void install_program_file(const std::filesystem::path& target, std::string_view bytes) {
  if (bytes.empty()) throw Error("the update package is empty");
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) throw last_os_error();
  // A bare file name has an empty parent, which stands for the current folder.
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  // The rename needs just a writable folder, but a write-protected program file is respected too.
  // Both are tested before anything is written.
  if (::access(target.c_str(), W_OK) != 0 || ::access(dir.c_str(), W_OK) != 0) {
    throw Error("cannot install the update: " + target.string() + " is not writable");
  }
  // It shares the target's folder because a rename cannot cross file systems. For "korvanel" the
  // name is ".korvanel.update".
  const std::filesystem::path temp = dir / ("." + target.filename().string() + ".update");
  try {
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
    file_io::replace_file(target, bytes, temp, st.st_mode & 07777);
  } catch (const Error&) {
    // Unlike a settings write, a half-written program image is never left beside the program.
    std::error_code ignored;
    // The error code overload does not throw for a failed removal, so the original error is the
    // one reported.
    std::filesystem::remove(temp, ignored);
    throw;
  }
}

}  // namespace korvanel::shell::update
