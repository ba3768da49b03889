/*
 * Fixes the JSON text of threat hits and scan results down to key order, spacing and escapes, and
 * checks that the readers take it back unchanged. Most tests build a value from sample_hit, write
 * it, compare parts of the text and parse it again, so a change on one side alone fails. Optional
 * keys are covered both ways: left out when there is nothing to say, and read as defaults when
 * absent.
 */
#include "scanner/threat_hit.h"

#include <gtest/gtest.h>

namespace korvanel::scanner {
namespace {

ThreatHit sample_hit() {
  // The path holds a quote, a backslash and a line end, and the description ends in the control
  // byte 01, so each kind of JSON escape occurs at least once.
  return {"/home/u/a \"b\"\\c\n.exe",
          "Trojan.X",
          "High",
          std::string(64, 'a'),
          "hash",
          "Known malware family 'Trojan.X' (SHA-256 match)\x01"};
}

TEST(ThreatHitJson, WritesKeysInFieldOrderCompactlyWithEscapes) {
  EXPECT_EQ(threats_json_text(std::vector<ThreatHit>{sample_hit()}),
            R"([{"path":"/home/u/a \"b\"\\c\n.exe","signature_name":"Trojan.X","severity":"High",)"
            R"("hash":")" +
                std::string(64, 'a') +
                R"(","match_type":"hash","description":"Known malware family 'Trojan.X' )"
                R"((SHA-256 match)\u0001"}])");
  EXPECT_EQ(threats_json_text({}), "[]");
}

TEST(ThreatHitJson, PathsWithInvalidUtf8AreWrittenLossily) {
  ThreatHit hit = sample_hit();
  hit.path = "/tmp/\xff.bin";
  // The byte ff cannot occur in UTF-8; it is replaced by U+FFFD, which is EF BF BD, so the output
  // stays valid JSON.
  EXPECT_NE(json::dump_compact(to_json(hit)).find("/tmp/\xEF\xBF\xBD.bin"), std::string::npos);
}

TEST(ScanResultJson, WritesItsCancelledFlagAndReadsItBack) {
  for (const bool cancelled : {false, true}) {
    const ScanResult result{"/home/u", {sample_hit(), sample_hit()}, 12, 3456, cancelled, 0,
                            std::nullopt, 0};
    const std::string text = scan_result_json_text(result);
    // rfind with position 0 tests for a prefix: it gives 0 when the text starts this way.
    EXPECT_EQ(text.rfind(R"({"path":"/home/u","threats":[{"path":)", 0), 0u) << text;
    const std::string tail =
        std::string(R"(],"files_scanned":12,"duration_ms":3456,"cancelled":)") +
        (cancelled ? "true" : "false") + R"(,"files_unreadable":0,"files_left_out":[]})";
    EXPECT_NE(text.find(tail), std::string::npos) << text;
    EXPECT_EQ(read_scan_result(json::parse(text)), result);
  }
}

TEST(ScanResultJson, AResultWithoutCancelledReadsAsNotCancelled) {
  const ScanResult read =
      read_scan_result(json::parse(R"({"path":"/p","threats":[],"files_scanned":1,"duration_ms":2})"));
  EXPECT_FALSE(read.cancelled);
  EXPECT_EQ(read.files_scanned, 1u);
}

TEST(ScanResultJson, WritesItsKeysInOrderAndReadsBack) {
  // No record error and no oversized files, so neither key may appear between files_unreadable and
  // files_left_out.
  ScanResult result{"/home/u", {sample_hit(), sample_hit()}, 12, 3456, false, 2, std::nullopt, 0};
  std::string text = scan_result_json_text(result);
  EXPECT_EQ(text.rfind(R"({"path":"/home/u","threats":[{"path":)", 0), 0u) << text;
  EXPECT_NE(
      text.find(
          R"(],"files_scanned":12,"duration_ms":3456,"cancelled":false,"files_unreadable":2,"files_left_out":[]})"),
      std::string::npos)
      << text;
  EXPECT_EQ(read_scan_result(json::parse(text)), result);

  // The record error only when the scan could not be recorded; null reads as none.
  result.record_error = "database or disk is full";
  text = scan_result_json_text(result);
  EXPECT_NE(
      text.find(
          R"("files_unreadable":2,"record_error":"database or disk is full","files_left_out":[]})"),
      std::string::npos)
      << text;
  EXPECT_EQ(read_scan_result(json::parse(text)), result);
  // This text lacks the counters, which must read as zero.
  const ScanResult older = read_scan_result(json::parse(
      R"({"path":"p","threats":[],"files_scanned":1,"duration_ms":2,"record_error":null})"));
  EXPECT_EQ(older.files_unreadable, 0u);
  EXPECT_EQ(older.record_error, std::nullopt);
  EXPECT_EQ(older.files_too_large, 0u);
  EXPECT_EQ(older.folders_unreadable, 0u);

  // Files left out for their size come last, only when there were some.
  result.files_too_large = 3;
  text = scan_result_json_text(result);
  EXPECT_NE(
      text.find(
          R"("record_error":"database or disk is full","files_too_large":3,"files_left_out":[]})"),
      std::string::npos)
      << text;
  EXPECT_EQ(read_scan_result(json::parse(text)), result);

  // So do the folders that could not be listed, read back apart from the files.
  result.folders_unreadable = 4;
  text = scan_result_json_text(result);
  EXPECT_NE(text.find(R"("files_too_large":3,"folders_unreadable":4,"files_left_out":[]})"),
            std::string::npos)
      << text;
  EXPECT_EQ(read_scan_result(json::parse(text)), result);
}

TEST(ThreatHitReader, RoundTripsAndRejectsMalformedLists) {
  // The default-constructed hit shows that a hit nobody filled in also survives the trip.
  const std::vector<ThreatHit> hits = {sample_hit(), ThreatHit{}};
  EXPECT_EQ(parse_threat_hits(threats_json_text(hits)), hits);

  // Columns count from 1 and point at the last character read: in the duplicate case, 19 is the
  // closing quote of the second key, and in the missing field case, 83 is the closing brace.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"path":"a"})", "invalid type: map, expected a sequence at line 1 column 12"},
      {R"([{"path":"a","signature_name":"s","severity":"High","hash":"h","match_type":"hash"}])",
       "missing field `description` at line 1 column 83"},
      {R"([{"path":1}])", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"([{"path":"a","path":"b"}])", "duplicate field `path` at line 1 column 19"},
  };
  for (const auto& [text, error] : bad) {
    try {
      parse_threat_hits(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const json::Error& e) {
      EXPECT_STREQ(e.what(), error) << text;
    }
  }
}

}  // namespace
}  // namespace korvanel::scanner
