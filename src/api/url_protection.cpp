#include "api/url_protection.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "api/command_table.h"
#include "api/local_server.h"
#include "paths.h"
#include "platform/child_process.h"
#include "platform/system_admin.h"
#include "util/error.h"
#include "util/text.h"

namespace korvanel::api {
namespace url_protection {

namespace {

namespace fs = std::filesystem;

// The first bytes of `text`, at most `limit`, ending on a whole UTF-8 character.
std::string_view cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

// The last non-empty line of a program's error output, without the helper's name.
std::string last_line(std::string_view text) {
  std::string_view line;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t eol = rest.find('\n');
    const std::string_view piece = text::trim(rest.substr(0, eol));
    if (!piece.empty()) line = piece;
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 1);
  }
  constexpr std::string_view kPrefix = "korvanel-hosts-helper: ";
  if (line.starts_with(kPrefix)) line.remove_prefix(kPrefix.size());
  return std::string(line);
}

// "5 minutes", "1 minute", "2 seconds".
std::string duration_text(std::chrono::milliseconds limit) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(limit).count();
  if (minutes > 0 && std::chrono::minutes(minutes) == limit) {
    return fmt::format("{} minute{}", minutes, minutes == 1 ? "" : "s");
  }
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
}

}  // namespace

void run_hosts_helper(std::string_view action, const fs::path& pkexec_path,
                      const fs::path& helper_path, std::chrono::milliseconds limit) {
  const fs::path helper = helper_path.empty() ? hosts_helper_path() : helper_path;
  std::error_code ec;
  if (!fs::is_regular_file(helper, ec)) {
    throw Error(fmt::format("the hosts helper is not installed ({} is missing)",
                            text::path_text(helper)));
  }
  // pkexec runs it as root: a helper that anyone but root could change would let them choose
  // what runs as root.
  if (const auto problem = platform::root_only_problem(helper)) {
    throw Error(fmt::format("the hosts helper is not safe to run as root: {} — install Korvanel "
                            "(its helper must be root's alone) to switch web protection",
                            *problem));
  }
  // Never looked up on PATH: a folder early on it that another user can write to would let her
  // pkexec run with the user's rights and see the password typed at its prompt.
  const fs::path pkexec = pkexec_path.empty() ? fs::path(SYSTEM_PKEXEC) : pkexec_path;
  if (!fs::exists(pkexec, ec) && !ec) {
    throw Error(fmt::format(
        "pkexec was not found ({} is missing): install polkit's pkexec (Debian package pkexec) so "
        "Korvanel can ask for the right to change /etc/hosts",
        text::path_text(pkexec)));
  }
  if (const auto problem = platform::root_only_problem(pkexec)) {
    throw Error(
        fmt::format("pkexec is not safe to run: {} — reinstall polkit's pkexec (Debian "
                    "package pkexec) to switch web protection",
                    *problem));
  }
  const platform::ChildResult result =
      platform::run_child(pkexec, {helper.string(), std::string(action)}, limit);
  // pkexec starts the helper only once the user authenticated; the helper says so first thing.
  const bool helper_ran = result.out.find(HELPER_STARTED_LINE) != std::string::npos;
  // The limit kills pkexec at the prompt, but not the helper, which runs as root: its end is
  // waited for, and it then answers for itself.
  if (result.exit_code == 0 && (helper_ran || !result.timed_out)) return;
  const std::string reason = last_line(result.err);
  if (result.timed_out && result.exit_code < 0) {
    if (helper_ran) {
      // Worded without "authentication", which the page takes for a refused prompt.
      throw Error(fmt::format("the hosts helper did not finish within {} after you authenticated",
                              duration_text(limit)));
    }
    throw Error(fmt::format("no answer at the authentication prompt within {} — /etc/hosts is "
                            "unchanged",
                            duration_text(limit)));
  }
  // pkexec's own answers, before the helper runs: 126 when the prompt was dismissed, 127 when
  // polkit refused or no authentication agent could ask. The helper itself never exits so.
  if (!helper_ran && result.exit_code == 126) {
    throw Error("authentication was cancelled — /etc/hosts is unchanged");
  }
  if (!helper_ran && result.exit_code == 127) {
    throw Error(reason.empty() ? std::string("not authorised to change /etc/hosts")
                               : fmt::format("not authorised to change /etc/hosts ({})", reason));
  }
  throw Error(reason.empty() ? fmt::format("the hosts helper failed (exit status {})",
                                           result.exit_code)
                             : reason);
}

network::hosts::UrlProtectionStatus enable(const network::hosts::HostsFile& hosts,
                                           const ListSource& list, const Elevate& elevate) {
  if (hosts.is_admin()) {
    hosts.enable(list().hosts());
    return hosts.status(true, {});
  }
  elevate("enable");
  // What the helper left, read back as the status command reads it.
  return status(hosts, list);
}

void disable(const network::hosts::HostsFile& hosts, const Elevate& elevate) {
  if (!hosts.is_admin()) {
    elevate("disable");
    return;
  }
  hosts.disable();
}

network::hosts::UrlProtectionStatus status(const network::hosts::HostsFile& hosts,
                                           const ListSource& list) {
  return hosts.status(hosts.is_enabled(), [&list] { return list().name_count(); });
}

Json status_json(const network::hosts::UrlProtectionStatus& status, const network::Blocklist& list) {
  Json out = status.to_json();
  out["list_names"] = list.name_count();
  out["list_addresses"] = list.size() - list.name_count();
  return out;
}

std::vector<std::string> sample(const network::Blocklist& list, std::uint32_t limit,
                                const std::optional<std::string>& query) {
  const std::size_t wanted = std::clamp<std::uint32_t>(limit, 1, LIST_SAMPLE_MAX);
  const std::string filter = query ? text::ascii_lower(*query) : std::string();
  std::vector<std::string> out;
  for (const std::string_view host : list.hosts()) {
    if (out.size() >= wanted) break;
    if (network::is_address(host)) continue;
    if (filter.empty() || host.find(filter) != std::string_view::npos) out.emplace_back(host);
  }
  return out;
}

local_server::BlockReport block_report(std::string_view url, std::string_view source) {
  const std::string shown_source(
      source.empty() ? std::string_view("browser-extension") : cut_utf8(source, REPORTED_SOURCE_MAX));
  const std::string_view kept = cut_utf8(url, REPORTED_URL_MAX);
  local_server::BlockReport report;
  report.metadata = Json::object();
  report.metadata["url"] = std::string(kept);
  report.metadata["source"] = shown_source;
  report.metadata["reason"] = "urlhaus";
  if (kept.size() == url.size()) {
    report.message = fmt::format("{} (source: {})", url, shown_source);
  } else {
    report.message = fmt::format("{}… (source: {}; URL cut to {} of {} bytes)", kept,
                                 shown_source, kept.size(), url.size());
    report.metadata["url_bytes"] = url.size();
  }
  return report;
}

std::string extension_api_url() {
  return fmt::format("http://{}", local_server::LOCAL_API_ADDR);
}

Json status_answer(const network::hosts::UrlProtectionStatus& status,
                   const network::Blocklist& list, const local_server::ApiState& api) {
  Json out = status_json(status, list);
  out["local_api"] = local_server::api_state_json(api);
  return out;
}

}  // namespace url_protection

namespace {

const network::hosts::HostsFile& system_hosts() {
  static const network::hosts::HostsFile hosts(platform::hosts_file_path(),
                                               {platform::hosts_lock_path()});
  return hosts;
}

const network::Blocklist& program_list() { return network::blocklist(); }

Json enable_url_protection(const CommandContext&) {
  return url_protection::status_answer(url_protection::enable(system_hosts(), program_list),
                                       program_list(), local_server::process_api_state().get());
}

Json disable_url_protection(const CommandContext&) {
  url_protection::disable(system_hosts());
  return nullptr;
}

Json url_protection_status(const CommandContext&) {
  return url_protection::status_answer(url_protection::status(system_hosts(), program_list),
                                       program_list(), local_server::process_api_state().get());
}

Json check_url(const CommandContext& c) { return network::is_blocked(c.args.text("url")); }

Json list_blocklist_sample(const CommandContext& c) {
  const std::uint32_t limit = c.args.u32("limit");
  const std::optional<std::string> query = c.args.optional_text("query");
  return url_protection::sample(network::blocklist(), limit, query);
}

Json get_extension_pairing_token(const CommandContext&) {
  auto token = local_server::local_api_token();
  if (!token) throw Error("local server not initialised");
  return *token;
}

Json get_extension_api_url(const CommandContext&) { return url_protection::extension_api_url(); }

constexpr Command kCommands[] = {
    {"url_protection_status", Mode::Inline, url_protection_status},
    // Without root they wait for the user at the authentication prompt, which must not hold back
    // every other command; writers queue on the hosts file's lock instead.
    {"enable_url_protection", Mode::Task, enable_url_protection},
    {"disable_url_protection", Mode::Task, disable_url_protection},
    {"check_url", Mode::Inline, check_url},
    {"list_blocklist_sample", Mode::Inline, list_blocklist_sample},
    {"get_extension_pairing_token", Mode::Inline, get_extension_pairing_token},
    {"get_extension_api_url", Mode::Inline, get_extension_api_url},
};

}  // namespace

std::span<const Command> web_protection_commands() { return kCommands; }

}  // namespace korvanel::api
