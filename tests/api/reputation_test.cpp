/*
 * Checks the reputation lookup from question to cached row, using a fake cloud server, a SQLite
 * cache in a temporary folder and a clock the tests move by hand. A check either answers from a
 * fresh row, whose sources read "cache", or asks the cloud at a path ending in the lower-case
 * digest and stores what it could read. The tests tell the two apart by the answer's sources and
 * by the number of hits on that path. Failed lookups must come back as the unknown reputation and
 * leave no row behind.
 */
#include "api/reputation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "fake_cloud.h"
#include "support/test_support.h"

namespace korvanel::api::reputation {
namespace {

using testing::FakeCloud;

// Start of the test clock in Unix seconds, the unit of cached_at. The clock itself is set in
// milliseconds, hence the factor of 1000 wherever it is set.
constexpr std::int64_t kT0 = 1'700'000'000;

// 60 + 4 = 64 hexadecimal digits, all lower case, with letters among them so that the capital form
// is a different text.
const std::string kHash = std::string(60, 'a') + "0f9e";

// The extra text goes in just before the closing brace, so it has to bring its own leading comma,
// as in R"(,"score":0.5)".
std::string answer_json(const std::string& hash, const std::string& extra = "") {
  return R"({"hash":")" + hash +
         R"(","verdict":"malicious","detection_count":41,"engines_total":70,)"
         R"("first_seen":"2023-02-01","family":"Emotet","sources":["vt","mb"])" +
         extra + "}";
}

// Has to match the fields of answer_json value for value: the tests compare whole records.
Reputation cloud_answer(const std::string& hash) {
  return Reputation{hash, "malicious", 41, 70, "2023-02-01", "Emotet", {"vt", "mb"}};
}

// What the same answer looks like once it comes from the table: first_seen has no column there and
// is lost, and the sources are replaced by "cache".
Reputation from_cache(const std::string& hash) {
  return Reputation{hash, "malicious", 41, 70, std::nullopt, "Emotet", {"cache"}};
}

// GoogleTest builds a new fixture for each test, so each one starts with its own database, fake
// cloud and clock at kT0.
class ReputationTest : public ::testing::Test {
 protected:
  ReputationTest() : db(db::open_store(dir / "reputation_cache.db", REPUTATION_MIGRATIONS)) {}

  // Builds a new lookup for each call, so the lookup object itself carries nothing from one check
  // to the next; passing nullptr runs it without a cache.
  ReputationLookup lookup(db::Database* cache) const {
    return ReputationLookup(cache, client, cloud.base_url(), clock);
  }
  Reputation check(const std::string& hash) { return lookup(db.get()).check(hash); }

  std::string path_for(const std::string& hash) const { return "/api/reputation/" + hash; }
  // Counts requests on the exact lower-case path when given kHash; a request made with the
  // capitals would be counted elsewhere and miss here.
  int asked(const std::string& hash) const { return cloud.hits(path_for(hash)); }
  std::int64_t rows() { return db->lock()->query_int64("SELECT COUNT(*) FROM reputation_cache"); }
  void sql(const std::string& text) { db->lock()->execute_batch(text); }

  // Must stay declared before db: the constructor opens the database inside this folder, and
  // destruction in reverse order closes it before the folder object goes.
  testing::TempDir dir;
  std::unique_ptr<db::Database> db;
  FakeCloud cloud;
  cloud::HttpClient client;
  ManualClock clock{kT0 * 1000};
};

// A digest is exactly 64 hexadecimal digits. The cases miss that by one character either way, by a
// "g" in the last place, or by 64 spaces, which have the right length only.
TEST_F(ReputationTest, TextsThatAreNotADigestAnswerUnknownWithoutAsking) {
  const std::string cases[] = {"ABC",
                               std::string(63, 'a'),
                               std::string(65, 'a'),
                               std::string(63, 'a') + "g",
                               std::string(64, ' '),
                               ""};
  for (const std::string& text : cases) {
    const Reputation r = check(text);
    EXPECT_EQ(r, unknown_reputation(text)) << text;
  }
  // Even a refused text comes back in lower case in the hash field.
  EXPECT_EQ(check("ABC").hash, "abc");
  EXPECT_TRUE(cloud.requests().empty());
  // Comparing the dumped text pins the order of the keys as well, and that missing values are
  // written as null instead of being left out.
  EXPECT_EQ(unknown_reputation("ABC").to_json().dump(),
            R"({"hash":"abc","verdict":"unknown","detection_count":0,"engines_total":0,)"
            R"("first_seen":null,"family":null,"sources":[]})");
}

TEST_F(ReputationTest, AnswerIsAskedInLowerCaseCachedAndReusedForADay) {
  cloud.set(path_for(kHash), 200, answer_json(kHash));
  std::string upper = kHash;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The first check asks the cloud and the second is answered by the row, both for the capital
  // form; the single hit on the lower-case path shows that the question was lowered before it was
  // sent.
  EXPECT_EQ(check(upper), cloud_answer(kHash));
  EXPECT_EQ(check(upper).to_json().dump(),
            R"({"hash":")" + kHash +
                R"(","verdict":"malicious","detection_count":41,"engines_total":70,)"
                R"("first_seen":null,"family":"Emotet","sources":["cache"]})");
  EXPECT_EQ(asked(kHash), 1);

  // The age limit is inclusive: 86400 seconds after storing, the row still answers, and at 86401
  // the cloud is asked again.
  clock.set_unix_ms((kT0 + 86400) * 1000);
  EXPECT_EQ(check(kHash), from_cache(kHash)) << "exactly a day old is still fresh";
  EXPECT_EQ(asked(kHash), 1);

  clock.set_unix_ms((kT0 + 86401) * 1000);
  EXPECT_EQ(check(kHash), cloud_answer(kHash));
  EXPECT_EQ(asked(kHash), 2);
  // The query has no WHERE clause, so it reads the refreshed stamp of the one digest stored here:
  // the second answer's time, in seconds.
  EXPECT_EQ(db->lock()->query_int64("SELECT cached_at FROM reputation_cache"), kT0 + 86401);
}

// Only first_seen and family may be absent or null. Other keys must be present with the right
// type, unknown keys are ignored, and a repeated key spoils the whole answer.
TEST_F(ReputationTest, StrictReadingOfTheAnswer) {
  struct Case {
    const char* name;
    std::string body;
    bool readable;
  };
  const std::string h = kHash;
  // An object left open after a trailing comma; each case that uses it adds the remaining keys and
  // the closing brace. The duplicate-key case works because a verdict is already in here.
  const std::string head = R"({"hash":")" + h + R"(","verdict":"clean",)";
  // The counts are unsigned 32-bit integers: 4294967296 is 2^32, one more than the largest value,
  // and 1.0 is refused for being written as a float.
  const Case cases[] = {
      {"complete", answer_json(h), true},
      {"extra keys", answer_json(h, R"(,"score":0.5)"), true},
      {"no first_seen or family", head + R"("detection_count":0,"engines_total":70,"sources":[]})",
       true},
      {"null first_seen and family",
       head +
           R"("detection_count":0,"engines_total":70,"first_seen":null,"family":null,"sources":[]})",
       true},
      {"no sources", head + R"("detection_count":0,"engines_total":70})", false},
      {"null sources", head + R"("detection_count":0,"engines_total":70,"sources":null})", false},
      {"negative count", head + R"("detection_count":-1,"engines_total":70,"sources":[]})", false},
      {"count above u32", head + R"("detection_count":4294967296,"engines_total":70,"sources":[]})",
       false},
      {"float count", head + R"("detection_count":1.0,"engines_total":70,"sources":[]})", false},
      {"count as text", head + R"("detection_count":"1","engines_total":70,"sources":[]})", false},
      {"duplicate key",
       head + R"("verdict":"x","detection_count":0,"engines_total":70,"sources":[]})", false},
      {"family of the wrong type",
       head + R"("detection_count":0,"engines_total":70,"family":3,"sources":[]})", false},
      {"not json", "<html>", false},
      {"array", "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the row stored by an earlier readable case would answer and the new body would
    // never be fetched.
    sql("DELETE FROM reputation_cache");
    cloud.set(path_for(h), 200, c.body);
    const Reputation r = check(h);
    if (c.readable) {
      EXPECT_NE(r.verdict, "unknown");
      EXPECT_EQ(rows(), 1);
    } else {
      EXPECT_EQ(r, unknown_reputation(h));
      EXPECT_EQ(rows(), 0) << "a failed lookup stores nothing";
    }
  }
  const Reputation sparse =
      parse_reputation(head + R"("detection_count":0,"engines_total":70,"sources":[]})");
  EXPECT_FALSE(sparse.first_seen);
  EXPECT_FALSE(sparse.family);
}

// The body is a readable answer in each of these cases, so only the status or the cut transfer can
// make the lookup fail.
TEST_F(ReputationTest, CloudFailuresGiveUnknownAndAreAskedAgain) {
  struct Case {
    const char* name;
    FakeCloud::Reply reply;
  };
  const Case cases[] = {
      {"404", {404, answer_json(kHash), FakeCloud::Mode::Normal}},
      {"500", {500, answer_json(kHash), FakeCloud::Mode::Normal}},
      {"redirect status without location", {304, answer_json(kHash), FakeCloud::Mode::Normal}},
      {"body cut short", {200, answer_json(kHash), FakeCloud::Mode::Truncated}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.set(path_for(kHash), c.reply);
    // The count is taken per case and must grow by two: a failure is not remembered, so the second
    // check asks again.
    const int before = asked(kHash);
    EXPECT_EQ(check(kHash), unknown_reputation(kHash));
    EXPECT_EQ(check(kHash), unknown_reputation(kHash));
    EXPECT_EQ(asked(kHash), before + 2);
    EXPECT_EQ(rows(), 0);
  }

  // The inner scope destroys this server and keeps only its address, which gives a URL whose
  // server has gone away.
  std::string gone_url;
  {
    FakeCloud gone;
    gone_url = gone.base_url();
  }
  EXPECT_EQ(ReputationLookup(db.get(), client, gone_url, clock).check(kHash),
            unknown_reputation(kHash));
  EXPECT_EQ(ReputationLookup(db.get(), client, "", clock).check(kHash), unknown_reputation(kHash));
}

// The hash in the answer is compared with the one asked for, ignoring case; an answer for a
// different digest is neither returned nor cached.
TEST_F(ReputationTest, AnAnswerAboutAnotherFileIsAFailedLookup) {
  const std::string other = std::string(64, 'b');
  cloud.set(path_for(kHash), 200, answer_json(other));
  EXPECT_EQ(check(kHash), unknown_reputation(kHash));
  EXPECT_EQ(rows(), 0);

  // The same digest written in capitals is the same file: answered as written, cached under the
  // question.
  std::string upper = kHash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  cloud.set(path_for(kHash), 200, answer_json(upper));
  EXPECT_EQ(check(kHash).hash, upper);
  EXPECT_EQ(check(kHash), from_cache(kHash));
}

// Rows are read more leniently than cloud answers: a count that is null, negative or text becomes
// 0 and the row still counts. An unreadable cached_at makes the row unusable, as its age is
// unknown.
TEST_F(ReputationTest, CachedRowsAreReadLeniently) {
  struct Case {
    const char* name;
    std::string values;  // detection_count, engines_total, family, cached_at
    std::optional<Reputation> answer;
  };
  const std::string t = std::to_string(kT0);
  // The future stamp gives an age of -999999 seconds, which is below the one-day limit, so that
  // row is fresh.
  const Case cases[] = {
      {"null counts", "NULL, NULL, NULL, " + t,
       Reputation{kHash, "v", 0, 0, std::nullopt, std::nullopt, {"cache"}}},
      {"negative and text counts", "-5, 'x', 'Fam', " + t,
       Reputation{kHash, "v", 0, 0, std::nullopt, "Fam", {"cache"}}},
      {"stamped in the future", "1, 2, NULL, " + std::to_string(kT0 + 999999),
       Reputation{kHash, "v", 1, 2, std::nullopt, std::nullopt, {"cache"}}},
      {"cached_at as text", "1, 2, NULL, 'yesterday'", std::nullopt},
  };
  // With the cloud answering 404, a row that is passed over shows up as the unknown reputation and
  // cannot be mistaken for a cached answer.
  cloud.set(path_for(kHash), 404, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The INSERT names no columns, so the values must follow the table's order: hash, verdict,
    // detection_count, engines_total, family, cached_at.
    sql("DELETE FROM reputation_cache; INSERT INTO reputation_cache VALUES ('" + kHash +
        "', 'v', " + c.values + ");");
    EXPECT_EQ(check(kHash), c.answer.value_or(unknown_reputation(kHash)));
  }
}

TEST_F(ReputationTest, WithoutACacheEveryLookupAsksTheCloud) {
  cloud.set(path_for(kHash), 200, answer_json(kHash));
  EXPECT_EQ(lookup(nullptr).check(kHash), cloud_answer(kHash));
  EXPECT_EQ(lookup(nullptr).check(kHash), cloud_answer(kHash));
  EXPECT_EQ(asked(kHash), 2);
}

// Pins the stored layout, which the positional INSERT in the lenient-row test also depends on.
TEST_F(ReputationTest, SchemaIsOneTableAtVersionOne) {
  auto connection = db->lock();
  EXPECT_EQ(connection->query_int64("PRAGMA user_version"), 1);
  auto columns = connection->prepare(
      "SELECT name, type, pk, \"notnull\" FROM pragma_table_info('reputation_cache')");
  std::vector<std::string> seen;
  while (columns.step()) {
    // Each entry ends in two digits, the primary-key position and then the NOT NULL flag: "hash
    // TEXT 10" is the key without a NOT NULL of its own.
    seen.push_back(columns.column_text(0) + " " + columns.column_text(1) + " " +
                   std::to_string(columns.column_int64(2)) +
                   std::to_string(columns.column_int64(3)));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "hash TEXT 10", "verdict TEXT 01", "detection_count INTEGER 00",
                      "engines_total INTEGER 00", "family TEXT 00", "cached_at INTEGER 01"}));
  // SQLite makes its own sqlite_autoindex entry for a text primary key, so those are left out of
  // the count.
  EXPECT_EQ(connection->query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                                    "name NOT LIKE 'sqlite_autoindex%'"),
            0);
}

TEST(ReputationBaseUrlTest, TheEnvironmentVariableIsUsedAsItIs) {
  ::unsetenv("KORVANEL_CLOUD_BASE_URL");
  EXPECT_EQ(base_url(), cloud::built_in_cloud_base_url());
  for (const char* value : {"http://127.0.0.1:9/", ""}) {
    ::setenv("KORVANEL_CLOUD_BASE_URL", value, 1);
    // The value comes back unaltered, final slash included, and a change to the environment takes
    // effect on the next call.
    EXPECT_EQ(base_url(), value);
  }
  ::setenv("KORVANEL_CLOUD_BASE_URL", "http://\xff", 1);
  // The byte 0xFF cannot occur in UTF-8, so the variable is ignored and the built-in address is
  // used.
  EXPECT_EQ(base_url(), cloud::built_in_cloud_base_url()) << "not valid text";
  ::unsetenv("KORVANEL_CLOUD_BASE_URL");
}

}  // namespace
}  // namespace korvanel::api::reputation
