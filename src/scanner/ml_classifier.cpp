/*
 * Scores a PE file by points for traits of its bytes and headers, and turns the sum into a
 * verdict. A path enters at classify, which reads it; classify_bytes turns away what does not
 * parse as PE; classify_image passes one vector through the feature functions in turn, and
 * score_features adds up what they appended. The feature functions defined here append an entry
 * only when a threshold is passed, so an empty breakdown scores 0. to_json and top_features only
 * render a finished result. Nothing is kept between calls except a constant list of lowered
 * keywords.
 */
#include "scanner/ml_classifier.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "scanner/ml_structure.h"
#include "scanner/pe_analysis.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/text.h"

namespace korvanel::ml {
namespace {

// Both limits are compared with the raw sum of points and are inclusive: 65 is LikelyMalicious, 64
// and 40 are Suspicious, 39 is Benign.
constexpr std::int64_t kLikelyMaliciousFrom = 65;
constexpr std::int64_t kSuspiciousFrom = 40;
constexpr std::size_t kTopFeatures = 5;

constexpr std::size_t kWindowStart = 1024;
constexpr std::size_t kWindowSize = 4096;
constexpr std::size_t kMinWindowedSize = 17'408;  // the skipped KiB plus four windows
// Bounds the entropy work on large files: 4001 windows of 4096 bytes after the first 1024 reach
// about 15.6 MiB into the file, and bytes beyond that are not measured.
constexpr std::size_t kMaxWindows = 4001;

constexpr std::size_t kMinStringLength = 6;
// The strings examined per file, drawn from slices of the file so that a flood of strings in one
// part of it cannot hide what the others hold.
constexpr std::size_t kMaxStrings = 20'001;
constexpr std::size_t kStringSlices = 64;

// Matched ignoring ASCII case.
constexpr std::array<std::string_view, 15> kStringKeywords = {
    "cmd.exe /c",        "powershell -e",     "powershell -enc", "powershell -EncodedCommand",
    "schtasks",          "rundll32",          "regsvr32",        "mshta",
    "vssadmin delete",   "shadowcopy",        "bcdedit",         "DownloadString",
    "Invoke-Expression", "Invoke-WebRequest", "FromBase64String"};

using ByteCounts = std::array<std::uint64_t, 256>;

// The cast matters where char is signed: byte 0xff would otherwise become index -1.
ByteCounts count_bytes(std::string_view bytes) {
  ByteCounts counts{};
  for (const char c : bytes) ++counts[static_cast<unsigned char>(c)];
  return counts;
}

// `whole` must not be zero; feature_histogram returns on an empty file before it gets here.
double percent(std::uint64_t part, std::uint64_t whole) {
  return static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

// 0x20..0x7e, in one comparison.
bool is_printable(char c) { return static_cast<unsigned char>(c - 0x20) < 0x5f; }

// The '=' of the padding counts wherever it stands, and the '-' and '_' of the URL-safe alphabet
// do not count.
bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Calls `visit` with each printable run of at least kMinStringLength bytes, in file order.
// Written to avoid a branch on each byte's class, which binary data makes unpredictable: this
// runs twice over every file of up to 50 MiB.
template <typename Visit>
void for_each_printable_run(std::string_view bytes, Visit&& visit) {
  // The length of the printable run that ends just before byte i, so a run is reported at the
  // first byte that breaks it, with i - run as its start.
  std::size_t run = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const bool printable = is_printable(bytes[i]);
    // The length is tested first: it is long only inside text, where bytes stay printable.
    if (run >= kMinStringLength && !printable) visit(i - run, bytes.substr(i - run, run));
    // A mask: the conditional form compiles to a jump.
    run = (run + 1) & (std::size_t{0} - printable);
  }
  // A run that reaches the end of the bytes has no byte after it to break it, so the loop never
  // reports it.
  if (run >= kMinStringLength) visit(bytes.size() - run, bytes.substr(bytes.size() - run));
}

// The printable runs to examine: all of them when there are at most kMaxStrings; otherwise
// kMaxStrings at most, each slice of the file (by where a run starts) given an equal share, a
// slice with fewer runs than its share giving the rest to the others, and a slice with more
// contributing runs spread evenly over it. Two passes over the bytes, whatever the file holds.
std::vector<std::string_view> printable_strings(std::string_view bytes) {
  // Rounded up so that start / slice stays below kStringSlices and within the arrays: 130 bytes
  // give slices of 3, and the last byte, 129, falls in slice 43. Rounding down would give 2, and
  // index 64.
  const std::size_t slice =
      std::max<std::size_t>(1, (bytes.size() + kStringSlices - 1) / kStringSlices);
  std::array<std::size_t, kStringSlices> found{};
  std::size_t total = 0;
  for_each_printable_run(bytes, [&](std::size_t start, std::string_view) {
    ++found[start / slice];
    ++total;
  });
  // The strings are views into `bytes`, in file order, and are valid only as long as those bytes
  // are.
  std::vector<std::string_view> strings;
  strings.reserve(std::min(total, kMaxStrings));
  if (total <= kMaxStrings) {
    for_each_printable_run(bytes, [&](std::size_t, std::string_view s) { strings.push_back(s); });
    return strings;
  }
  // Slices with the fewest runs are settled first, so that what they leave of their share is known
  // before the fuller slices get theirs.
  std::array<std::size_t, kStringSlices> order{};
  for (std::size_t i = 0; i < kStringSlices; ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return found[a] < found[b]; });
  std::array<std::size_t, kStringSlices> share{};
  std::size_t left = kMaxStrings;
  for (std::size_t k = 0; k < kStringSlices; ++k) {
    const std::size_t i = order[k];
    // An equal part of what is left among the slices not yet settled. The first may take 20001 /
    // 64 = 312; if it holds only 12 runs, 19989 are left and the next may take 19989 / 63 = 317.
    // No share exceeds what is left, so together they stay within kMaxStrings.
    share[i] = std::min(found[i], left / (kStringSlices - k));
    left -= share[i];
  }
  std::array<std::size_t, kStringSlices> seen{};
  for_each_printable_run(bytes, [&](std::size_t start, std::string_view s) {
    const std::size_t i = start / slice;
    // With a share of 2 out of 5 runs, (j + 1) * 2 / 5 goes 0, 0, 1, 1, 2 for j from 0 to 4, so
    // runs 2 and 4 are taken. When the share equals the count, it rises at each run and all are
    // taken. found[i] is not zero here, as the first pass counted this same run.
    const std::size_t j = seen[i]++;
    // The j-th run of the slice is taken when it starts a new share-th of the slice's runs.
    if ((j + 1) * share[i] / found[i] > j * share[i] / found[i]) strings.push_back(s);
  });
  return strings;
}

}  // namespace

std::string_view verdict_text(ClassifierVerdict verdict) {
  switch (verdict) {
    case ClassifierVerdict::Benign:
      return "Benign";
    case ClassifierVerdict::Suspicious:
      return "Suspicious";
    case ClassifierVerdict::LikelyMalicious:
      return "LikelyMalicious";
  }
  // Reached only by a value outside the enumerators, which the language allows an enum to hold.
  return "Benign";
}

// The breakdown keeps the order in which the features were appended, whatever their points;
// top_features is what ranks them.
nlohmann::ordered_json to_json(const ClassifierResult& result) {
  Json features = Json::array();
  for (const Feature& f : result.feature_breakdown) {
    Json entry;
    entry["category"] = f.category;
    entry["points"] = f.points;
    entry["detail"] = f.detail;
    features.push_back(std::move(entry));
  }
  Json json;
  json["score"] = result.score;
  json["verdict"] = verdict_text(result.verdict);
  json["feature_breakdown"] = std::move(features);
  json["model_version"] = result.model_version;
  return json;
}

// The verdict comes from the sum before it is clamped. The sum is taken before `features` is moved
// into the result, which leaves the parameter without its entries.
ClassifierResult score_features(std::vector<Feature> features) {
  std::int64_t sum = 0;
  for (const Feature& f : features) sum += f.points;
  ClassifierResult result;
  result.feature_breakdown = std::move(features);
  result.model_version = std::string(kModelVersion);
  result.verdict = sum >= kLikelyMaliciousFrom ? ClassifierVerdict::LikelyMalicious
                   : sum >= kSuspiciousFrom    ? ClassifierVerdict::Suspicious
                                               : ClassifierVerdict::Benign;
  // Clamped before narrowing: a sum of 260 gives 100, where the cast alone would wrap to 4.
  result.score = static_cast<std::uint8_t>(std::clamp<std::int64_t>(sum, 0, 100));
  return result;
}

// Nothing when the bytes lack the "MZ" magic, which is tested first to spare other files the
// parse, or when the parse fails.
std::optional<ClassifierResult> classify_bytes(std::string_view bytes,
                                               std::uint64_t now_unix_secs) {
  if (bytes.size() < 2 || bytes.substr(0, 2) != "MZ") return std::nullopt;
  const std::optional<pe::PeFile> image = pe::parse(bytes);
  if (!image) return std::nullopt;
  return classify_image(bytes, *image, now_unix_secs);
}

// `image` must be the parse of these same `bytes`, which is not checked. The order of the calls is
// the order of the breakdown, and it decides which of two features with equal points top_features
// puts first.
ClassifierResult classify_image(std::string_view bytes, const pe::PeFile& image,
                                std::uint64_t now_unix_secs) {
  std::vector<Feature> features;
  feature_section_entropy(image.sections, features);
  feature_histogram(bytes, features);
  feature_byte_entropy(bytes, features);
  // Scored as the PE heuristic scores them: a library is not marked for what it provides.
  feature_import_categories(pe_analysis::scored_imports(image), features);
  feature_strings(bytes, features);
  feature_section_names(image.sections, features);
  feature_import_count(image.imports.count, features);
  feature_header(image, now_unix_secs, features);
  feature_resources(image.sections, bytes.size(), features);
  feature_signature(image, features);
  return score_features(std::move(features));
}

// The clock is read only here; the functions below it take the time as an argument, so a caller
// can score the same bytes for a fixed moment.
std::optional<ClassifierResult> classify(const std::filesystem::path& path) {
  const std::optional<std::string> bytes = pe::read_candidate(path);
  if (!bytes) return std::nullopt;
  return classify_bytes(*bytes, now_unix_secs());
}

// Sorts a copy, so the breakdown keeps its order, and the stable sort keeps ties in that order.
// Entries of zero or fewer points are left out, so there may be fewer than kTopFeatures texts,
// each like "entropy.max=22".
std::vector<std::string> top_features(const std::vector<Feature>& features) {
  std::vector<Feature> sorted = features;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Feature& a, const Feature& b) { return a.points > b.points; });
  std::vector<std::string> texts;
  for (const Feature& f : sorted) {
    if (texts.size() == kTopFeatures) break;
    if (f.points > 0) texts.push_back(fmt::format("{}={}", f.category, f.points));
  }
  return texts;
}

double shannon_entropy(std::string_view bytes) { return pe::shannon_entropy(bytes); }

// Up to three features, which add up: sections at 7.8 and 7.2 give 22 for the maximum, 10 for the
// mean of 7.5 and 8 for two above 7.0, and that 40 is already Suspicious.
void feature_section_entropy(const std::vector<pe::Section>& sections, std::vector<Feature>& out) {
  std::size_t measured = 0;
  std::size_t above_seven = 0;
  double sum = 0.0;
  double max = 0.0;
  std::string max_name;
  for (const pe::Section& section : sections) {
    // A section without a measured entropy is left out of the mean too, rather than pulling it
    // down as a zero.
    if (!section.entropy) continue;
    const double entropy = *section.entropy;
    ++measured;
    sum += entropy;
    if (entropy > 7.0) ++above_seven;
    if (entropy >= max) {  // on a tie the later section is named
      max = entropy;
      max_name = pe::display_name(section);
    }
  }
  // Also keeps the mean below from dividing by zero.
  if (measured == 0) return;
  if (max > 7.5) {
    out.push_back(
        {"entropy.max",
         fmt::format("section '{}' entropy {:.2f} (likely packed/encrypted)", max_name, max), 22});
  } else if (max > 7.0) {
    out.push_back({"entropy.max", fmt::format("max section entropy {:.2f}", max), 8});
  }
  const double mean = sum / static_cast<double>(measured);
  if (mean > 6.8) {
    out.push_back({"entropy.mean", fmt::format("mean section entropy {:.2f}", mean), 10});
  }
  if (above_seven >= 2) {
    out.push_back(
        {"entropy.high_count", fmt::format("{} sections with entropy > 7.0", above_seven), 8});
  }
}

void feature_histogram(std::string_view bytes, std::vector<Feature>& out) {
  const std::uint64_t n = bytes.size();
  if (n == 0) return;
  const ByteCounts counts = count_bytes(bytes);
  std::uint64_t printable = 0;
  std::uint64_t high = 0;
  for (std::size_t v = 0x20; v <= 0x7e; ++v) printable += counts[v];
  for (std::size_t v = 0x80; v <= 0xff; ++v) high += counts[v];
  const std::uint64_t top = *std::max_element(counts.begin(), counts.end());
  const double dn = static_cast<double>(n);
  if (static_cast<double>(printable) / dn < 0.15 && static_cast<double>(high) / dn > 0.55 &&
      static_cast<double>(top) / dn < 0.04) {
    out.push_back({"histogram.packed_signature",
                   fmt::format("high-byte ratio {:.0f}%, ascii ratio {:.0f}%, top1 byte {:.1f}% "
                               "(random-like)",
                               percent(high, n), percent(printable, n), percent(top, n)),
                   12});
  }
  // Only files above 50 KiB are held to this: one of 60,000 bytes gets the points with fewer than
  // 1,200 zero bytes.
  if (n > 51'200 && static_cast<double>(counts[0]) / dn < 0.02) {
    out.push_back(
        {"histogram.no_zero_padding",
         fmt::format("zero-byte ratio only {:.2f}% (unusual for native PE)", percent(counts[0], n)),
         6});
  }
}

void feature_byte_entropy(std::string_view bytes, std::vector<Feature>& out) {
  // Guards the subtraction below, which is unsigned and would wrap on a file shorter than
  // kWindowStart, and ensures at least four windows for the ratios to divide by.
  if (bytes.size() < kMinWindowedSize) return;
  // A last piece shorter than a window is dropped: 20,000 bytes give 18,976 / 4096 = 4 windows.
  const std::size_t windows = std::min((bytes.size() - kWindowStart) / kWindowSize, kMaxWindows);
  std::size_t high = 0;
  std::size_t low = 0;
  for (std::size_t i = 0; i < windows; ++i) {
    const double entropy =
        shannon_entropy(bytes.substr(kWindowStart + i * kWindowSize, kWindowSize));
    // Whole buckets, so the low test below takes in entropies up to just under 3, while the high
    // one starts at exactly 7.
    const double bucket = std::clamp(std::floor(entropy), 0.0, 8.0);
    if (bucket >= 7.0) ++high;
    if (bucket <= 2.0) ++low;
  }
  const double hr = static_cast<double>(high) / static_cast<double>(windows);
  const double lr = static_cast<double>(low) / static_cast<double>(windows);
  if (hr > 0.5) {
    out.push_back({"byte_entropy.mostly_high",
                   fmt::format("{:.0f}% of file in entropy >= 7 buckets ({} of {} windows)",
                               hr * 100.0, high, windows),
                   14});
  } else if (hr > 0.25) {
    out.push_back({"byte_entropy.mostly_high",
                   fmt::format("{:.0f}% of file in entropy >= 7 buckets", hr * 100.0), 6});
  }
  // Added on top of the feature above: with 6 high and 2 low windows of 10, a file gets 14 and 10
  // points.
  if (hr > 0.2 && lr > 0.15) {
    out.push_back({"byte_entropy.bimodal",
                   fmt::format("bimodal: {:.0f}% low-entropy + {:.0f}% high-entropy windows "
                               "(stub+payload pattern)",
                               lr * 100.0, hr * 100.0),
                   10});
  }
}

void feature_strings(std::string_view bytes, std::vector<Feature>& out) {
  // Lowered once, on the first call; the language makes this initialization safe when several
  // threads arrive together.
  static const std::vector<std::string> keywords = [] {
    std::vector<std::string> lowered;
    for (const std::string_view k : kStringKeywords) lowered.push_back(text::ascii_lower(k));
    return lowered;
  }();

  std::size_t powershell = 0;
  std::size_t keyword = 0;
  std::size_t base64 = 0;
  std::size_t high_entropy = 0;
  std::size_t urls = 0;
  for (const std::string_view s : printable_strings(bytes)) {
    const std::string lower = text::ascii_lower(s);
    // Matched with case, unlike the keywords, and counted once per string however many addresses
    // it holds.
    if (contains(s, "http://") || contains(s, "https://")) ++urls;
    // "-enc" also covers the long -EncodedCommand; the space in "-e " keeps other options that
    // begin with e from matching. Such a string usually counts as a keyword as well: "powershell
    // -enc" earns 18 and 4 points.
    if (contains(lower, "powershell") && (contains(lower, "-enc") || contains(lower, "-e "))) {
      ++powershell;
    }
    if (std::any_of(keywords.begin(), keywords.end(),
                    [&](const std::string& k) { return contains(lower, k); })) {
      ++keyword;
    }
    if (s.size() >= 64) {
      const auto b64 = static_cast<std::size_t>(std::count_if(s.begin(), s.end(), is_base64_char));
      // At 64 characters, 61 must be of the alphabet (95.3%); 60 are too few (93.75%).
      if (static_cast<double>(b64) / static_cast<double>(s.size()) > 0.95) ++base64;
    }
    // Entropy is bounded by length: 24 bytes reach at most log2(24), about 4.58, so a string that
    // short passes only when nearly all its bytes differ.
    if (s.size() >= 24 && shannon_entropy(s) > 4.5) ++high_entropy;
  }

  if (powershell > 0) {
    out.push_back({"strings.powershell_encoded",
                   fmt::format("{} encoded PowerShell command(s)", powershell), 18});
  }
  if (keyword > 0) {
    // Four points a string up to 16, reached at four strings; the minimum is taken before the
    // cast, so a large count cannot overflow the points.
    out.push_back({"strings.suspicious_keywords",
                   fmt::format("{} suspicious shell/lolbin string(s)", keyword),
                   static_cast<std::int32_t>(std::min<std::size_t>(4 * keyword, 16))});
  }
  if (base64 >= 2) {
    out.push_back(
        {"strings.base64_blobs", fmt::format("{} large base64-like blob(s)", base64), 10});
  } else if (base64 == 1) {
    out.push_back({"strings.base64_blobs", "1 base64-like blob", 4});
  }
  if (high_entropy >= 50) {
    out.push_back({"strings.high_entropy",
                   fmt::format("{} high-entropy strings (possible obfuscation)", high_entropy), 8});
  }
  if (urls >= 10) out.push_back({"strings.urls", fmt::format("{} URL strings", urls), 4});
}

}  // namespace korvanel::ml
