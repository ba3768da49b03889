// Web protection for the window: the hosts-file block switched on and off and read back, single
// URLs tested against the blocklist, a sample of the listed hosts, and the extension's pairing
// details. The command rows (web_protection_commands) call these over the program's hosts file
// and BLOCKLIST; tests call them with their own.
//
// Enabling and disabling run as tasks (without root they wait at the authentication prompt);
// every writer, in this process or another (the helper, a second window), queues on the hosts
// file's lock. The list is shared read-only with the
// local API's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/local_server.h"
#include "network/blocklist.h"
#include "network/hosts.h"
#include "util/json.h"

namespace korvanel::api::url_protection {

// The most hosts list_blocklist_sample answers.
inline constexpr std::uint32_t LIST_SAMPLE_MAX = 1000;

// The list, loaded when first asked for.
using ListSource = std::function<const network::Blocklist&()>;

// Runs one action ("enable" or "disable") of the privileged hosts helper.
using Elevate = std::function<void(std::string_view action)>;

// The time the user has at the authentication prompt.
inline constexpr std::chrono::minutes HELPER_TIME_LIMIT{5};

// The line the helper prints on standard output once it runs, that is once pkexec let it: after
// it, a long wait is the helper's and no longer the authentication prompt's. The helper prints
// this very constant.
inline constexpr std::string_view HELPER_STARTED_LINE = network::hosts::kHelperStartedLine;

// Where pkexec is run from: the system's own copy, never one found on PATH.
inline constexpr std::string_view SYSTEM_PKEXEC = "/usr/bin/pkexec";

// Runs korvanel-hosts-helper (`helper`, hosts_helper_path() when empty) with `action` through
// the program `pkexec` (SYSTEM_PKEXEC when empty), and waits for it up to `limit`: polkit asks for
// an administrator's password (action com.korvanel.app.hosts). Only a pkexec and a helper that root
// alone can change are run (platform::root_only_problem). Throws Error: "the hosts helper is not
// installed (<path> is missing)", "the hosts helper is not safe to run as root: …", "pkexec was not
// found (<path> is missing): …", "pkexec is not safe to run: …", "authentication was cancelled —
// /etc/hosts is unchanged", "not authorised to change /etc/hosts…", "no answer at the
// authentication prompt …", "the hosts helper did not finish within … after you authenticated",
// or the helper's own reason.
void run_hosts_helper(std::string_view action, const std::filesystem::path& pkexec = {},
                      const std::filesystem::path& helper = {},
                      std::chrono::milliseconds limit = HELPER_TIME_LIMIT);

// Writes the block for every listed host and answers the status read back from the file. As root
// the file is written here; otherwise `elevate` runs the helper, which reads the installed list
// itself (the list is then not touched here). Throws Error: the hosts file's or the helper's
// error.
network::hosts::UrlProtectionStatus enable(
    const network::hosts::HostsFile& hosts, const ListSource& list,
    const Elevate& elevate = [](std::string_view action) { run_hosts_helper(action); });

// Removes the block, as root here, otherwise through `elevate`. Throws Error: the hosts file's or
// the helper's error.
void disable(const network::hosts::HostsFile& hosts,
             const Elevate& elevate = [](std::string_view action) { run_hosts_helper(action); });

// The status as the file shows it; with no block, blocked_domains is the number of listed names
// (the lines enabling would write).
network::hosts::UrlProtectionStatus status(const network::hosts::HostsFile& hosts,
                                           const ListSource& list);

// The status's JSON with, appended, what the list holds: "list_names", the host names a hosts
// file can block (the lines enabling writes), and "list_addresses", the listed IPv4 addresses it
// cannot (only a URL check catches those).
Json status_json(const network::hosts::UrlProtectionStatus& status, const network::Blocklist& list);

// Up to `limit` (clamped to 1..LIST_SAMPLE_MAX) host names in list order that contain `query`
// (ASCII-lowered; none or empty: every name). Listed addresses are left out: the sample shows
// what the hosts-file block holds.
std::vector<std::string> sample(const network::Blocklist& list, std::uint32_t limit,
                                const std::optional<std::string>& query);

// The longest URL and source text one reported block stores (the extension's report is taken as
// sent, and alerts are kept).
inline constexpr std::size_t REPORTED_URL_MAX = 2048;
inline constexpr std::size_t REPORTED_SOURCE_MAX = 64;

// The alert for a block the extension reported: message "<url> (source: <source>)" and metadata
// {"url", "source", "reason": "urlhaus"}, source "browser-extension" when empty. A longer URL is
// cut to REPORTED_URL_MAX bytes (at a character boundary) and the alert says so: the message
// ends "…" and "; URL cut to <kept> of <total> bytes" inside the parentheses, and the metadata
// adds "url_bytes" with the total. A longer source is cut to REPORTED_SOURCE_MAX bytes.
local_server::BlockReport block_report(std::string_view url, std::string_view source);

// "http://" and LOCAL_API_ADDR.
std::string extension_api_url();

// The status as the window reads it: status_json's keys, then "local_api", the local API's state
// (local_server::api_state_json), so the page can say when the extension has nothing to talk to
// and which address is at fault.
Json status_answer(const network::hosts::UrlProtectionStatus& status,
                   const network::Blocklist& list, const local_server::ApiState& api);

}  // namespace korvanel::api::url_protection
