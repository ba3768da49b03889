// What autostart places and the scheduler's tools hold (task lists, service control output,
// registry data, desktop entries, crontabs, unit files) is written by any local program, and the
// scorers read the command lines it names: any bytes must give a result, never a crash or a read
// out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "persistence/autostart_parsers.h"
#include "persistence/risk_rules.h"

namespace {

void score(std::string_view command) {
  korvanel::persistence::Signals signals;
  const auto target = korvanel::persistence::target_from_command_line(command);
  (void)korvanel::persistence::score_target_path(target, signals);
  (void)korvanel::persistence::score_command_line(command, signals);
  (void)korvanel::persistence::truncate_chars(command);
  (void)korvanel::persistence::looks_random_name(command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvanel::persistence;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& row : parse_schtasks_csv(text)) score(row.command);
  for (const auto& name : parse_sc_query(text)) (void)parse_sc_qc(text, name);
  score(registry_text(text));
  if (const auto exec = parse_desktop_entry(text)) score(exec->command_line);
  for (const auto& job : parse_crontab(text)) score(job.command);
  UnitFile unit = parse_unit_file(text);
  apply_unit_file(text, unit);  // the same bytes again, as a drop-in
  for (const auto& exec : unit.exec) score(exec.command);
  return 0;
}
