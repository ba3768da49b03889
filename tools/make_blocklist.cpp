// make_blocklist: writes a malicious_urls.bin blocklist from a text list, and imports the
// URLhaus "Online Malicious URL Blocklist" into such a list.
//
//   make_blocklist LIST OUTPUT                  (LIST may be "-" for standard input)
//   make_blocklist --from-urlhaus FILTER LIST
//
// Each line of the list is one host or URL; blank lines and lines starting with '#' are skipped.
// Every line must give a host the way the program reads records (a line that does not is an error,
// so a typo cannot silently drop an entry). The file holds the normalized hosts sorted and each
// once, which the program loads without sorting.
//
// --from-urlhaus rewrites LIST from FILTER, the list in uBlock Origin's filter syntax
// (urlhaus-filter-online.txt): the lines of LIST up to and including kImportMarker stay (the
// program's own test entries), everything after it is replaced by the filter's hosts and
// addresses. The filter's rules for single URLs ("||host/path^$all") are left out: the program
// blocks whole hosts, and those rules name pages on shared hosts (github.com, drive.google.com)
// that must not be blocked whole.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "network/blocklist.h"
#include "platform/file_io.h"
#include "util/text.h"

namespace {

constexpr std::string_view kImportMarker =
    "# --- imported from URLhaus (Online Malicious URL Blocklist) below; do not edit by hand ---";

std::string read_whole(const std::string& path) {
  try {
    return korvanel::file_io::read_file(path);
  } catch (const std::exception&) {
    throw std::runtime_error(fmt::format("cannot read {}", path));
  }
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    lines.push_back(text.substr(0, eol));
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return lines;
}

// The new list: what `list` holds up to the marker, the marker, a note naming the filter's
// source, licence and date, then the filter's hosts and addresses, sorted and each once.
std::string import_urlhaus(std::string_view filter, std::string_view list) {
  std::string out;
  bool marker_seen = false;
  for (const std::string_view line : lines_of(list)) {
    out.append(line).push_back('\n');
    if (korvanel::text::trim(line) == kImportMarker) {
      marker_seen = true;
      break;
    }
  }
  if (!marker_seen) out.append(kImportMarker).push_back('\n');

  std::vector<std::string> hosts;
  std::string updated;
  std::size_t skipped_rules = 0;
  int number = 0;
  for (const std::string_view raw : lines_of(filter)) {
    ++number;
    const std::string_view line = korvanel::text::trim(raw);
    if (line.empty()) continue;
    if (line.front() == '!') {
      if (line.starts_with("! Updated:")) updated = korvanel::text::trim(line.substr(10));
      continue;
    }
    if (line.starts_with("||") || line.find_first_of("/^$*|") != std::string_view::npos) {
      ++skipped_rules;
      continue;
    }
    auto host = korvanel::network::normalize_host(line);
    if (!host) throw std::runtime_error(fmt::format("filter line {}: no host in \"{}\"", number, line));
    hosts.push_back(std::move(*host));
  }
  if (hosts.empty()) throw std::runtime_error("the filter holds no hosts");
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  const auto addresses = static_cast<std::size_t>(
      std::count_if(hosts.begin(), hosts.end(), korvanel::network::is_address));
  out.append(fmt::format(
      "# Source: URLhaus by abuse.ch, as the Online Malicious URL Blocklist "
      "(https://gitlab.com/malware-filter/urlhaus-filter), updated {}; CC0 1.0 Universal.\n"
      "# {} host names and {} IPv4 addresses; {} rules for single URLs left out.\n",
      updated.empty() ? "(no date)" : updated, hosts.size() - addresses, addresses,
      skipped_rules));
  for (const std::string& host : hosts) out.append(host).push_back('\n');
  return out;
}

std::vector<std::string> parse_list(std::istream& in) {
  std::vector<std::string> hosts;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string_view text = korvanel::text::trim(line);
    if (text.empty() || text.front() == '#') continue;
    auto host = korvanel::network::normalize_host(text);
    if (!host) throw std::runtime_error(fmt::format("line {}: no host in \"{}\"", number, text));
    hosts.push_back(std::move(*host));
  }
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--from-urlhaus") {
    try {
      const std::string list = std::filesystem::exists(argv[3]) ? read_whole(argv[3]) : "";
      korvanel::file_io::write_file(argv[3], import_urlhaus(read_whole(argv[2]), list));
    } catch (const std::exception& failure) {
      std::cerr << "make_blocklist: " << failure.what() << '\n';
      return 1;
    }
    return 0;
  }
  if (argc != 3) {
    std::cerr << "usage: make_blocklist LIST OUTPUT\n       make_blocklist --from-urlhaus FILTER LIST\n";
    return 2;
  }
  try {
    const std::string_view input = argv[1];
    std::vector<std::string> hosts;
    if (input == "-") {
      hosts = parse_list(std::cin);
    } else {
      std::ifstream in{std::string(input), std::ios::binary};
      if (!in) throw std::runtime_error(fmt::format("cannot read {}", input));
      hosts = parse_list(in);
    }
    if (hosts.size() > UINT32_MAX) throw std::runtime_error("too many hosts");
    const std::vector<std::string_view> records(hosts.begin(), hosts.end());
    korvanel::file_io::write_file(argv[2], korvanel::network::encode_blocklist(records));
  } catch (const std::exception& failure) {
    std::cerr << "make_blocklist: " << failure.what() << '\n';
    return 1;
  }
  return 0;
}
