// The static feature classifier ("heuristic-v2"): scores a PE file from 0 to 100 without running
// it. Ten extractors each append findings (`Feature`) for what they see in the raw bytes or the PE
// structure; the sum of their points gives the verdict and, clamped, the score.
//
// This header holds the frame and the four byte-level extractors; the six structure extractors
// are in ml_structure.h. Everything is a pure function of its inputs and safe to call from many
// threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/pe_file.h"

namespace korvanel::ml {

inline constexpr std::string_view kModelVersion = "heuristic-v2";

struct Feature {
  std::string category;  // dotted rule key, e.g. "entropy.max"
  std::string detail;    // explanation with the measured values
  std::int32_t points = 0;
};

enum class ClassifierVerdict { Benign, Suspicious, LikelyMalicious };

struct ClassifierResult {
  std::vector<Feature> feature_breakdown;  // extractor order
  std::string model_version;
  ClassifierVerdict verdict = ClassifierVerdict::Benign;
  std::uint8_t score = 0;  // raw sum clamped to 0..100
};

// "Benign", "Suspicious" or "LikelyMalicious".
std::string_view verdict_text(ClassifierVerdict verdict);

// {"score", "verdict", "feature_breakdown": [{"category", "points", "detail"}], "model_version"};
// the type is korvanel::Json (util/json.h), declared here without the full JSON header.
nlohmann::ordered_json to_json(const ClassifierResult& result);

// The result for the file at `path`; nothing when it is not a regular file of at most 50 MiB
// starting with "MZ" that parses as a PE image, or cannot be read.
std::optional<ClassifierResult> classify(const std::filesystem::path& path);

// The same for content already in memory; `now_unix_secs` is the clock the header rule compares
// the link time stamp with.
std::optional<ClassifierResult> classify_bytes(std::string_view bytes, std::uint64_t now_unix_secs);

// The same for content already parsed: `image` is `pe::parse(bytes)`, shared with the PE
// heuristic so that a file is parsed once.
ClassifierResult classify_image(std::string_view bytes, const pe::PeFile& image,
                                std::uint64_t now_unix_secs);

// Verdict and score from the features found (the raw sum of their points).
ClassifierResult score_features(std::vector<Feature> features);

// Up to five "category=points" texts: highest points first (ties keep the list's order), only
// features with more than 0 points.
std::vector<std::string> top_features(const std::vector<Feature>& features);

// Shannon entropy in bits per byte; 0 for no bytes.
double shannon_entropy(std::string_view bytes);

// Byte-level extractors, in the order the classifier runs them among the others.
// Reads each section's entropy as the PE reader measured it over the section's mapped bytes.
void feature_section_entropy(const std::vector<pe::Section>& sections, std::vector<Feature>& out);
void feature_histogram(std::string_view bytes, std::vector<Feature>& out);
void feature_byte_entropy(std::string_view bytes, std::vector<Feature>& out);
void feature_strings(std::string_view bytes, std::vector<Feature>& out);

}  // namespace korvanel::ml
