/*
 * Rates a program's path, command line and file content by fixed rules. Text rules work on an
 * ASCII lower-cased copy and search it for lower-case literals, so a new literal must be lower
 * case too. Each rule that fires adds its points and one text together, which keeps a score
 * explainable by its signals. target_from_command_line yields the optional path that
 * score_target_path and check_target_hash take, and both give 0 for none. Points are plain sums
 * over independent rules, so one target can collect several, and severity_for_score turns a sum
 * into a word.
 */
#include "persistence/risk_rules.h"

#include <fmt/format.h>

#include <array>

#include "scanner/file_hash.h"
#include "signatures/signature_db.h"
#include "util/error.h"
#include "util/text.h"

namespace korvanel::persistence {
namespace {

// Compared as substrings of a lower-cased name. The array size must equal the number of words: a
// larger size would leave empty entries, which contains() finds in every name, and
// looks_random_name would then answer false for everything.
constexpr std::array<std::string_view, 21> kVendorWords = {
    "microsoft", "windows",    "google",  "discord",  "spotify",  "steam",   "adobe",
    "nvidia",    "intel",      "amd",     "razer",    "logitech", "dropbox", "slack",
    "notion",    "obs-studio", "package", "packages", "meta",     "zoom",    "teams"};

// Temporary folders: the Windows ones, and on this system the world-writable scratch folders,
// where an autostart target has no business living either. /var/tmp/ comes before /tmp/, which
// it holds, so the reason can name the folder a target starts in.
constexpr std::array<std::string_view, 6> kTempMarkers = {
    "/var/tmp/", "/dev/shm/", "/tmp/", "\\temp\\", "\\tmp\\", "\\appdata\\local\\temp\\"};

constexpr std::uint64_t kMaxHashedSize = 104'857'600;

// Plain ranges instead of std::isalnum keep the answer independent of the locale; bytes of
// non-ASCII letters do not count.
bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// UTF-8 continuation bytes have the form 10xxxxxx. Skipping them counts each well-formed character
// once, by its first byte.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Braces at the ends are dropped first, so {8-4-4-4-12} and the bare form both come down to 36
// characters.
bool guid_shaped(std::string_view part) {
  while (!part.empty() && (part.front() == '{' || part.front() == '}')) part.remove_prefix(1);
  while (!part.empty() && (part.back() == '{' || part.back() == '}')) part.remove_suffix(1);
  if (part.size() != 36) return false;
  for (std::size_t i = 0; i < part.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13 (8+1+4), 18 and 23.
    const bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_here ? part[i] != '-' : !is_hex(static_cast<unsigned char>(part[i]))) return false;
  }
  return true;
}

bool has_guid_component(std::string_view lowered) {
  std::size_t start = 0;
  // The test is <= so that the part after a final separator is still looked at. Without a further
  // separator, end becomes the size and start moves one past it, which ends the loop.
  while (start <= lowered.size()) {
    const std::size_t end = std::min(lowered.find_first_of("\\/", start), lowered.size());
    if (guid_shaped(lowered.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// A run of base64 characters at least 100 bytes long: letters, digits, '+' and '/', then only '='.
bool is_base64_blob(std::string_view run) {
  if (run.size() < 100) return false;
  bool padding = false;
  for (const char c : run) {
    if (c == '=') {
      // Once one '=' was seen, only '=' may follow, so "key=value" text is refused however long it
      // is.
      padding = true;
    } else if (padding ||
               !(is_ascii_alnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) {
      return false;
    }
  }
  return true;
}

// `curl … | sh`, `wget -O- … | bash`: a download handed straight to a shell, this system's way of
// fetching and running remote code in one line.
bool pipes_download_into_shell(std::string_view lowered) {
  if (!contains(lowered, "curl") && !contains(lowered, "wget")) return false;
  constexpr std::array<std::string_view, 6> kShells = {"sh", "bash", "dash", "zsh", "ksh", "ash"};
  // Each '|' is tried in turn, since the shell may come after a later one: in "curl x | tee f |
  // sh" the first bar gives "tee", the second "sh".
  for (std::size_t bar = lowered.find('|'); bar != std::string_view::npos;
       bar = lowered.find('|', bar + 1)) {
    std::string_view rest = lowered.substr(bar + 1);
    const auto runs = text::split_white_space(rest);
    std::size_t index = 0;
    if (index < runs.size() && runs[index] == "sudo") ++index;
    // Nothing follows this bar, or only sudo; indexing runs here would read past its end.
    if (index >= runs.size()) continue;
    std::string_view program = runs[index];
    // A pipeline wrapped in quotes or brackets leaves its closing marks on the last word. For "|
    // sudo /bin/bash'" this strips the quote, the step below strips "/bin/", and "bash" matches.
    while (!program.empty() && (program.back() == '"' || program.back() == '\'' ||
                                program.back() == ')' || program.back() == ';')) {
      program.remove_suffix(1);
    }
    if (const std::size_t slash = program.rfind('/'); slash != std::string_view::npos) {
      program.remove_prefix(slash + 1);
    }
    // Whole-name comparison, so "shasum" does not count as "sh".
    for (const auto shell : kShells) {
      if (program == shell) return true;
    }
  }
  return false;
}

}  // namespace

bool contains(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> pieces) {
  for (const auto piece : pieces) {
    if (contains(text, piece)) return true;
  }
  return false;
}

// Length is measured in bytes here, while the share of letters and digits below is measured in
// characters.
bool looks_random_name(std::string_view name) {
  if (name.size() < 8) return false;
  const std::string lowered = text::ascii_lower(name);
  for (const auto word : kVendorWords) {
    if (contains(lowered, word)) return false;
  }
  std::size_t chars = 0;
  std::size_t alnum = 0;
  bool digit = false;
  bool letter = false;
  bool all_hex = true;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (!is_continuation(c)) ++chars;
    if (is_ascii_alnum(byte)) ++alnum;
    digit = digit || (byte >= '0' && byte <= '9');
    letter = letter || (is_ascii_alnum(byte) && !(byte >= '0' && byte <= '9'));
    all_hex = all_hex && is_hex(byte);
  }
  // At least three quarters of the characters must be ASCII letters or digits, in whole numbers:
  // "a1-b2-c3" has 6 of 8, and 24 < 24 is false, so it goes on. "a1--b2--" has 4 of 8, and 16 < 24
  // rejects it.
  if (chars == 0 || 4 * alnum < 3 * chars) return false;
  // "a1b2c3d4" passes by mixing digits and letters. "deadbeef" has no digit and is too short for
  // the hex rule, which needs 16 bytes.
  return (digit && letter) || (all_hex && name.size() >= 16);
}

std::string severity_for_score(std::uint32_t score) {
  if (score < 50) return "Low";
  if (score < 70) return "Medium";
  if (score < 100) return "High";
  return "Critical";
}

std::optional<std::string> target_from_command_line(std::string_view command_line) {
  const std::string_view trimmed = text::trim(command_line);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.front() == '"') {
    const std::size_t close = trimmed.find('"', 1);
    // A quoted path keeps its spaces, and "" gives an empty string rather than none. Without a
    // closing quote the code falls through, and the first run keeps its opening quote.
    if (close != std::string_view::npos) return std::string(trimmed.substr(1, close - 1));
  }
  return std::string(text::split_white_space(trimmed).front());
}

// The result is a view into lowered_path, so the caller's string must outlive it. Only a backslash
// ends the folder: "c:\programdata\a1b2c3d4\x.exe" gives "a1b2c3d4", a file directly below the
// marker gives none.
std::optional<std::string_view> folder_after(std::string_view lowered_path,
                                             std::string_view marker) {
  const std::size_t at = lowered_path.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = lowered_path.substr(at + marker.size());
  const std::size_t slash = rest.find('\\');
  if (slash == std::string_view::npos) return std::nullopt;
  return rest.substr(0, slash);
}

std::uint32_t score_target_path(const std::optional<std::string>& target, Signals& signals) {
  if (!target) return 0;
  const std::string lowered = text::ascii_lower(*target);
  std::uint32_t points = 0;
  const auto fire = [&](std::string signal, std::uint32_t value) {
    signals.push_back(std::move(signal));
    points += value;
  };
  // At most one marker scores, so a path matching both "\temp\" and "\appdata\local\temp\" gets 30
  // points, not 60.
  for (const auto marker : kTempMarkers) {
    if (!contains(lowered, marker)) continue;
    // A person looks for the folder by the name this system gives it.
    fire(lowered.starts_with(marker) ? fmt::format("Target is in a temporary folder ({})",
                                                   marker.substr(0, marker.size() - 1))
                                     : std::string("Target is in a temporary folder"),
         30);
    break;
  }
  if (const auto folder = folder_after(lowered, "\\appdata\\roaming\\");
      folder && looks_random_name(*folder)) {
    fire("Random-looking AppData folder '" + std::string(*folder) + "'", 30);
  }
  // This adds to the rules around it: a GUID of mixed digits and letters below AppData\Roaming
  // also looks random, so it scores 60.
  if (has_guid_component(lowered)) fire("GUID-style folder in target path", 30);
  if (contains(lowered, "\\users\\public\\")) fire("Target is in \\Users\\Public\\", 30);
  if (const auto folder = folder_after(lowered, "\\programdata\\");
      folder && looks_random_name(*folder)) {
    fire("Random-looking ProgramData folder '" + std::string(*folder) + "'", 20);
  }
  return points;
}

std::uint32_t score_command_line(std::string_view command_line, Signals& signals) {
  const std::string c = text::ascii_lower(command_line);
  std::uint32_t points = 0;
  const auto fire = [&](bool holds, const char* signal, std::uint32_t value) {
    if (!holds) return;
    signals.emplace_back(signal);
    points += value;
  };
  const bool powershell = contains(c, "powershell");
  const bool http = contains_any(c, {"http://", "https://"});
  fire(powershell && contains_any(c, {" -enc", "-encodedcommand"}),
       "PowerShell with -EncodedCommand", 40);
  // "-nop" is also the start of "-noprofile", so one test covers both spellings. With -enc and a
  // blob of 100 characters or more the line reaches 10 + 40 + 40 = 90, "High".
  fire(powershell && contains(c, "-nop"), "PowerShell with -NoProfile", 10);
  fire(contains_any(c, {"downloadstring", "invoke-expression", " iex "}),
       "PowerShell DownloadString / Invoke-Expression", 40);
  fire(contains(c, "regsvr32") && contains(c, "/i:http"),
       "regsvr32 fetching scriptlet over HTTP (Squiblydoo)", 50);
  fire(contains(c, "rundll32") && (contains(c, "javascript:") || http),
       "rundll32 with javascript: / HTTP", 50);
  fire(contains(c, "mshta") && http, "mshta fetching remote .hta", 50);
  fire(contains(c, "bitsadmin"), "bitsadmin invocation", 30);
  fire(contains(c, "certutil") && contains_any(c, {"-decode", "-urlcache"}),
       "certutil -decode/-urlcache (LOLBin abuse)", 40);
  fire(contains_any(c, {"cmd /c", "cmd.exe /c"}), "cmd /c invocation", 5);
  bool blob = false;
  for (const auto run : text::split_white_space(command_line)) {
    if (is_base64_blob(run)) {
      blob = true;
      break;
    }
  }
  fire(blob, "Long base64 blob in command line", 40);
  fire(pipes_download_into_shell(c), "Download piped into a shell (curl/wget | sh)", 50);
  return points;
}

std::uint32_t check_target_hash(const std::optional<std::string>& target,
                                const signatures::SignatureDb& db, Signals& signals,
                                std::optional<std::string>* digest) {
  if (!target) return 0;
  std::string hex;
  try {
    // The open is non-blocking and must find a regular file, so a FIFO or device placed where a
    // target should be cannot hang the scan; its size comes from the same open handle.
    scanner::FileReader reader = scanner::open_reader(*target);
    // A file of exactly the limit is still hashed; a larger one returns before the digest is
    // written.
    if (reader.info().size > kMaxHashedSize) return 0;
    scanner::Sha256 hasher;
    // One buffer per thread, reused from call to call.
    static thread_local scanner::ChunkBuffer buffer;
    while (const std::size_t n = scanner::read_chunk(reader, buffer)) {
      hasher.update(std::span<const std::uint8_t>(buffer.data(), n));
    }
    hex = scanner::digest_hex(hasher.finish());
  } catch (const Error&) {
    return 0;
  }
  // Stored before the lookup, so the caller gets the digest of an unknown file as well.
  if (digest != nullptr) *digest = hex;
  const auto entry = signatures::lookup(db, hex);
  if (!entry) return 0;
  signals.push_back("Target SHA-256 matches known malware: " + entry->name);
  return 100;
}

std::uint32_t check_target_hash(const std::optional<std::string>& target, Signals& signals) {
  if (!target) return 0;
  // Held in a local so that what *db refers to is not released by this call while the file is
  // being hashed.
  const auto db = signatures::current_db();
  return check_target_hash(target, *db, signals);
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // Cuts only at the first byte of the character after the limit, so no character is split and
    // text of exactly the limit stays whole. With limit 3, "abcd" becomes "abc…", four characters
    // in all.
    if (chars == limit) return std::string(text.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(text);
}

}  // namespace korvanel::persistence
