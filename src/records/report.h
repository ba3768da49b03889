// HTML scan reports: one self-contained page (style sheet and logo inline, no outside resources)
// describing one stored scan: summary figures, a risk level, the threats grouped by severity and a
// short system section. The page can be returned as text, saved where the user chose (after the
// path checks below) or written to the `reports` folder and opened in a window of the shell.
//
// Every value that comes from a scanned file or a stored row (paths, signature names, rule
// descriptions, hashes) is HTML-escaped. The module keeps no state; each page is built afresh on
// the caller's thread. The history store's mutex is held only while the row is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app_handle.h"
#include "records/history.h"
#include "util/clock.h"

namespace korvanel::report {

// Sort and risk key of a severity, ASCII case ignored: critical 0, high 1, medium and suspicious
// 2, low 3, anything else 4.
int severity_order(std::string_view severity) noexcept;

// "%Y-%m-%d %H:%M:%S +HH:MM" in the local time zone; "—" for a time outside the calendar range
// (years -262144 to 262143). Years outside 0 to 9999 carry a sign.
std::string format_local_time(std::int64_t unix_ms);

// "&", "<", ">" and the double quote replaced by their entities, in that order; nothing else.
std::string escape_html(std::string_view text);

// The first character upper-cased by the full Unicode rule (it may become several), the rest
// unchanged.
std::string capitalize(std::string_view text);

// "{} ms" below a second, "{}s" below a minute, "{}m {}s" below an hour, else "{}h {}m {}s"; whole
// units, remainders dropped.
std::string duration_text(std::int64_t duration_ms);

// What the page shows besides the scan row.
struct ReportFigures {
  std::uint64_t signature_entries = 0;  // entries of the current signature database
  std::string system;                   // operating-system family and processor, "linux x86_64"
  std::string version;                  // the application version
};

// The page for one row. Pure: the same row and figures give the same text (in one time zone).
std::string render_report(const history::ScanRecord& scan, const ReportFigures& figures);

// The system text and version of this build; the signature count is left 0 for the caller.
ReportFigures build_figures();

// Reads the row `scan_id` from `history` and renders it. `signature_entries` is asked only once
// the row is read and the store unlocked. Throws "scan id {} not found" or the store's error.
std::string build_report_html(history::HistoryStore& history, std::int64_t scan_id,
                              const std::function<std::uint64_t()>& signature_entries);

// The checks of a save destination, in order; throws the first failing one's text:
// "report must be saved as .html, .htm, .pdf, or .txt", "UNC / raw-device paths not allowed",
// "`..` not allowed in save path", "destination is in a protected system location" (below
// c:\windows\, c:\program files\windowsapps\, or one of the Linux system folders /etc, /usr,
// /bin, /sbin, /lib, /lib64, /boot, /proc, /sys, /dev once the path is made absolute without
// following links).
void check_save_path(std::string_view path);

// check_save_path, then the page written to `path` (created or replaced). Throws the check's or
// the page's text, or the OS error text of the write.
void save_report(history::HistoryStore& history, std::int64_t scan_id, std::string_view path,
                 const std::function<std::uint64_t()>& signature_entries);

// The file URL of a local path, every byte that needs it percent-encoded. Throws Error with
// GLib's text for a path that is not absolute.
std::string file_url(const std::filesystem::path& path);

// Writes the page to <app data>/reports/scan-{id}.html and opens it in a new 1000 x 800 window
// labelled "report-{id}-{now ms}" and titled "Korvanel Report — Scan #{id}". Throws the page's,
// the shell's, the OS or the URL error text; nothing is written when the page cannot be built.
void open_report(AppHandle& app, history::HistoryStore& history, const Clock& clock,
                 std::int64_t scan_id, const std::function<std::uint64_t()>& signature_entries);

// The wiring over HISTORY_DB and the current signature database (command bodies).
std::string build_report_html(std::int64_t scan_id);
std::string generate_report_html(std::int64_t scan_id);
void save_report_to_file(std::int64_t scan_id, std::string_view path);  // answers null
void open_report_in_window(AppHandle& app, std::int64_t scan_id);       // answers null

}  // namespace korvanel::report
