// make_blocklist: writes a malicious_urls.bin blocklist from a text list.
//
//   make_blocklist LIST OUTPUT      (LIST may be "-" for standard input)
//
// Each line of the list is one host or URL; blank lines and lines starting with '#' are skipped.
// Every line must give a host the way the program reads records (a line that does not is an error,
// so a typo cannot silently drop an entry). The file holds the normalized hosts sorted and each
// once, which the program loads without sorting.
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "network/blocklist.h"
#include "platform/file_io.h"
#include "util/text.h"

namespace {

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
  if (argc != 3) {
    std::cerr << "usage: make_blocklist LIST OUTPUT\n";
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
