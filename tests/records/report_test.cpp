/*
 * Checks the HTML report of a stored scan, from small text helpers up to files on disk. The page
 * tests hand a ScanRecord made in memory straight to render_report and search the resulting text,
 * with one comparing the whole page to a golden file. The store tests go the longer way:
 * build_report_html reads the row by id and then asks for the signature count, save_report puts
 * that page at a chosen path, and open_report writes it into the app's reports folder and requests
 * a window. Pages show local times, so a test that compares them exactly fixes the process's time
 * zone first.
 */
#include "records/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <limits>
#include <optional>

#include "store_fixture.h"

namespace korvanel::report {
namespace {

using korvanel::testing::error_of;

constexpr std::int64_t kNow = 1'772'884'800'000;  // 2026-03-07 12:00:00 UTC

// Sets the process's time zone for one test and puts the old one back.
class TimeZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. tzset
  // makes the C library read the variable again. The zone belongs to the whole process, so the
  // object has to outlive each formatting call that depends on it.
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    // An unset TZ means the system's zone while an empty one means UTC, so a variable that was not
    // there has to be removed, not blanked.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Holds nothing when TZ was not set.
  std::optional<std::string> old_;
};

// One JSON object, without the list brackets, so callers can join several with commas. extra
// follows the hash and must start with its own comma; passing "" leaves match_type and description
// out. Values are not escaped.
std::string threat(std::string_view name, std::string_view severity,
                   std::string_view extra = R"(,"match_type":"hash","description":"d")") {
  return "{\"path\":\"/p/" + std::string(name) + "\",\"signature_name\":\"" + std::string(name) +
         "\",\"severity\":\"" + std::string(severity) + "\",\"hash\":\"" + std::string(64, '0') +
         "\"" + std::string(extra) + "}";
}

// threats_found is independent of the list, so a test can let the two disagree. 61,500 ms is both
// the duration and the gap between start and finish.
history::ScanRecord scan(std::string threats_json, std::int64_t threats_found = 1) {
  history::ScanRecord s;
  s.id = 12;
  s.started_at = kNow - 61'500;
  s.finished_at = kNow;
  s.root_path = "/home/u/Downloads";
  s.files_scanned = 1234;
  s.threats_found = threats_found;
  s.duration_ms = 61'500;
  s.threats_json = std::move(threats_json);
  return s;
}

ReportFigures figures() { return {4321, "linux x86_64", "0.1.3"}; }

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // Moves on by one character after a hit, so overlapping matches would be counted too.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The order in which the given pieces first appear; fails when one is missing.
void expect_in_order(const std::string& page, std::initializer_list<std::string_view> pieces) {
  // The search resumes behind the previous piece, so pieces cannot overlap and a piece listed
  // twice has to occur twice. ASSERT_NE leaves only this helper; the calling test carries on.
  std::size_t from = 0;
  for (std::string_view piece : pieces) {
    const auto at = page.find(piece, from);
    ASSERT_NE(at, std::string::npos) << "missing after offset " << from << ": " << piece;
    from = at + piece.size();
  }
}

TEST(ReportText, SeverityOrderIgnoresAsciiCase) {
  // Medium and Suspicious share rank 2. Whatever is not a known word, including an empty text or
  // "critical " with its trailing blank, ranks last as 4.
  const std::pair<std::string_view, int> cases[] = {
      {"Critical", 0}, {"CRITICAL", 0}, {"high", 1}, {"Medium", 2},   {"Suspicious", 2},
      {"low", 3},      {"Test", 4},     {"", 4},     {"critical ", 4}};
  for (const auto& [text, order] : cases) EXPECT_EQ(severity_order(text), order) << text;
}

TEST(ReportText, EscapesTheFourHtmlCharactersOnly) {
  // The apostrophe stays as it is, so escaped values may only be placed in attributes with double
  // quotes.
  EXPECT_EQ(escape_html("<a href=\"x\">Tom & Jerry's</a>"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry's&lt;/a&gt;");
  // Text that already looks escaped is escaped again, so each value must pass through here exactly
  // once.
  EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");
}

TEST(ReportText, CapitalizesTheFirstCharacterByFullUnicodeRules) {
  // The result can have more letters than the input: the sharp s, bytes C3 9F, becomes "SS". The
  // characters after the first stay untouched, so "HIGH" is not lowered.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"high", "High"},
      {"HIGH", "HIGH"},
      {"\xC3\x9F"
       "x",
       "SSx"},
      {"\xC3\xA9lan", "\xC3\x89lan"},
      {"1abc", "1abc"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(capitalize(in), out) << in;
}

TEST(ReportText, DurationsUseWholeUnits) {
  // Below 1,000 the value is printed in milliseconds, negative ones included. Above that fractions
  // are cut, not rounded: 1,999 gives 1s. 3,723,000 is 3,600 + 120 + 3 seconds, hence 1h 2m 3s,
  // and once hours appear, zero minutes and seconds are still written.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "0 ms"},
      {999, "999 ms"},
      {1'000, "1s"},
      {1'999, "1s"},
      {59'999, "59s"},
      {60'000, "1m 0s"},
      {61'500, "1m 1s"},
      {3'599'999, "59m 59s"},
      {3'600'000, "1h 0m 0s"},
      {3'723'000, "1h 2m 3s"},
      {-5, "-5 ms"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(duration_text(ms), text) << ms;
}

TEST(ReportText, LocalTimesCarryTheOffsetAndNeverFailOnExtremes) {
  {
    TimeZone utc("UTC0");
    // Years beyond four digits carry a sign, as does the year before 0000, reached one millisecond
    // before its start. The 64-bit extremes are outside what can be converted and give a dash
    // instead of an error.
    const std::pair<std::int64_t, std::string_view> cases[] = {
        {0, "1970-01-01 00:00:00 +00:00"},
        {-1, "1969-12-31 23:59:59 +00:00"},  // floor, not truncation
        {kNow, "2026-03-07 12:00:00 +00:00"},
        {253'402'300'800'000, "+10000-01-01 00:00:00 +00:00"},
        {-62'167'219'200'001, "-0001-12-31 23:59:59 +00:00"},
        {std::numeric_limits<std::int64_t>::max(), "\u2014"},
        {std::numeric_limits<std::int64_t>::min(), "\u2014"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(format_local_time(ms), text) << ms;
  }
  {
    // Summer time starts on the last Sunday of March in this rule, so 7 March is still one hour
    // ahead of UTC.
    TimeZone cet("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(format_local_time(kNow), "2026-03-07 13:00:00 +01:00");
  }
  {
    // In POSIX zone strings a positive number lies west of Greenwich, so +5:30 prints as -05:30
    // and noon becomes 06:30.
    TimeZone west("XYZ+5:30");
    EXPECT_EQ(format_local_time(kNow), "2026-03-07 06:30:00 -05:30");
  }
}

TEST(ReportPage, CleanScanShowsTheCleanBoxAndTheStoredCount) {
  TimeZone utc("UTC0");
  const std::string page = render_report(scan("[]", 0), figures());
  EXPECT_EQ(count(page, "<div class=\"clean\">No threats detected in this scan.</div>"), 1u);
  EXPECT_EQ(count(page, "class=\"threat\""), 0u);
  // The colour of the risk card is written into the page's style rules, so it is searched there
  // and not beside the label.
  EXPECT_NE(page.find(".card.risk .value { color: #10b981; }"), std::string::npos);
  expect_in_order(page, {"Threats found</div>", "<div class=\"value\">0</div>", "Risk level</div>",
                         "<div class=\"value\">Clean</div>"});
}

struct RiskCase {
  std::string threats;
  std::string_view label;
  std::string_view colour;
};

TEST(ReportPage, RiskComesFromTheMostSevereThreat) {
  // The label comes from the best rank in the list, wherever that threat stands. Suspicious shares
  // its rank with Medium and is shown under that label.
  const RiskCase cases[] = {
      {threat("a", "low") + "," + threat("b", "Critical"), "Critical", "#ef4444"},
      {threat("a", "HIGH"), "High", "#f97316"},
      {threat("a", "Suspicious") + "," + threat("b", "suspicious"), "Medium", "#f59e0b"},
      {threat("a", "Low"), "Low", "#eab308"},
      // Something was found: an unranked severity such as EICAR's is low, never clean.
      {threat("a", "Test"), "Low", "#eab308"},
      {threat("a", "Test") + "," + threat("b", "High"), "High", "#f97316"},
  };
  for (const auto& c : cases) {
    const std::string page = render_report(scan("[" + c.threats + "]"), figures());
    EXPECT_NE(page.find("<div class=\"value\">" + std::string(c.label) + "</div>"),
              std::string::npos)
        << c.threats;
    EXPECT_NE(page.find(".card.risk .value { color: " + std::string(c.colour) + "; }"),
              std::string::npos)
        << c.threats;
  }
}

TEST(ReportPage, GroupsAreRunsOfEqualSeverityInStableOrder) {
  const std::string page =
      render_report(scan("[" + threat("s1", "Suspicious") + "," + threat("c1", "Critical") + "," +
                         threat("s2", "Suspicious") + "]"),
                    figures());
  // Sorting by rank brings c1 to the front and both suspicious threats together, so two headings
  // remain. The sort must be stable to keep s1 before s2.
  EXPECT_EQ(count(page, "<h3 class=\"sev-group"), 2u);
  expect_in_order(page, {"<h3 class=\"sev-group sev-critical\">Critical</h3>", ">c1<",
                         "<h3 class=\"sev-group sev-suspicious\">Suspicious</h3>", ">s1<", ">s2<"});

  // High, low, HIGH: High and HIGH share the group headed by the first of them.
  const std::string mixed =
      render_report(scan("[" + threat("h1", "High") + "," + threat("l1", "low") + "," +
                         threat("h2", "HIGH") + "]"),
                    figures());
  // Grouping ignores case, but each badge keeps the spelling stored for its own threat. Low comes
  // after h2 although it stood between the two high ones in the list.
  expect_in_order(mixed, {"<h3 class=\"sev-group sev-high\">High</h3>", ">h1<",
                          "badge badge-high\">High<", ">h2<", "badge badge-high\">HIGH<",
                          "</div>\n    <h3 class=\"sev-group sev-low\">Low</h3>", ">l1<"});

  // A severity without a colour rule keeps its own suffix.
  const std::string test = render_report(scan("[" + threat("e", "Test") + "]"), figures());
  EXPECT_NE(test.find("<h3 class=\"sev-group sev-test\">Test</h3>"), std::string::npos);
}

TEST(ReportPage, ThreatCardShowsShortHashAndFallbacks) {
  const std::string hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string page =
      render_report(scan(R"([{"path":"/p","signature_name":"S","severity":"High","hash":")" + hash +
                         R"("},{"path":"/q","signature_name":"T","severity":"High","hash":"abc",)"
                         R"("match_type":"yara_rule","description":null}])"),
                    figures());
  // The card shows the first 16 characters, while data-hash keeps all 64 for the copy button.
  EXPECT_NE(page.find("<dd class=\"mono\">0123456789abcdef\u2026<button class=\"copy\" "
                      "data-hash=\"" +
                      hash + "\""),
            std::string::npos);
  EXPECT_NE(page.find(">abc\u2026<button"), std::string::npos);  // the mark is always added
  // The two ampersands of the script are escaped because they stand in an attribute; the browser
  // turns them back before it runs the code.
  EXPECT_NE(page.find("onclick=\"navigator.clipboard&amp;&amp;navigator.clipboard.writeText("
                      "this.dataset.hash)\">copy</button>"),
            std::string::npos);
  // A missing match type shows a dash, whereas a missing or null description leaves an empty
  // element.
  expect_in_order(page, {"<dt>Match type</dt>\n          <dd>\u2014</dd>",
                         "<dt>Description</dt>\n          <dd></dd>", "<dd>yara_rule</dd>",
                         "<dt>Description</dt>\n          <dd></dd>"});
}

TEST(ReportPage, ValuesFromScannedFilesAreEscaped) {
  const std::string hostile_name = "<script>alert(1)</script>";
  const std::string hostile_path = "/tmp/\\\"><img src=x onerror=alert(2)>&co.exe";
  // Built with the JSON library because threat() does not escape, and the quotes and backslash
  // here must survive the way through the stored text.
  Json threats = Json::array();
  threats.push_back({{"path", hostile_path},
                     {"signature_name", hostile_name},
                     {"severity", "<b>High"},
                     {"hash", "\"onmouseover=\"alert(3)"},
                     {"match_type", "<i>"},
                     {"description", "a & b <c>"}});
  history::ScanRecord s = scan(json::dump_compact(threats));
  s.root_path = hostile_path;
  const std::string page = render_report(s, figures());

  // These searches cover the whole page, so they also require that the template itself uses none
  // of these tags in this form.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  EXPECT_EQ(page.find("data-hash=\"\"onmouseover"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // Once as the scan's target and once as the threat's path, both escaped.
  EXPECT_EQ(count(page, "/tmp/\\&quot;&gt;&lt;img src=x onerror=alert(2)&gt;&amp;co.exe"), 2u);
  EXPECT_NE(page.find("data-hash=\"&quot;onmouseover=&quot;alert(3)\""), std::string::npos);
  // The severity also becomes part of a class name, in lower case, so it needs escaping there as
  // well as in the visible text.
  EXPECT_NE(page.find("class=\"badge badge-&lt;b&gt;high\">&lt;b&gt;High<"), std::string::npos);
  EXPECT_NE(page.find("<dd>a &amp; b &lt;c&gt;</dd>"), std::string::npos);
}

// A right-to-left override or a line break in a scanned name is shown as a code, for the target
// and for each threat, so the name reads as it is stored.
TEST(ReportPage, ControlCharactersOfPathsAreShownVisibly) {
  Json threats = Json::array();
  threats.push_back({{"path", "/home/u/evil\u202Etxt.exe"},
                     {"signature_name", "Test.EICAR"},
                     {"severity", "High"},
                     {"hash", std::string(64, '0')}});
  threats.push_back({{"path", "/home/u/a\nb\u2066.pdf"},
                     {"signature_name", "Test.EICAR"},
                     {"severity", "High"},
                     {"hash", std::string(64, '0')}});
  history::ScanRecord s = scan(json::dump_compact(threats), 2);
  s.root_path = "/home/u/\u202Dscan\t<dir>";
  const std::string page = render_report(s, figures());
  // The tab is searched for in the whole page, so the template may not be indented with tabs
  // either.
  for (const char* hidden : {"\u202E", "\u202D", "\u2066", "/home/u/a\n", "\t"}) {
    EXPECT_EQ(page.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_NE(page.find(">/home/u/evil[U+202E]txt.exe<"), std::string::npos);
  EXPECT_NE(page.find(">/home/u/a[U+000A]b[U+2066].pdf<"), std::string::npos);
  // Both treatments apply to the same name: control characters become codes in brackets and the
  // angle brackets become entities.
  EXPECT_NE(page.find(">/home/u/[U+202D]scan[U+0009]&lt;dir&gt;<"), std::string::npos);
}

TEST(ReportPage, UnreadableThreatListMeansNoThreatsListedAndAnUnknownRisk) {
  // The three texts fail in different ways: no JSON, JSON that is not a list, and an item that
  // lacks required keys. The figure 5 comes from the record's own count, which does not depend on
  // the list.
  for (const char* text : {"not json", "{\"a\":1}", "[{\"path\":\"/p\"}]"}) {
    const std::string page = render_report(scan(text, 5), figures());
    EXPECT_NE(page.find("No threats detected in this scan."), std::string::npos) << text;
    // Five were counted: the page cannot call that clean.
    EXPECT_NE(page.find("<div class=\"value\">Unknown</div>"), std::string::npos) << text;
    EXPECT_NE(page.find("<div class=\"value\">5</div>"), std::string::npos) << text;
  }
}

TEST(ReportPage, ACancelledScanSaysSoAboveItsFigures) {
  history::ScanRecord s = scan("[]", 0);
  const std::string complete = render_report(s, figures());
  // Looks for the attribute and not the bare word, which a style rule could contain as well.
  EXPECT_EQ(complete.find("class=\"cancelled\""), std::string::npos);
  s.cancelled = true;
  const std::string cancelled = render_report(s, figures());
  expect_in_order(cancelled, {"</header>", "<div class=\"cancelled\">This scan was cancelled",
                              "<div class=\"summary\">"});
}

TEST(ReportPage, IsSelfContained) {
  const std::string page = render_report(scan("[" + threat("a", "High") + "]"), figures());
  for (const char* outside :
       {"src=\"http", "href=\"http", "<link", "<script src", "@import", "url(http"}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  // The number of YARA rules is not among the figures passed in, so its place shows a dash.
  expect_in_order(page,
                  {"<!DOCTYPE html>\n<html lang=\"en\">", "<meta charset=\"utf-8\">",
                   "<title>Korvanel Scan Report \u2014 #12</title>", "<style>", "</style>",
                   "aria-label=\"Korvanel\"", "<dd>linux x86_64</dd>", "<dd>0.1.3</dd>",
                   "<dd>4321 hashes</dd>", "<dt>YARA rules loaded</dt><dd>\u2014</dd>",
                   "Generated by Korvanel. Privacy-first: no data left this device.", "</html>\n"});
}

// The whole page for a scan with mixed severities, in UTC. Set KORVANEL_UPDATE_GOLDEN=1 to
// rewrite the file after an intended change, and look at the difference before keeping it.
TEST(ReportPage, MatchesTheGoldenPage) {
  TimeZone utc("UTC0");
  // The six threats are unsorted and include a null description, one entry without either optional
  // field and severities in lower case, so grouping and fallbacks all meet on one page.
  history::ScanRecord s = scan(
      "[" + threat("Trojan.Generic", "High") + "," +
          threat("EICAR-Test-File", "Test", R"(,"match_type":"hash","description":null)") + "," +
          threat("Ransom.Locky", "Critical") + "," + threat("Packed.UPX", "Suspicious") + "," +
          threat("Adware.Toolbar", "low", "") + "," + threat("Heur.Dropper", "medium") + "]",
      6);
  s.duration_ms = 3'723'000;
  // Moved along with the duration so the times stay consistent: 12:00:00 less 1h 2m 3s is
  // 10:57:57.
  s.started_at = kNow - s.duration_ms;
  const std::string page = render_report(s, figures());

  const std::filesystem::path golden =
      std::filesystem::path(KORVANEL_RECORDS_TEST_DIR) / "golden/report_mixed.html";
  // Writing comes before the comparison, so a run with the variable set compares the page with
  // itself and proves nothing about the change.
  if (std::getenv("KORVANEL_UPDATE_GOLDEN")) testing::write_text(golden, page);
  EXPECT_EQ(page, testing::read_text(golden));
}

// Stores one scan, which gets id 1, in a new database for each test. asked_ counts calls of
// entries(), so a test can tell whether the signature count was requested.
class ReportStoreTest : public ::testing::Test {
 protected:
  ReportStoreTest() : file_(history::HISTORY_MIGRATIONS, kNow), history_(*file_.db, file_.clock) {
    history_.record("/home/u/Downloads", "[" + threat("a", "High") + "]", 1, 10, 250);
  }

  std::uint64_t entries() {
    ++asked_;
    return 77;
  }

  testing::StoreFile file_;
  history::HistoryStore history_;
  int asked_ = 0;
  // Captures this, so the function is valid only as long as the fixture object.
  std::function<std::uint64_t()> entries_fn_ = [this] { return entries(); };
};

TEST_F(ReportStoreTest, BuildsFromTheStoredRowAndAsksTheSignatureCountAfterwards) {
  const std::string page = build_report_html(history_, 1, entries_fn_);
  EXPECT_NE(page.find("<dd>77 hashes</dd>"), std::string::npos);
  // The macro is joined to its neighbours by the preprocessor's rules for adjacent strings, so it
  // has to be a string literal.
  EXPECT_NE(page.find("<dd>" KORVANEL_VERSION "</dd>"), std::string::npos);
  EXPECT_EQ(asked_, 1);

  EXPECT_EQ(error_of([&] { build_report_html(history_, 7, entries_fn_); }), "scan id 7 not found");
  // Still 1: an unknown id ends the call before the count is requested.
  EXPECT_EQ(asked_, 1);
}

TEST(SavePathChecks, RefuseInTheirOrder) {
  constexpr std::string_view kExtension = "report must be saved as .html, .htm, .pdf, or .txt";
  constexpr std::string_view kUnc = "UNC / raw-device paths not allowed";
  constexpr std::string_view kParent = "`..` not allowed in save path";
  constexpr std::string_view kProtected = "destination is in a protected system location";
  // The checks run in the order extension, UNC, parent folder, protected place, and a path with
  // several faults reports the first. Names are compared as whole parts: "a..b.html" is not a
  // parent step, "/etc.html" is not inside /etc, and an etc folder further down is allowed.
  // Windows forms are judged on this platform too, with either slash and any case, and
  // "/./boot//r.htm" shows that dots and doubled slashes do not hide the folder.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"C:\\Users\\me\\report.HTM", "no error"},
      {"/home/u/report.Txt", "no error"},
      {"/home/u/out.pdf", "no error"},
      {"C:\\ProgramData\\r.html", "no error"},
      {"/home/u/a..b.html", "no error"},
      {"/home/u/etc/r.html", "no error"},
      {"/etc.html", "no error"},
      {"C:\\Users\\me\\report.json", kExtension},
      {"C:\\Users\\me\\report", kExtension},
      {"/home/u/.html", kExtension},  // a leading dot names the file, not its extension
      {"/home/u/report.", kExtension},
      {"/etc/passwd", kExtension},
      {"\\\\srv\\..\\r.json", kExtension},  // the extension is tested first
      {"\\\\server\\share\\r.html", kUnc},
      {"//server/r.html", kUnc},
      {"//etc/../r.html", kUnc},
      {"C:\\Users\\me\\..\\r.html", kParent},
      {"/home/u/../../etc/r.html", kParent},
      {"../r.html", kParent},
      {"C:/Windows/r.html", kProtected},
      {"c:\\Program Files\\WindowsApps\\r.html", kProtected},
      {"/etc/r.html", kProtected},
      {"/usr/share/r.html", kProtected},
      {"/./boot//r.htm", kProtected},
      {"/proc/self/r.txt", kProtected},
      {"/lib64/r.html", kProtected},
      {"/dev/r.pdf", kProtected},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(error_of([&] { check_save_path(path); }), expected) << path;
  }
}

TEST(SavePathChecks, RelativePathsAreJudgedWhereTheyLand) {
  const auto cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is put back before the expectation
  // runs. From /usr the path lands at /usr/share/r.html, which the absolute cases also refuse.
  std::filesystem::current_path("/usr");
  const std::string inside = error_of([] { check_save_path("share/r.html"); });
  std::filesystem::current_path(cwd);
  EXPECT_EQ(inside, "destination is in a protected system location");
}

TEST_F(ReportStoreTest, SaveWritesThePageOrNothing) {
  const auto target = file_.dir / "out/report.html";
  std::filesystem::create_directories(target.parent_path());
  save_report(history_, 1, target.string(), entries_fn_);
  // Building twice must give the same text, which holds because the page's times come from the
  // stored row and not from the moment of writing.
  EXPECT_EQ(testing::read_text(target), build_report_html(history_, 1, entries_fn_));

  const auto missing = file_.dir / "out/seven.html";
  EXPECT_EQ(error_of([&] { save_report(history_, 7, missing.string(), entries_fn_); }),
            "scan id 7 not found");
  EXPECT_FALSE(std::filesystem::exists(missing));

  // A folder that does not exist is not created; the system's error reaches the caller.
  EXPECT_EQ(error_of([&] {
              save_report(history_, 1, (file_.dir / "nowhere/r.html").string(), entries_fn_);
            }),
            "No such file or directory (os error 2)");
}

// A save killed before its page had its name leaves it under a temporary name in the user's
// folder: the next save there sweeps such pages, and nothing else (a held one, other names).
TEST_F(ReportStoreTest, ASaveSweepsPagesAKilledSaveLeftAndNothingElse) {
  const auto folder = file_.dir / "out";
  std::filesystem::create_directories(folder);
  // Temporary pages are named with a leading dot, the page's name, 16 hex digits and .tmp. The
  // sweep covers other pages' leftovers too, but not names without .html before the digits or
  // without the dot and digits.
  const auto left = folder / ".report.html.0123456789abcdef.tmp";
  const auto other_page = folder / ".old.html.fedcba9876543210.tmp";
  const auto held = folder / ".held.html.00112233445566aa.tmp";
  const auto not_a_page = folder / ".notes.txt.0123456789abcdef.tmp";
  const auto users = folder / "report.html.tmp";
  for (const auto& path : {left, other_page, held, not_a_page, users}) {
    testing::write_text(path, "<html>half");
  }
  // flock ties the lock to this open of the file, so another open conflicts with it even in the
  // same process. That lets one test play both the working writer and the save that must pass it
  // by.
  const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);  // a writer still at work
  save_report(history_, 1, (folder / "report.html").string(), entries_fn_);
  ::close(holder);
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_FALSE(std::filesystem::exists(other_page));
  EXPECT_TRUE(std::filesystem::exists(held));
  EXPECT_TRUE(std::filesystem::exists(not_a_page));
  EXPECT_TRUE(std::filesystem::exists(users));
  EXPECT_EQ(testing::read_text(folder / "report.html"),
            build_report_html(history_, 1, entries_fn_));
}

// Another user's folder on the way to a saved report, where she had put a link or a FIFO under
// the chosen name, or a link of hers for a folder: the page lands where the path says, or nowhere,
// and never in the file her link names. Her links need root to be hers (uid 65534).
TEST_F(ReportStoreTest, SaveNeverWritesThroughAnotherUsersLinkOrIntoAFifo) {
  if (::geteuid() != 0) GTEST_SKIP() << "making links of another user needs root";
  constexpr uid_t kOther = 65534;
  const auto victim = file_.dir / "thesis.txt";
  testing::write_text(victim, "mine");
  const auto drop = file_.dir / "drop";
  std::filesystem::create_directory(drop);
  std::filesystem::permissions(drop, std::filesystem::perms(0777));
  // Ownership is what the save judges links by, so the folder and the links in it are given to the
  // other uid.
  ASSERT_EQ(::chown(drop.c_str(), kOther, kOther), 0);
  // create_symlink takes the target first, the reverse of this helper's order. lchown changes the
  // owner of the link itself, while chown would follow it and change the target.
  const auto hers = [&](const std::filesystem::path& link, const std::filesystem::path& to) {
    std::filesystem::create_symlink(to, link);
    ASSERT_EQ(::lchown(link.c_str(), kOther, kOther), 0);
  };
  hers(drop / "linked.html", victim);
  hers(drop / "sub", file_.dir.path());
  ASSERT_EQ(::mkfifo((drop / "pipe.html").c_str(), 0666), 0);
  // The user's own link to a folder is the user's choice, as a Documents folder kept elsewhere.
  std::filesystem::create_directory_symlink(file_.dir / "mine", file_.dir / "my-link");
  // Created after the link, which may dangle until then.
  std::filesystem::create_directory(file_.dir / "mine");
  const std::string page = build_report_html(history_, 1, entries_fn_);

  save_report(history_, 1, (drop / "linked.html").string(), entries_fn_);
  // The link under the final name is replaced by a regular file and its target keeps its text.
  EXPECT_EQ(testing::read_text(victim), "mine");
  EXPECT_FALSE(std::filesystem::is_symlink(drop / "linked.html"));
  EXPECT_EQ(testing::read_text(drop / "linked.html"), page);

  // A link in the middle of the path cannot be replaced that way, so the save refuses it by name
  // and owner. Its target is the test's own folder, where the next check looks for a stray page.
  EXPECT_EQ(error_of([&] {
              save_report(history_, 1, (drop / "sub/thesis.txt.html").string(), entries_fn_);
            }),
            "refusing to follow the symbolic link " + (drop / "sub").string() +
                ", which belongs to another user (uid 65534)");
  EXPECT_FALSE(std::filesystem::exists(file_.dir / "thesis.txt.html"));

  // Opening a FIFO for writing waits for a reader, so writing to it directly would hang the test;
  // the page takes its place instead.
  save_report(history_, 1, (drop / "pipe.html").string(), entries_fn_);
  EXPECT_EQ(testing::read_text(drop / "pipe.html"), page);

  save_report(history_, 1, (file_.dir / "my-link/r.html").string(), entries_fn_);
  EXPECT_EQ(testing::read_text(file_.dir / "mine/r.html"), page);
}

TEST_F(ReportStoreTest, OpenWritesIntoReportsAndAsksForAWindow) {
  // The blank, the hash sign and the percent sign each need encoding in a URL: %20, %23 and %25.
  // Left bare, the hash sign would cut the path off there.
  const auto app_data = file_.dir / "test user/data #1%";
  HeadlessAppHandle app(app_data);
  open_report(app, history_, file_.clock, 1, entries_fn_);

  const auto written = app_data / "reports/scan-1.html";
  EXPECT_EQ(testing::read_text(written), build_report_html(history_, 1, entries_fn_));
  const auto windows = app.windows();
  ASSERT_EQ(windows.size(), 1u);
  const WindowRequest& w = windows[0];
  EXPECT_EQ(w.url, "file://" + (file_.dir / "").string() +
                       "test%20user/data%20%231%25/reports/scan-1.html");
  // The label joins the scan id with the clock's time, so opening the same scan again later gives
  // a different label.
  EXPECT_EQ(w.label, "report-1-" + std::to_string(kNow));
  EXPECT_EQ(w.title, "Korvanel Report \u2014 Scan #1");
  EXPECT_EQ(w.width, 1000);
  EXPECT_EQ(w.height, 800);

  EXPECT_EQ(error_of([&] { open_report(app, history_, file_.clock, 9, entries_fn_); }),
            "scan id 9 not found");
  // The row is looked up before anything is written, so an unknown id leaves neither a file nor a
  // second window request.
  EXPECT_FALSE(std::filesystem::exists(app_data / "reports/scan-9.html"));
  EXPECT_EQ(app.windows().size(), 1u);
}

TEST(FileUrl, RefusesRelativePathsWithGlibsText) {
  // Only part of the message is compared, as the rest of the wording comes from GLib.
  EXPECT_NE(error_of([] { file_url("reports/scan-1.html"); }).find("is not an absolute path"),
            std::string::npos);
}

}  // namespace
}  // namespace korvanel::report
