/*
 * Turns the raw text of start-up sources into small records that a caller can rate, running
 * nothing and opening no files. The line-based readers first make a valid UTF-8 copy of their
 * input and walk it with split_lines; the lines are views into that copy, so it has to outlive the
 * loop. Lines that do not fit the format are skipped without an error, while parse_desktop_entry
 * gives up on the whole entry when GLib does. Nothing is remembered between calls except in the
 * UnitFile passed to apply_unit_file, which takes the unit's main file first and its drop-ins
 * afterwards, in order.
 */
#include "persistence/autostart_parsers.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "util/text.h"

namespace korvanel::persistence {
namespace {

// Lines split at line feeds, a carriage return before the feed removed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Empty lines are kept, so an index into the result plus one is the line number in the text.
  // "a\n\nb\n" gives "a", "" and "b": a final line feed adds no further line.
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without a line feed, end is the text's size, and end + 1 would step past it; the min stops
    // at the end and finishes the loop.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// Removes every quote at both ends, not just one pair; quotes in the middle stay.
std::string_view strip_quotes(std::string_view field) {
  while (!field.empty() && field.front() == '"') field.remove_prefix(1);
  while (!field.empty() && field.back() == '"') field.remove_suffix(1);
  return field;
}

// The rest of a line after a fixed key, without the ':' and white space that lead it.
std::string value_after(std::string_view line, std::size_t key_length) {
  std::string_view rest = line.substr(key_length);
  // For "BINARY_PATH_NAME   : C:\a.exe" the rest starts as "   : C:\a.exe"; one round drops the
  // blanks and the colon, the next the blank after it. The colon of "C:" survives because it is
  // not at the front.
  while (true) {
    rest = text::trim(rest);
    if (rest.empty() || rest.front() != ':') break;
    rest.remove_prefix(1);
  }
  return std::string(rest);
}

// Compared whole and case-sensitively with the key of a [Service] line; a key not in this list
// adds no command to the unit.
constexpr std::array<std::string_view, 7> kUnitExecKeys = {
    "ExecCondition", "ExecStartPre", "ExecStart",   "ExecStartPost",
    "ExecReload",    "ExecStop",     "ExecStopPost"};

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// Unlike a plain blank trim, this also takes carriage returns, at either end.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (is_space_or_tab(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_space_or_tab(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool needs_quoting(std::string_view arg) {
  // An empty argument has to appear as "" or it would vanish from the joined command line.
  if (arg.empty()) return true;
  for (const char c : arg) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\\') return true;
  }
  return false;
}

}  // namespace

// Walks the line once with a single flag for being inside quotes, where commas are plain text. For
// example, "a ""b""",c, gives three fields: a "b", then c, then an empty one. The result always
// holds at least one field, even for an empty line, which is why parse_schtasks_csv may call
// front() on it.
std::vector<std::string> split_csv_line(std::string_view line) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          field += '"';
          // Steps over the second quote of the pair, which would otherwise close the quoting.
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is emptied before the next field is
      // collected.
      field.clear();
    } else {
      field += c;
    }
  }
  // The last field has no comma after it; an unclosed quote also ends here, with what was
  // collected so far.
  fields.push_back(std::move(field));
  return fields;
}

std::vector<TaskRow> parse_schtasks_csv(std::string_view output) {
  const std::string valid = text::lossy_utf8(output);
  std::vector<TaskRow> rows;
  std::vector<std::string> columns;
  bool have_header = false;
  for (const auto line : split_lines(valid)) {
    if (text::trim(line).empty()) continue;
    const auto fields = split_csv_line(line);
    if (text::ascii_iequals(fields.front(), "HostName")) {
      // A repeated header replaces the column list, so the rows below it are read by the new
      // titles and the header itself never becomes a task.
      columns.clear();
      for (const auto& f : fields) columns.emplace_back(strip_quotes(f));
      have_header = true;
      continue;
    }
    if (!have_header) continue;
    std::map<std::string, std::string, std::less<>> row;
    // Rows may be shorter or longer than the header: missing cells stay out of the map, surplus
    // ones are dropped, and of two columns with the same title the last one counts.
    for (std::size_t i = 0; i < fields.size() && i < columns.size(); ++i) {
      row[columns[i]] = std::string(strip_quotes(fields[i]));
    }
    // Titles are matched exactly, so a table without a "Task To Run" column gives no tasks.
    const auto command = row.find("Task To Run");
    if (command == row.end() || command->second.empty() ||
        text::ascii_iequals(command->second, "N/A")) {
      continue;
    }
    TaskRow task;
    const auto name = row.find("TaskName");
    task.name = name == row.end() ? "<unknown>" : name->second;
    task.command = command->second;
    if (const auto author = row.find("Author"); author != row.end()) task.author = author->second;
    if (const auto status = row.find("Status"); status != row.end()) {
      task.disabled = text::ascii_iequals(status->second, "Disabled");
    }
    rows.push_back(std::move(task));
  }
  return rows;
}

std::vector<std::string> parse_sc_query(std::string_view output) {
  const std::string valid = text::lossy_utf8(output);
  constexpr std::string_view kKey = "SERVICE_NAME:";
  std::vector<std::string> names;
  for (const auto raw : split_lines(valid)) {
    std::string_view line = raw;
    // Leading white space only: a trim from both ends would also do, the key is at the front.
    const std::string_view trimmed = text::trim(line);
    // The distance between the two views is the number of leading blanks to cut.
    line = line.substr(static_cast<std::size_t>(trimmed.data() - line.data()));
    if (!line.starts_with(kKey)) continue;
    const std::string_view name = text::trim(line.substr(kKey.size()));
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

ServiceConfig parse_sc_qc(std::string_view output, std::string_view service_name) {
  const std::string valid = text::lossy_utf8(output);
  // The service's own name stands in as display name until a DISPLAY_NAME line replaces it.
  ServiceConfig config{std::string(service_name), {}};
  for (const auto raw : split_lines(valid)) {
    const std::string_view line = text::trim(raw);
    if (line.size() >= 16 && line.starts_with("BINARY_PATH_NAME")) {
      // 16 is the length of BINARY_PATH_NAME, as 12 below is that of DISPLAY_NAME; value_after
      // takes off the blanks and the colon that follow.
      config.image_path = value_after(line, 16);
    } else if (line.size() >= 12 && line.starts_with("DISPLAY_NAME")) {
      config.display_name = value_after(line, 12);
    }
  }
  return config;
}

std::string registry_text(std::string_view data) {
  std::vector<char16_t> units;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    // Low byte first: 41 00 becomes 0x0041. The casts to unsigned char matter where char is
    // signed, as a byte from 0x80 up would otherwise be sign-extended and spill ones into the
    // upper half.
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                          static_cast<unsigned char>(data[i + 1]) << 8));
  }
  while (!units.empty() && units.back() == 0) units.pop_back();
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
      // = 0x1F600. The extra increment then skips the second half, which would otherwise be taken
      // for a lone surrogate.
      text::append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      text::append_utf8(out, 0xFFFD);
    } else {
      text::append_utf8(out, u);
    }
  }
  return out;
}

std::optional<DesktopExec> parse_desktop_entry(std::string_view contents) {
  // Read as the desktop reads it (GLib's key-file reader): an entry that reader refuses, or whose
  // Exec it cannot unescape, is one the desktop does not start.
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), g_key_file_free);
  if (!g_key_file_load_from_data(file.get(), contents.data(), contents.size(), G_KEY_FILE_NONE,
                                 nullptr)) {
    return std::nullopt;
  }
  // GLib undoes the key file's own escapes here, before the Exec quoting is read below, so a
  // backslash inside quotes passes two layers: four in the file are two in this value and one in
  // the argument. The result is null when the key is absent or its value cannot be converted.
  std::unique_ptr<gchar, decltype(&g_free)> value(
      g_key_file_get_string(file.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC,
                            nullptr),
      g_free);
  if (!value) return std::nullopt;
  const std::optional<std::string> exec(value.get());

  DesktopExec result;
  std::string arg;
  bool quoted = false;      // inside "..."
  bool was_quoted = false;  // the argument had quotes, so an empty one is still an argument
  bool had_code = false;    // the argument held a field code
  const auto end_arg = [&] {
    // Decides whether an empty argument counts: "" is kept, while a lone %f, or ""%f, leaves
    // nothing. Runs of blanks add no arguments for the same reason.
    if (!arg.empty() || (was_quoted && !had_code)) result.argv.push_back(std::move(arg));
    arg.clear();
    was_quoted = false;
    had_code = false;
  };
  const std::string& s = *exec;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < s.size() &&
                 (s[i + 1] == '"' || s[i + 1] == '`' || s[i + 1] == '$' || s[i + 1] == '\\')) {
        // Inside quotes a backslash escapes only a quote, a backtick, a dollar sign or another
        // backslash; before other characters it stays as text.
        arg += s[++i];
      } else {
        arg += c;
      }
    } else if (c == '"') {
      quoted = true;
      was_quoted = true;
    } else if (is_space_or_tab(c) || c == '\n') {
      end_arg();
    } else if (c == '%' && i + 1 < s.size()) {
      // "%%" is a percent sign; every other code stands for something the launcher fills in.
      if (s[i + 1] == '%') {
        arg += '%';
      } else {
        had_code = true;
      }
      // Skips the character after the percent sign, so the letter of a field code does not end up
      // in the argument.
      ++i;
    } else {
      arg += c;
    }
  }
  end_arg();
  // Keeps the promise that argv is never empty; startup_file_entry takes its front() as the
  // target.
  if (result.argv.empty()) return std::nullopt;
  for (const auto& a : result.argv) {
    // The test works as a "not the first argument" check, because even an empty first argument has
    // been written as "".
    if (!result.command_line.empty()) result.command_line += ' ';
    if (!needs_quoting(a)) {
      result.command_line += a;
      continue;
    }
    result.command_line += '"';
    for (const char c : a) {
      if (c == '"' || c == '\\') result.command_line += '\\';
      result.command_line += c;
    }
    result.command_line += '"';
  }
  return result;
}

std::vector<CronJob> parse_crontab(std::string_view contents) {
  const std::string valid = text::lossy_utf8(contents);
  std::vector<CronJob> jobs;
  const auto lines = split_lines(valid);
  // Counts all lines, comments and blanks included, so that the job's line number matches the
  // file.
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = trim_ascii(lines[n]);
    if (line.empty() || line.front() == '#') continue;
    // NAME=value sets the environment of the jobs below.
    if (const std::size_t eq = line.find('='); eq != std::string_view::npos) {
      const std::string_view name = trim_ascii(line.substr(0, eq));
      // An equals sign alone does not make an assignment, since commands hold them too: in "0 5 *
      // * * X=1 run" the part before the sign contains blanks and stars, so the line goes on as a
      // job.
      bool identifier = !name.empty();
      for (const char c : name) {
        identifier = identifier && (c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                    (c >= 'A' && c <= 'Z'));
      }
      if (identifier) continue;
    }
    // A line starting with '@' has a one-word schedule such as @reboot; otherwise the schedule is
    // five fields.
    const int schedule_fields = line.front() == '@' ? 1 : 5;
    std::string_view rest = line;
    for (int f = 0; f < schedule_fields && !rest.empty(); ++f) {
      while (!rest.empty() && !is_space_or_tab(rest.front())) rest.remove_prefix(1);
      while (!rest.empty() && is_space_or_tab(rest.front())) rest.remove_prefix(1);
    }
    if (rest.empty()) continue;
    CronJob job;
    job.line = n + 1;
    job.schedule = std::string(trim_ascii(line.substr(0, line.size() - rest.size())));
    // An unescaped '%' ends the command: what follows is fed to it as input.
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == '%') {
        // Only the backslash before a percent sign goes: "date +\%F" becomes "date +%F".
        job.command += '%';
        ++i;
      } else if (rest[i] == '%') {
        break;
      } else {
        job.command += rest[i];
      }
    }
    job.command = std::string(trim_ascii(job.command));
    // A command that starts with an unescaped percent sign ends up empty and gives no job.
    if (!job.command.empty()) jobs.push_back(std::move(job));
  }
  return jobs;
}

void apply_unit_file(std::string_view contents, UnitFile& unit) {
  const std::string valid = text::lossy_utf8(contents);
  std::string section;  // each file starts outside any section
  std::string pending;  // a line continued with a trailing backslash
  const auto lines = split_lines(valid);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string_view raw = trim_ascii(lines[n]);
    if (pending.empty() && (raw.empty() || raw.front() == '#' || raw.front() == ';')) continue;
    // On the file's last line there is nothing to join, so it is handled as it stands, backslash
    // included, and the text already in pending is not lost.
    if (!raw.empty() && raw.back() == '\\' && n + 1 < lines.size()) {
      pending += raw.substr(0, raw.size() - 1);
      pending += ' ';
      continue;
    }
    // Owns the joined text that line, key and value point into, so it must live until the end of
    // this round.
    const std::string joined = pending + std::string(raw);
    pending.clear();
    const std::string_view line = trim_ascii(joined);
    if (line.empty()) continue;
    if (line.front() == '[') {
      // Kept with its brackets, which is why the comparisons below spell them out.
      section = std::string(line);
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim_ascii(line.substr(0, eq));
    std::string_view value = trim_ascii(line.substr(eq + 1));
    if (section == "[Unit]" && key == "Description") {
      unit.description = std::string(value);
    } else if (section == "[Service]" &&
               std::find(kUnitExecKeys.begin(), kUnitExecKeys.end(), key) != kUnitExecKeys.end()) {
      // An empty assignment clears that key's list, as drop-ins use it to replace a command.
      if (value.empty()) {
        // Also removes commands that an earlier file of the unit added. With "ExecStart=" followed
        // by "ExecStart=/bin/b" in a drop-in, only /bin/b is left for that key, while ExecStartPre
        // entries stay.
        std::erase_if(unit.exec, [&](const UnitExec& e) { return e.key == key; });
        continue;
      }
      // Prefixes can be combined: "-@/bin/a" becomes "/bin/a". A value of nothing but prefixes is
      // skipped below and, unlike an empty assignment, clears nothing.
      while (!value.empty() &&
             std::string_view("-@:+!").find(value.front()) != std::string_view::npos) {
        value.remove_prefix(1);
      }
      value = trim_ascii(value);
      if (value.empty()) continue;
      unit.exec.push_back(UnitExec{std::string(key), std::string(value)});
    } else if (section == "[Timer]" && key == "Unit") {
      unit.timer_unit = std::string(value);
    }
  }
  // Rebuilt from exec after each file rather than kept up along the way, so commands cleared or
  // added by a drop-in are reflected here too.
  unit.exec_start.clear();
  for (const UnitExec& e : unit.exec) {
    if (e.key == "ExecStart") unit.exec_start.push_back(e.command);
  }
}

// Starts from an empty unit; drop-ins are then applied to the result one by one, and their order
// matters because later values replace or clear earlier ones.
UnitFile parse_unit_file(std::string_view contents) {
  UnitFile unit;
  apply_unit_file(contents, unit);
  return unit;
}

}  // namespace korvanel::persistence
