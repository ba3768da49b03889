// One question to a local (Unix domain) stream socket, and its answer.
//
// For daemons of this system that answer a short request on a socket file, such as the ClamAV
// daemon's "nVERSION". Nothing here blocks past the time limit: the connect, the write and every
// read wait at most until it, and the answer is cut at `max_bytes`.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvanel::platform {

// Connects to the socket at `path`, sends `request`, and reads until the peer closes, a newline
// arrives, `max_bytes` are read or `limit` passes. None when no connection could be made, the
// request could not be sent, or nothing came back; otherwise what came back, its newline kept.
std::optional<std::string> ask_local_socket(const std::filesystem::path& path,
                                            std::string_view request,
                                            std::chrono::milliseconds limit,
                                            std::size_t max_bytes = 4096);

}  // namespace korvanel::platform
