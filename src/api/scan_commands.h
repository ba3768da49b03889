// The direct scan commands quick_scan and scan_path, which run the full per-file pipeline and
// answer with the whole result, and the desktop notification they show when a scan found threats.
// The scan-job commands start_scan, start_smart_scan and cancel_scan are listed beside them
// (scan_commands() in command_table.h).
//
// quick_scan and scan_path run as tasks on the runtime; the scan itself hands its files to the
// worker pool and blocks that task's thread until every file is done. Neither keeps state.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "app_handle.h"
#include "scanner/threat_hit.h"

namespace korvanel::api {

// The quick scan's blocking part: the user's Downloads, Desktop and Documents folders that
// exist, walked like a path scan into one file list and scanned with scanner::scan_file. The
// result's path is the kept folders joined with ", ". Never fails.
scanner::ScanResult quick_scan_task();

// Runs a scan task and answers its result; a scan that fails is reported through the panic hook
// and turned into Error("scan task join: ..."), the commands' one error.
scanner::ScanResult join_scan_task(const std::function<scanner::ScanResult()>& task);

// "{count} threat(s) detected" / "Korvanel found threats during scan of {path}" through the
// handle's notifications; nothing for a count of 0. Never fails.
void notify_threats_found(AppHandle& app, std::size_t count, std::string_view path) noexcept;

}  // namespace korvanel::api
