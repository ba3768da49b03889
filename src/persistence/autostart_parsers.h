// Readers of the texts that say what starts by itself: the task list of `schtasks /fo CSV /v`,
// the output of `sc query` and `sc qc`, Run-key values, desktop entries, crontabs and systemd unit
// files.
//
// All are pure functions over bytes from outside (files any local program may write, output of
// tools), bounded by their input and safe on any thread. Results are valid UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel::persistence {

// One task of the scheduler's list.
struct TaskRow {
  std::string name;     // "<unknown>" when the source names none
  std::string command;  // what it runs, never empty
  std::string author;   // empty when the source gives none
  bool disabled = false;
};

// The fields of one CSV line as split: quotes that open and close quoting are dropped, "" inside
// quotes is one quote; a trailing comma gives an empty last field.
std::vector<std::string> split_csv_line(std::string_view line);

// The tasks of `schtasks /query /fo CSV /v` output: header rows ("HostName" first) name the
// columns, rows before any header are ignored, rows without a command give nothing.
std::vector<TaskRow> parse_schtasks_csv(std::string_view output);

// The service names of `sc query state= all` output, in order.
std::vector<std::string> parse_sc_query(std::string_view output);

struct ServiceConfig {
  std::string display_name;  // the service's own name when the output has none
  std::string image_path;    // empty when the output has none
};

// The display name and image path of `sc qc <name>` output.
ServiceConfig parse_sc_qc(std::string_view output, std::string_view service_name);

// A registry value's data read as UTF-16LE text whatever its type: an odd last byte ignored,
// trailing NUL units removed, invalid units replaced by U+FFFD.
std::string registry_text(std::string_view data);

// What a desktop entry starts: its Exec key in the [Desktop Entry] group as GLib's key-file reader
// gives it to the desktop (nothing when that reader refuses the file or the value), split into
// arguments by the Desktop Entry quoting rules, escapes undone and field codes (%f, %U, ...)
// dropped.
struct DesktopExec {
  std::vector<std::string> argv;  // never empty
  std::string command_line;       // argv joined by spaces, arguments with spaces or quotes quoted
};
std::optional<DesktopExec> parse_desktop_entry(std::string_view contents);

// One job of a crontab.
struct CronJob {
  std::size_t line = 0;  // 1-based
  std::string schedule;  // "@reboot", "*/5 * * * *"
  std::string command;   // up to the first unescaped '%', with "\%" turned into '%'
};
std::vector<CronJob> parse_crontab(std::string_view contents);

// One command line of a unit's [Service] section.
struct UnitExec {
  std::string key;      // "ExecStartPre", "ExecStart", "ExecStop", ...
  std::string command;  // prefixes (-@:+!) removed
};

// The keys of a systemd unit file that tell what it starts.
struct UnitFile {
  std::string description;                // [Unit] Description=
  std::vector<UnitExec> exec;             // every Exec*= command that runs, in file order
  std::vector<std::string> exec_start;    // the ExecStart= ones among them
  std::optional<std::string> timer_unit;  // [Timer] Unit=
};
UnitFile parse_unit_file(std::string_view contents);

// Applies one more file of the unit (a drop-in) on top of what `unit` holds, as systemd does: a
// key set again replaces a single value, adds to a list, and an empty assignment clears that list.
void apply_unit_file(std::string_view contents, UnitFile& unit);

}  // namespace korvanel::persistence
