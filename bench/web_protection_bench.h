// korvanel-bench modes for web protection:
//
//   korvanel-bench check-url [REQUESTS]        (default 100000)
//   korvanel-bench blocklist-load [HOSTS]      (default 1000000)
//
// check-url serves the local API in a child process on an ephemeral 127.0.0.1 port and times
// REQUESTS POST /check-url calls over four keep-alive connections, then over 64; then, beside a
// flood of 10,000 idle sockets and one of 10,000 sockets that send a byte a second (each reopened
// as soon as the server closes it), a real client's /health and check-url on new connections (99th
// percentile); and the server's resident size while the floods and four requests with 1.6 million
// header fields go on. It prints {"requests":N,"connections":4,"ms":N,"per_second":N,
// "per_second_64":N,"rss_base_kib":N,"floods":{"idle":{...},"slow":{...},"huge_heads":{...}}}
// and, on standard error, each figure beside its target.
// blocklist-load writes blocklist files of HOSTS distinct hosts, sorted as make_blocklist writes
// the shipped list and in scrambled order (which the loader has to sort), and times reading each;
// it prints {"hosts":N,"ms":N,"cpu_ms":N,"unsorted_ms":N,"unsorted_cpu_ms":N} (wall time, and the
// processor time of all threads of the load).
#pragma once

#include <string_view>

namespace korvanel::bench {

bool is_web_protection_mode(std::string_view mode);

// Runs the mode with the arguments after it; the exit code.
int run_web_protection_mode(int argc, char** argv);

}  // namespace korvanel::bench
