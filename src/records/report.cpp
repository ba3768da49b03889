/*
 * Turns one stored scan into a single HTML page and delivers it as text, as a file at a path the
 * user chose, or in a window of the application. The data takes one path: the row is read from the
 * history store, build_figures and the signature count add the system facts, and render_report
 * joins them into the page. The functions that take a HistoryStore hold the logic; those at the
 * end that take only a scan id bind it to HISTORY_DB and the current signature database. Saving
 * checks the path before anything is read or written.
 */
#include "records/report.h"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <system_error>

#include "platform/file_io.h"
#include "platform/private_files.h"
#include "signatures/signature_db.h"
#include "util/civil_date.h"
#include "util/os_error.h"
#include "util/text.h"

#ifndef KORVANEL_TARGET_OS
// Used when the build does not define the name, so the system line of the report still has text
// for it.
#define KORVANEL_TARGET_OS "unknown"
#endif
#ifndef KORVANEL_TARGET_ARCH
#define KORVANEL_TARGET_ARCH "unknown"
#endif

namespace korvanel::report {
namespace {

// Shown where there is no value: a time that cannot be formatted, or a threat without a match
// type.
constexpr std::string_view kDash = "\u2014";

// The chrono-style calendar range a time must fall in to be shown.
constexpr std::int64_t kMinYear = -262'144;
constexpr std::int64_t kMaxYear = 262'143;

// The colour goes into the style sheet as it stands, so it must be a valid CSS colour.
struct Risk {
  std::string_view label;
  std::string_view colour;
};

// Indexed by the result of severity_order, 0 to 4, so the order here must match the ranks there.
// Index 3 is also picked by number in render_report.
constexpr Risk kRisks[] = {
    {"Critical", "#ef4444"}, {"High", "#f97316"},  {"Medium", "#f59e0b"},
    {"Low", "#eab308"},      {"Clean", "#10b981"},
};
// Kept out of kRisks because no severity rank leads to it; render_report picks it by itself.
constexpr Risk kUnknownRisk = {"Unknown", "#94a3b8"};

// Written into the page as inline SVG, so a saved report needs no image file beside it. The id "g"
// is what the fill refers to, so nothing else in the page may use it.
constexpr std::string_view kLogo =
    R"svg(<svg width="48" height="48" viewBox="0 0 64 64" role="img" aria-label="Korvanel">)svg"
    R"svg(<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">)svg"
    R"svg(<stop offset="0%" stop-color="#22d3ee"/><stop offset="100%" stop-color="#2563eb"/>)svg"
    R"svg(</linearGradient></defs>)svg"
    R"svg(<path d="M32 4 L56 12 V30 C56 46 44 56 32 60 C20 56 8 46 8 30 V12 Z" fill="url(#g)"/>)svg"
    R"svg(<path d="M22 30 L29 37 L42 24" stroke="#0b1220" stroke-width="2" fill="none"/>)svg"
    R"svg(</svg>)svg";

// The style sheet up to the risk colour, and after it.
constexpr std::string_view kStyleHead = R"(    :root {
      --bg: #0b1220; --panel: #111a2e; --panel-2: #182338; --border: #1f2a44;
      --text: #e5e7eb; --muted: #94a3b8; --accent: #22d3ee; --green: #10b981;
      --amber: #f59e0b; --orange: #f97316; --red: #ef4444;
    }
    @media print {
      :root {
        --bg: #ffffff; --panel: #ffffff; --panel-2: #f8fafc; --border: #e2e8f0;
        --text: #0f172a; --muted: #475569;
      }
      .no-print { display: none !important; }
      body { background: #fff; color: #0f172a; }
    }
    * { box-sizing: border-box; }
    body {
      font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue",
        Arial, sans-serif;
      margin: 0; padding: 32px; background: var(--bg); color: var(--text); line-height: 1.5;
    }
    .wrapper { max-width: 960px; margin: 0 auto; }
    header {
      display: flex; align-items: center; gap: 16px;
      padding-bottom: 24px; border-bottom: 1px solid var(--border);
    }
    header h1 { margin: 0; font-size: 24px; font-weight: 600; }
    header .meta { margin-left: auto; text-align: right; color: var(--muted); font-size: 13px; }
    .summary { display: grid; grid-template-columns: repeat(4, 1fr); gap: 12px; margin: 24px 0; }
    .card {
      background: var(--panel); border: 1px solid var(--border); border-radius: 8px; padding: 16px;
    }
    .card .label {
      font-size: 11px; text-transform: uppercase; letter-spacing: 0.06em; color: var(--muted);
    }
    .card .value { font-size: 22px; font-weight: 600; margin-top: 6px; }
    .card.risk .value { color: )";

// Starts with the semicolon that ends the colour declaration left open by kStyleHead. The sev- and
// badge- classes end in the lower-case severity that the markup writes; a severity without a rule
// here, such as "test", gets only the base look.
constexpr std::string_view kStyleTail = R"(; }
    section.threats { margin-top: 16px; }
    section.threats h2 { font-size: 16px; margin: 24px 0 8px; }
    .clean {
      background: rgba(16, 185, 129, 0.12); border: 1px solid rgba(16, 185, 129, 0.4);
      color: #6ee7b7; padding: 16px; border-radius: 8px;
    }
    .cancelled {
      background: rgba(245, 158, 11, 0.12); border: 1px solid rgba(245, 158, 11, 0.4);
      color: var(--amber); padding: 12px 16px; border-radius: 8px; margin-bottom: 16px;
    }
    .sev-group {
      margin: 18px 0 8px; font-size: 14px; font-weight: 600; text-transform: uppercase;
      letter-spacing: 0.06em;
    }
    .sev-group.sev-critical { color: var(--red); }
    .sev-group.sev-high { color: var(--orange); }
    .sev-group.sev-medium { color: var(--amber); }
    .sev-group.sev-low { color: #eab308; }
    .threat {
      background: var(--panel); border: 1px solid var(--border); border-radius: 8px;
      padding: 14px 16px; margin-bottom: 10px;
    }
    .threat-head { display: flex; align-items: center; gap: 10px; margin-bottom: 6px; }
    .threat-name { font-weight: 600; }
    .threat-path {
      color: var(--muted); font-size: 13px; word-break: break-all;
      font-family: ui-monospace, SFMono-Regular, Menlo, monospace;
    }
    .threat-meta {
      display: grid; grid-template-columns: 110px 1fr; gap: 4px 12px; margin: 8px 0 0;
      font-size: 13px;
    }
    .threat-meta dt { color: var(--muted); }
    .threat-meta dd { margin: 0; }
    .mono { font-family: ui-monospace, SFMono-Regular, Menlo, monospace; }
    .badge {
      font-size: 11px; padding: 2px 8px; border-radius: 999px; font-weight: 600;
      text-transform: uppercase; letter-spacing: 0.04em;
    }
    .badge-critical {
      background: rgba(239, 68, 68, 0.15); color: var(--red);
      border: 1px solid rgba(239, 68, 68, 0.35);
    }
    .badge-high {
      background: rgba(249, 115, 22, 0.15); color: var(--orange);
      border: 1px solid rgba(249, 115, 22, 0.35);
    }
    .badge-medium {
      background: rgba(245, 158, 11, 0.15); color: var(--amber);
      border: 1px solid rgba(245, 158, 11, 0.35);
    }
    .badge-low {
      background: rgba(234, 179, 8, 0.15); color: #eab308;
      border: 1px solid rgba(234, 179, 8, 0.35);
    }
    .copy {
      margin-left: 8px; background: none; border: 1px solid var(--border); color: var(--muted);
      border-radius: 4px; padding: 1px 6px; font-size: 11px; cursor: pointer;
    }
    .copy:hover { color: var(--text); border-color: var(--accent); }
    section.system {
      margin-top: 32px; padding: 16px; background: var(--panel-2);
      border: 1px solid var(--border); border-radius: 8px;
    }
    section.system dl {
      display: grid; grid-template-columns: 180px 1fr; gap: 4px 12px; margin: 0; font-size: 13px;
    }
    section.system dt { color: var(--muted); }
    footer {
      margin-top: 36px; padding-top: 16px; border-top: 1px solid var(--border);
      color: var(--muted); font-size: 12px; text-align: center;
    }
    .toolbar { position: sticky; top: 0; padding: 8px 0 16px; text-align: right; }
    .btn {
      background: var(--accent); color: #0b1220; border: none; padding: 8px 14px;
      border-radius: 6px; font-weight: 600; cursor: pointer;
    }
    .btn:hover { filter: brightness(1.1); }
    @media (max-width: 720px) {
      .summary { grid-template-columns: repeat(2, 1fr); }
      .threat-meta { grid-template-columns: 1fr; }
    }
)";

// The first `count` characters (code points) of valid UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    // Takes the lead byte, then each continuation byte (10xxxxxx), so a character is never cut in
    // half. For "é1" and a count of 1, i goes to 1, then past 0xA9 to 2, and both bytes of the "é"
    // are returned.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  // Text with fewer characters than asked for comes back whole. The result is a view into the
  // caller's text and lives no longer than it.
  return text.substr(0, i);
}

// The severity is used in two forms: lower case to match the style sheet's class names, and
// capitalised for the reader. "high" gives the class badge-high and the label "High".
void append_threat(std::string& out, const history::StoredThreat& threat) {
  const std::string severity_class = escape_html(text::ascii_lower(threat.severity));
  const std::string severity_label = escape_html(capitalize(threat.severity));
  out += "      <div class=\"threat\">\n";
  out += "        <div class=\"threat-head\">\n";
  out +=
      "          <span class=\"threat-name\">" + escape_html(threat.signature_name) + "</span>\n";
  out += "          <span class=\"badge badge-" + severity_class + "\">" + severity_label +
         "</span>\n";
  out += "        </div>\n";
  // A name's controls are written out, so a right-to-left mark cannot turn "exe.txt" around.
  out += "        <div class=\"threat-path\">" + escape_html(text::visible_text(threat.path)) +
         "</div>\n";
  out += "        <dl class=\"threat-meta\">\n";
  out += "          <dt>SHA-256</dt>\n";
  // Shows the first 16 characters, while data-hash carries the full hash for the copy button. The
  // script reads it through dataset, so the hash never becomes part of the script text. Where the
  // browser offers no navigator.clipboard, the && makes a click do nothing.
  out += "          <dd class=\"mono\">" + escape_html(first_characters(threat.hash, 16)) +
         "\u2026<button class=\"copy\" data-hash=\"" + escape_html(threat.hash) +
         "\" onclick=\"navigator.clipboard&amp;&amp;navigator.clipboard.writeText("
         "this.dataset.hash)\">copy</button></dd>\n";
  out += "          <dt>Match type</dt>\n";
  // A missing match type shows a dash, whereas a missing description leaves its cell empty.
  out += "          <dd>" +
         (threat.match_type ? escape_html(*threat.match_type) : std::string(kDash)) + "</dd>\n";
  out += "          <dt>Description</dt>\n";
  out +=
      "          <dd>" + (threat.description ? escape_html(*threat.description) : "") + "</dd>\n";
  out += "        </dl>\n";
  out += "      </div>\n";
}

// Expects the list sorted by severity_order, as render_report leaves it: a new heading starts
// whenever the lower-case severity differs from that of the threat before. "High" and "HIGH" in a
// row share one heading, spelled as in the first of them.
std::string threats_fragment(const std::vector<history::StoredThreat>& sorted) {
  if (sorted.empty()) {
    return "    <div class=\"clean\">No threats detected in this scan.</div>\n";
  }
  std::string out;
  // Empty until the first threat. An empty optional differs from every string, so the first threat
  // opens a group even when its severity is an empty text.
  std::optional<std::string> group;
  for (const auto& threat : sorted) {
    std::string key = text::ascii_lower(threat.severity);
    if (group != key) {
      // Closes the group before this one; there is none to close ahead of the first heading.
      if (group) out += "    </div>\n";
      out += "    <h3 class=\"sev-group sev-" + escape_html(key) + "\">" +
             escape_html(capitalize(threat.severity)) + "</h3>\n";
      out += "    <div class=\"threat-group\">\n";
      // Moved only now, because the heading above still needed the key.
      group = std::move(key);
    }
    append_threat(out, threat);
  }
  // The loop closes a group only when another follows, so the last one is closed here. The early
  // return for an empty list guarantees that one is open.
  out += "    </div>\n";
  return out;
}

// Handed over as a function, not a number, so the count is taken at the moment a page is built.
std::uint64_t current_signature_entries() { return signatures::current_db()->entry_count(); }

std::string report_not_found(std::int64_t scan_id) {
  return fmt::format("scan id {} not found", scan_id);
}

// Turns a missing row into an Error that names the id, so the callers always have a record to work
// with.
history::ScanRecord read_scan(history::HistoryStore& history, std::int64_t scan_id) {
  std::optional<history::ScanRecord> scan = history.find(scan_id);
  if (!scan) throw Error(report_not_found(scan_id));
  return std::move(*scan);
}

// The components of a path split at both separators, as the strictest of the path rules sees
// them.
bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  // The bound is <= so that the part after a trailing separator, or an empty path, is looked at as
  // an empty component. Only whole components count: "a\..\b" splits into "a", ".." and "b" and is
  // found, while "a..b" is a single component and is not.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Compares only the first folder below the root: "/usr/share/a.html" gives "usr" and matches,
// "/home/etc/a.html" gives "home" and does not. A relative path is first resolved against the
// current folder.
bool in_linux_system_folder(std::string_view path) {
  static constexpr std::string_view kFolders[] = {"etc",   "usr",  "bin",  "sbin", "lib",
                                                  "lib64", "boot", "proc", "sys",  "dev"};
  std::filesystem::path target{std::string(path)};
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(target, ec);
  // On failure the path stays as given; if it is relative, the root test below then answers false.
  if (!ec) target = absolute;
  // Removes "." parts and doubled separators, so that "/./etc/a.html" also yields "etc" as its
  // first folder.
  target = target.lexically_normal();
  if (!target.has_root_directory()) return false;
  const std::filesystem::path relative = target.relative_path();
  // The root alone has no first component, and begin() below must not be dereferenced on an empty
  // path.
  if (relative.empty()) return false;
  const std::string first = relative.begin()->native();
  return std::find(std::begin(kFolders), std::end(kFolders), first) != std::end(kFolders);
}

// Called only for years outside 0 to 9999, which are written with an explicit sign.
std::string_view year_sign(std::int64_t year) { return year < 0 ? "-" : "+"; }

}  // namespace

// A smaller rank is graver, and letter case does not matter. The rank is both the sort key of the
// threat list and the index into kRisks, so a new rank needs an entry there too. 4 stands for any
// severity not named here, the empty text included.
int severity_order(std::string_view severity) noexcept {
  const auto is = [&](std::string_view name) { return text::ascii_iequals(severity, name); };
  if (is("critical")) return 0;
  if (is("high")) return 1;
  if (is("medium") || is("suspicious")) return 2;
  if (is("low")) return 3;
  return 4;
}

std::string format_local_time(std::int64_t unix_ms) {
  // Rounds down, not towards zero, so times before 1970 land in the right second: -1 ms becomes
  // second -1, where plain division would give 0.
  const std::int64_t seconds = floor_div(unix_ms, 1000);
  const std::time_t t = seconds;
  std::tm local{};
  // Fails when the year does not fit the int in std::tm.
  if (::localtime_r(&t, &local) == nullptr) return std::string(kDash);
  // Widened to 64 bits before the addition, because tm_year can be close to the largest int.
  const std::int64_t year = std::int64_t{local.tm_year} + 1900;
  if (year < kMinYear || year > kMaxYear) return std::string(kDash);

  const long offset = local.tm_gmtoff;
  // The sign is split off so that hours and minutes divide as positive numbers. An offset of
  // -12600 seconds gives 12600 / 3600 = 3 and 1800 / 60 = 30, written "-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  // Four digits for ordinary years; beyond them 10000 becomes "+10000" and -5 becomes "-0005".
  const std::string year_text =
      (year >= 0 && year <= 9999)
          ? fmt::format("{:04}", year)
          : fmt::format("{}{:04}", year_sign(year), year < 0 ? -year : year);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02} {}{:02}:{:02}", year_text, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
}

// The result is placed in element text and inside double-quoted attributes such as data-hash, so
// it has to suit both.
std::string escape_html(std::string_view text) { return text::escape_markup(text, true); }

// Changes the first character only: "high" becomes "High" and "HIGH" stays as it is. Text whose
// first character is not valid UTF-8 is returned unchanged.
std::string capitalize(std::string_view text) {
  if (text.empty()) return {};
  const std::string_view first = first_characters(text, 1);
  if (!text::is_valid_utf8(first)) return std::string(text);
  std::string out = text::unicode_upper(first);
  // Skips the length of the original character, since its upper-case form may take a different
  // number of bytes.
  out += text.substr(first.size());
  return out;
}

// Each unit is cut, not rounded: 59,999 ms is "59s". 3,725,000 ms gives 1 hour, 62 % 60 = 2
// minutes and 3725 % 60 = 5 seconds, so "1h 2m 5s". A negative value takes the first branch and is
// shown in milliseconds.
std::string duration_text(std::int64_t ms) {
  if (ms < 1'000) return fmt::format("{} ms", ms);
  if (ms < 60'000) return fmt::format("{}s", ms / 1'000);
  if (ms < 3'600'000) return fmt::format("{}m {}s", ms / 60'000, ms / 1'000 % 60);
  return fmt::format("{}h {}m {}s", ms / 3'600'000, ms / 60'000 % 60, ms / 1'000 % 60);
}

std::string render_report(const history::ScanRecord& scan, const ReportFigures& figures) {
  // A threat list that cannot be read becomes an empty one, so the rest of the report is still
  // produced.
  std::vector<history::StoredThreat> threats = history::read_stored_threats(scan.threats_json)
                                                   .value_or(std::vector<history::StoredThreat>{});
  // The stable sort keeps threats of equal rank in their stored order.
  std::stable_sort(threats.begin(), threats.end(), [](const auto& a, const auto& b) {
    return severity_order(a.severity) < severity_order(b.severity);
  });
  // Starts at the last index of kRisks, so a scan without threats stays "Clean". Ranks of 2, 0 and
  // 3 end at 0, "Critical".
  int smallest = 4;
  for (const auto& threat : threats) smallest = std::min(smallest, severity_order(threat.severity));
  // A scan that found something is never "Clean": a threat of a severity the order does not rank
  // (EICAR's "Test") counts as low, and a stored count whose list cannot be read leaves the level
  // unknown.
  const Risk* chosen = &kRisks[smallest];
  // One threat of severity "Test" leaves smallest at 4, and the non-empty list then moves the
  // level to "Low".
  if (smallest == 4 && !threats.empty()) chosen = &kRisks[3];
  if (threats.empty() && scan.threats_found > 0) chosen = &kUnknownRisk;
  const Risk& risk = *chosen;

  const std::string id = std::to_string(scan.id);
  const std::string started = escape_html(format_local_time(scan.started_at));
  const std::string finished = escape_html(format_local_time(scan.finished_at));

  std::string page;
  // An estimate that spares repeated growth, not a limit: 10 threats reserve 12,000 + 9,000 =
  // 21,000 bytes, and a longer page simply grows.
  page.reserve(12'000 + threats.size() * 900);
  page += "<!DOCTYPE html>\n";
  page += "<html lang=\"en\">\n";
  page += "<head>\n";
  page += "  <meta charset=\"utf-8\">\n";
  page += "  <title>Korvanel Scan Report \u2014 #" + id + "</title>\n";
  page += "  <style>\n";
  page += kStyleHead;
  page += risk.colour;
  page += kStyleTail;
  page += "  </style>\n";
  page += "</head>\n";
  page += "<body>\n";
  page += "<div class=\"wrapper\">\n";
  page += "  <div class=\"toolbar no-print\">\n";
  page += "    <button class=\"btn\" onclick=\"window.print()\">Print to PDF</button>\n";
  page += "  </div>\n";
  page += "  <header>\n";
  page += "    <div>";
  page += kLogo;
  page += "</div>\n";
  page += "    <h1>Korvanel Scan Report</h1>\n";
  page += "    <div class=\"meta\">\n";
  page += "      <div>Scan #" + id + "</div>\n";
  page += "      <div>" + finished + "</div>\n";
  page += "    </div>\n";
  page += "  </header>\n";
  if (scan.cancelled) {
    page += "  <div class=\"cancelled\">This scan was cancelled before it finished: the figures "
            "cover only the files it read.</div>\n";
  }
  page += "  <div class=\"summary\">\n";
  // Appends straight to the page, so the cards appear in the order of the calls. Nothing is
  // escaped in here: the caller passes digits or text that is already escaped.
  const auto card = [&](std::string_view cls, std::string_view label, const std::string& value) {
    page += "    <div class=\"";
    page += cls;
    page += "\">\n      <div class=\"label\">";
    page += label;
    page += "</div>\n      <div class=\"value\">" + value + "</div>\n    </div>\n";
  };
  card("card", "Files scanned", std::to_string(scan.files_scanned));
  // The stored count, not the length of the list, so the figure survives a list that cannot be
  // read.
  card("card", "Threats found", std::to_string(scan.threats_found));
  card("card", "Duration", escape_html(duration_text(scan.duration_ms)));
  card("card risk", "Risk level", escape_html(risk.label));
  page += "  </div>\n";
  page += "  <section>\n";
  page += "    <h2>Scan target</h2>\n";
  // visible_text runs first and escape_html last, so whatever the former writes into the path is
  // escaped as well.
  page += "    <div class=\"threat-path\">" + escape_html(text::visible_text(scan.root_path)) +
          "</div>\n";
  page += "    <div style=\"margin-top: 6px; color: var(--muted); font-size: 13px;\">Started: " +
          started + " \u00b7 Finished: " + finished + "</div>\n";
  page += "  </section>\n";
  page += "  <section class=\"threats\">\n";
  page += "    <h2>Threats</h2>\n";
  page += threats_fragment(threats);
  page += "  </section>\n";
  page += "  <section class=\"system\">\n";
  page += "    <h2 style=\"margin: 0 0 10px; font-size: 14px;\">System info</h2>\n";
  page += "    <dl>\n";
  page += "      <dt>Operating system</dt><dd>" + escape_html(figures.system) + "</dd>\n";
  page += "      <dt>Korvanel version</dt><dd>" + escape_html(figures.version) + "</dd>\n";
  page += "      <dt>Signature DB size</dt><dd>" + std::to_string(figures.signature_entries) +
          " hashes</dd>\n";
  page += "      <dt>YARA rules loaded</dt><dd>";
  page += kDash;
  page += "</dd>\n";
  page += "    </dl>\n";
  page += "  </section>\n";
  page += "  <footer>Generated by Korvanel. Privacy-first: no data left this device.</footer>\n";
  page += "</div>\n";
  page += "</body>\n";
  page += "</html>\n";
  return page;
}

// Fills in what is fixed when the program is built; signature_entries is left for the caller to
// set.
ReportFigures build_figures() {
  ReportFigures figures;
  figures.system = std::string(KORVANEL_TARGET_OS) + " " + KORVANEL_TARGET_ARCH;
  figures.version = KORVANEL_VERSION;
  return figures;
}

std::string build_report_html(history::HistoryStore& history, std::int64_t scan_id,
                              const std::function<std::uint64_t()>& signature_entries) {
  const history::ScanRecord scan = read_scan(history, scan_id);  // the store is unlocked after
  ReportFigures figures = build_figures();
  // Asked for after the row has been read, so an unknown scan id throws before the signature
  // database is consulted.
  figures.signature_entries = signature_entries();
  return render_report(scan, figures);
}

// Throws an Error for the first rule the path breaks. The extension is compared without regard to
// case, so "Report.HTML" passes. It does not choose a format: the same HTML is written under any
// of the four.
void check_save_path(std::string_view path) {
  constexpr std::string_view kAllowed[] = {"html", "htm", "pdf", "txt"};
  const std::optional<std::string_view> extension = text::extension(path);
  const bool allowed =
      extension && text::is_valid_utf8(*extension) &&
      std::any_of(std::begin(kAllowed), std::end(kAllowed),
                  [&](std::string_view e) { return text::ascii_iequals(*extension, e); });
  if (!allowed) throw Error("report must be saved as .html, .htm, .pdf, or .txt");

  // Either pair of leading separators is refused, so a share written with forward slashes is
  // caught too.
  if (path.size() >= 2 && (path.starts_with("\\\\") || path.starts_with("//"))) {
    throw Error("UNC / raw-device paths not allowed");
  }
  if (has_parent_component(path)) throw Error("`..` not allowed in save path");

  // Lower case and backslashes let one prefix cover every spelling: "C:/Windows/a.html" becomes
  // "c:\windows\a.html". The closing backslash of the prefix keeps a folder such as "c:\windows2"
  // out of the match. The Linux test gets the path unfolded, because names there are
  // case-sensitive.
  std::string folded = text::ascii_lower(path);
  std::replace(folded.begin(), folded.end(), '/', '\\');
  if (folded.starts_with("c:\\windows\\") ||
      folded.starts_with("c:\\program files\\windowsapps\\") || in_linux_system_folder(path)) {
    throw Error("destination is in a protected system location");
  }
}

namespace {

// The page becomes a new file of ours that takes the name in one rename, inside the folder reached
// without another user's link: whatever another user put under the name (a link to one of the
// user's files, a FIFO) is replaced, never written through or blocked on.
void write_page(const std::filesystem::path& path, std::string_view page) {
  // System calls take the name as a C string and would stop at the NUL, so the file would get a
  // shorter name than the one checked.
  if (path.native().find('\0') != std::string::npos) throw Error("path contains a NUL byte");
  // Gives a bare name such as "a.html" a parent folder, which the next step opens.
  const std::filesystem::path target = std::filesystem::absolute(path);
  const platform::FolderHandle folder = platform::FolderHandle::open(target.parent_path(), false);
  platform::PendingFile file = platform::PendingFile::create_in(folder, target.filename().native());
  file.write(page);
  // Comes after the whole page is written, so the chosen name never stands for half a report.
  file.publish(true);
  // A save killed before its page had its name left it under a temporary name of ours in the
  // user's folder: such pages go now, but only ones no writer holds, of our own form for a page.
  platform::remove_abandoned_files(target.parent_path(), [](const std::string& name) {
    // This test must come first: for a name shorter than kTail the subtraction below would wrap
    // around. "r.html.0123456789abcdef.tmp" has 27 characters; less the 21 of the tail, "r.html"
    // remains and matches.
    if (!platform::is_pending_temp_name(name)) return false;
    constexpr std::size_t kTail = 1 + 16 + 4;  // ".<16 hex digits>.tmp"
    return std::string_view(name).substr(0, name.size() - kTail).ends_with(".html");
  });
}

}  // namespace

void save_report(history::HistoryStore& history, std::int64_t scan_id, std::string_view path,
                 const std::function<std::uint64_t()>& signature_entries) {
  // Checked first, so a refused path costs no database read.
  check_save_path(path);
  const std::string page = build_report_html(history, scan_id, signature_entries);
  write_page(std::filesystem::path(std::string(path)), page);
}

std::string file_url(const std::filesystem::path& path) {
  GError* error = nullptr;
  std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(path.c_str(), nullptr, &error),
                                                &g_free);
  if (!uri) {
    // Copied before g_error_free releases the text it comes from.
    const std::string message = error ? error->message : "invalid file name";
    if (error) g_error_free(error);
    throw Error(message);
  }
  return uri.get();
}

void open_report(AppHandle& app, history::HistoryStore& history, const Clock& clock,
                 std::int64_t scan_id, const std::function<std::uint64_t()>& signature_entries) {
  // Built before the folder is touched, so an unknown scan id leaves nothing on disk.
  const std::string page = build_report_html(history, scan_id, signature_entries);
  const std::filesystem::path folder = app.app_data_path() / "reports";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // A folder that already exists is not an error here.
  if (ec) throw os_error(ec.value());
  // One file per scan: opening the same report again writes to the same name.
  const std::filesystem::path file = folder / fmt::format("scan-{}.html", scan_id);
  file_io::write_file(file, page);

  WindowRequest request;
  request.url = file_url(file);
  // The time stamp gives a second window on the same scan a label of its own, although both load
  // the same file.
  request.label = fmt::format("report-{}-{}", scan_id, db::stamp_ms(clock));
  request.title = fmt::format("Korvanel Report \u2014 Scan #{}", scan_id);
  request.width = 1000;
  request.height = 800;
  app.open_window(request);
}

std::string build_report_html(std::int64_t scan_id) {
  history::HistoryStore history(db::HISTORY_DB.get());
  return build_report_html(history, scan_id, current_signature_entries);
}

std::string generate_report_html(std::int64_t scan_id) { return build_report_html(scan_id); }

void save_report_to_file(std::int64_t scan_id, std::string_view path) {
  // Repeated inside save_report, but done here as well so that a bad path is reported before
  // HISTORY_DB is used.
  check_save_path(path);
  history::HistoryStore history(db::HISTORY_DB.get());
  save_report(history, scan_id, path, current_signature_entries);
}

void open_report_in_window(AppHandle& app, std::int64_t scan_id) {
  history::HistoryStore history(db::HISTORY_DB.get());
  open_report(app, history, system_clock(), scan_id, current_signature_entries);
}

}  // namespace korvanel::report
