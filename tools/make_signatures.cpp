// make_signatures: writes a signatures.bin database from a text list.
//
//   make_signatures LIST OUTPUT      (LIST may be "-" for standard input)
//
// Each line of the list is "<sha256 hex> <severity> <name>": the severity is Test, Suspicious,
// High or Critical (any case) or a code 0-255, the name is the rest of the line (it may hold
// blanks and may be empty). Blank lines and lines starting with '#' are skipped. Records are
// written in list order; the loader sorts them itself.
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_io.h"
#include "signatures/signature_db.h"
#include "util/text.h"

namespace {

using korvanel::signatures::Digest;

struct Record {
  Digest digest;
  std::uint8_t severity;
  std::string name;
};

// Names are tried before digits, so "High" and "2" give the same code. Leading zeros pass: "007"
// is 7, while "256" and "-1" give nullopt.
std::optional<std::uint8_t> parse_severity(std::string_view word) {
  using korvanel::text::ascii_iequals;
  if (ascii_iequals(word, "test")) return 0;
  if (ascii_iequals(word, "suspicious")) return 1;
  if (ascii_iequals(word, "high")) return 2;
  if (ascii_iequals(word, "critical")) return 3;
  // Three digits at most keep the sum below 1000, so it cannot overflow before the range check.
  if (word.empty() || word.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// Takes the next word off the front of rest, along with just one blank after it. From "2  My File"
// it returns "2" and leaves " My File", so further blanks stay part of the name. The result points
// into the caller's line.
std::string_view next_word(std::string_view& rest) {
  const std::size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const std::size_t end = rest.find_first_of(" \t");
  const std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return word;
}

std::vector<Record> parse_list(std::istream& in) {
  std::vector<Record> records;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // getline strips only the newline; the carriage return of a CRLF line would otherwise end up
    // in the name, which is not trimmed.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view rest = line;
    const std::string_view digest_text = next_word(rest);
    // Testing the first word rather than the line also skips indented comments and lines of
    // blanks.
    if (digest_text.empty() || digest_text.front() == '#') continue;
    const auto digest = korvanel::signatures::parse_sha256_hex(digest_text);
    if (!digest) throw std::runtime_error(fmt::format("line {}: not a SHA-256 digest", number));
    const auto severity = parse_severity(next_word(rest));
    if (!severity) throw std::runtime_error(fmt::format("line {}: unknown severity", number));
    // encode ends each name with a NUL, so one inside the name would cut it short and misalign the
    // records after it.
    if (rest.find('\0') != std::string_view::npos) {
      throw std::runtime_error(fmt::format("line {}: name holds a NUL byte", number));
    }
    if (rest.size() > korvanel::signatures::kMaxNameBytes) {
      throw std::runtime_error(fmt::format("line {}: name longer than {} bytes", number,
                                           korvanel::signatures::kMaxNameBytes));
    }
    // The name must be copied, since rest is a view of line, which the next getline overwrites.
    records.push_back({*digest, *severity, std::string(rest)});
  }
  return records;
}

// Shifting puts the low byte first whatever the host's byte order: 258 becomes 02 01 00 00.
void append_u32_le(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

// Layout: 8-byte tag, the number 1, the record count, then per record the digest, one severity
// byte and the NUL-terminated name. Names vary in length, so a record's position is known only by
// walking those before it.
std::string encode(const std::vector<Record>& records) {
  // The explicit length keeps the three NULs; without it the string would stop after "KVSIG".
  std::string out("KVSIG\0\0\0", 8);
  append_u32_le(out, 1);
  append_u32_le(out, static_cast<std::uint32_t>(records.size()));
  for (const Record& record : records) {
    out.append(reinterpret_cast<const char*>(record.digest.data()), record.digest.size());
    out.push_back(static_cast<char>(record.severity));
    out.append(record.name);
    out.push_back('\0');
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_signatures LIST OUTPUT\n";
    return 2;
  }
  try {
    const std::string_view input = argv[1];
    std::vector<Record> records;
    if (input == "-") {
      records = parse_list(std::cin);
    } else {
      std::ifstream in{std::string(input), std::ios::binary};
      if (!in) throw std::runtime_error(fmt::format("cannot read {}", input));
      records = parse_list(in);
    }
    // The count field has 32 bits, and encode narrows the size without a check of its own.
    if (records.size() > UINT32_MAX) throw std::runtime_error("too many records");
    // Reached only once the whole list has parsed, so a bad line leaves an existing output file as
    // it was.
    korvanel::file_io::write_file(argv[2], encode(records));
  } catch (const std::exception& failure) {
    std::cerr << "make_signatures: " << failure.what() << '\n';
    return 1;
  }
  return 0;
}
