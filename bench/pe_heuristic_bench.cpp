/*
 * Builds small PE32 images in memory and times pe_analysis::analyze_bytes on them against a run of
 * plain substring searches. For each text, a body is repeated up to the requested size, wrapped in
 * headers, analyzed, then searched marker by marker, and one JSON object is printed. A run counts
 * just when the image parses with score 0 and no marker is found, since a hit would mean other
 * work was timed. Exit code 2 means bad arguments, 1 an unexpected result.
 */
#include "pe_heuristic_bench.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>

#include "scanner/pe_analysis.h"

namespace korvanel::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Writes the low `width` bytes of value in little-endian order, as PE fields need: 0x14c with
// width 2 becomes 4c 01. The string must already reach offset + width, because nothing here grows
// it.
void put(std::string& bytes, std::size_t offset, std::uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

// A PE32 image with one data section holding `body`.
std::string image_of(const std::string& body) {
  constexpr std::size_t kHeaders = 0x200;
  std::string image(kHeaders, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  put(image, 0x3c, 0x40, 4);
  // The explicit length keeps the two NUL bytes, which a plain literal would lose.
  image.replace(0x40, 4, std::string("PE\0\0", 4));
  put(image, 0x44, 0x14c, 2);   // machine
  put(image, 0x46, 1, 2);       // one section
  put(image, 0x54, 0xe0, 2);    // SizeOfOptionalHeader
  put(image, 0x56, 0x0102, 2);  // executable, 32-bit
  // The signature at 0x40 takes 4 bytes and the file header 20, so the optional header starts at
  // 0x58.
  const std::size_t optional = 0x58;
  put(image, optional, 0x10b, 2);
  put(image, optional + 28, 0x400000, 4);
  put(image, optional + 32, 0x1000, 4);
  put(image, optional + 36, 0x200, 4);
  // The image size is the section's address plus the body rounded up to a 0x1000 page: a body of
  // 0x1001 bytes gives 0x3000.
  put(image, optional + 56, 0x1000 + ((body.size() + 0xfff) & ~std::size_t{0xfff}), 4);
  put(image, optional + 60, kHeaders, 4);
  put(image, optional + 68, 3, 2);
  put(image, optional + 92, 16, 4);
  // The section table follows the 0xe0 bytes declared above, at 0x138, and its one 40-byte entry
  // ends at 0x160, inside the headers.
  const std::size_t table = optional + 0xe0;
  image.replace(table, 5, ".data");
  put(image, table + 8, body.size(), 4);
  put(image, table + 12, 0x1000, 4);
  put(image, table + 16, body.size(), 4);
  put(image, table + 20, kHeaders, 4);
  put(image, table + 36, 0xC0000040, 4);
  return image + body;
}

constexpr std::array<std::string_view, 13> kMarkers = {
    "UPX!",  "UPX0",    "UPX1",    "Themida", ".themida", "VMProtect", ".vmp0",
    ".vmp1", "MPRESS1", "MPRESS2", "ASPack",  ".aspack",  ".petite"};

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

bool is_pe_heuristic_mode(std::string_view mode) { return mode == "pe-heuristic"; }

int run_pe_heuristic_mode(int argc, char** argv) {
  std::size_t mib = 48;
  if (argc > 3) return 2;
  if (argc == 3) {
    try {
      mib = std::stoul(argv[2]);
    } catch (const std::exception&) {
      return 2;
    }
    if (mib == 0 || mib > 50) return 2;
  }
  // Near-misses of every word, and the words' first bytes alone (where a search for one word at
  // a time stops at nearly every byte).
  struct Text {
    std::string_view name;
    std::string_view unit;
  };
  constexpr std::array<Text, 2> kTexts = {{
      {"near-misses",
       "UPX Themis VMPro .vmp MPRESS ASPac .aspac .petit Virtual Write CreateRemote "},
      {"first-bytes", "UUTT..VVMMAA.U.T.V.M.A.C.W"},
  }};
  std::cout << "{\"mib\":" << mib << ",\"texts\":[";
  for (std::size_t t = 0; t < kTexts.size(); ++t) {
    std::string body;
    // The fill stops 0x200 bytes short, so headers and body together never pass the requested
    // size.
    body.reserve(mib << 20);
    while (body.size() + kTexts[t].unit.size() <= (mib << 20) - 0x200) body += kTexts[t].unit;
    const std::string image = image_of(body);

    Clock::time_point start = Clock::now();
    const auto result = pe_analysis::analyze_bytes(image);
    const std::uint64_t ms = ms_since(start);
    if (!result || result->score != 0) {
      std::cerr << "korvanel-bench: the image was not read as meant\n";
      return 1;
    }
    start = Clock::now();
    std::size_t found = 0;
    for (const std::string_view marker : kMarkers) {
      found += std::string_view(image).find(marker) != std::string_view::npos ? 1 : 0;
    }
    const std::uint64_t separate_ms = ms_since(start);
    if (found != 0) return 1;
    // A run under one millisecond makes this zero, so the rate is then printed as 0 instead of
    // divided. 48 MiB in 250 ms gives 192.
    const double seconds = static_cast<double>(ms) / 1000.0;
    std::cout << (t == 0 ? "" : ",") << "{\"text\":\"" << kTexts[t].name << "\",\"ms\":" << ms
              << ",\"mib_per_s\":"
              << (ms == 0 ? 0 : static_cast<std::uint64_t>(static_cast<double>(mib) / seconds))
              << ",\"separate_finds_ms\":" << separate_ms << "}";
  }
  std::cout << "]}\n";
  return 0;
}

}  // namespace korvanel::bench
