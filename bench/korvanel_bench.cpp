// korvanel-bench: the scan paths timed headless, for compare.sh.
//
//   korvanel-bench scan-job DIR  [--signatures FILE] [--rules DIR]
//   korvanel-bench scan-path DIR [--signatures FILE] [--rules DIR]
//   korvanel-bench print-rules       (the built-in YARA rules as one .yar text)
//   korvanel-bench check-url | blocklist-load [N]   (web_protection_bench.h)
//
// scan-job runs a folder scan job over DIR on this thread, with a headless application handle
// whose data folder (history, alerts, scan cache) is a fresh temporary folder; scan-path runs the
// full per-file pipeline over DIR the way scan_path does, with the same fresh stores, so nothing
// comes from an earlier run's cache. Each prints {"files":N,"threats":N,"ms":N} and exits 0; the
// time covers the whole job or scan (walk, hashing, matching, records), not the loading of the
// signatures and rules before it.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/scan_jobs.h"
#include "app_handle.h"
#include "platform/user_dirs.h"
#include "records/alerts.h"
#include "records/history.h"
#include "records/scan_cache.h"
#include "scanner/scan_pipeline.h"
#include "scanner/yara_rules.h"
#include "signatures/signature_db.h"
#include "util/json.h"
#include "web_protection_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace korvanel;

constexpr std::string_view kUsage =
    "usage: korvanel-bench scan-job|scan-path DIR [--signatures FILE] [--rules DIR]\n"
    "       korvanel-bench print-rules\n"
    "       korvanel-bench check-url [REQUESTS] | blocklist-load [HOSTS]\n";

struct Options {
  std::string mode;
  fs::path dir;
  std::optional<fs::path> signatures;
  std::optional<fs::path> rules;
};

std::optional<Options> parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options options;
  options.mode = argv[1];
  if (options.mode == "print-rules") return argc == 2 ? std::optional(options) : std::nullopt;
  if (options.mode != "scan-job" && options.mode != "scan-path") return std::nullopt;
  if (argc < 3) return std::nullopt;
  options.dir = argv[2];
  for (int i = 3; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    if (flag == "--signatures") {
      options.signatures = argv[i + 1];
    } else if (flag == "--rules") {
      options.rules = argv[i + 1];
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// A data folder of the run's own, removed at the end.
class TemporaryDataDir {
 public:
  TemporaryDataDir() {
    std::string pattern = (platform::temp_dir() / "korvanel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create temp dir");
    path_ = pattern;
  }
  ~TemporaryDataDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TemporaryDataDir(const TemporaryDataDir&) = delete;
  TemporaryDataDir& operator=(const TemporaryDataDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void print_line(std::uint64_t files, std::uint64_t threats, std::uint64_t ms) {
  Json line = Json::object();
  line["files"] = files;
  line["threats"] = threats;
  line["ms"] = ms;
  std::cout << json::dump_compact(line) << std::endl;
}

int run(const Options& options) {
  if (options.mode == "print-rules") {
    for (const yara::BuiltinRule& rule : yara::builtin_rules()) std::cout << rule.source << "\n";
    return 0;
  }

  TemporaryDataDir data;
  auto app = std::make_shared<HeadlessAppHandle>(data.path() / "app");
  history::init_db(*app);
  scan_cache::init_db(*app);
  alerts::init_db(*app);

  const std::shared_ptr<const signatures::SignatureDb> db =
      options.signatures ? std::make_shared<const signatures::SignatureDb>(
                               signatures::SignatureDb::open(*options.signatures))
                         : signatures::current_db();

  using Clock = std::chrono::steady_clock;
  const auto elapsed_ms = [](Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };

  if (options.mode == "scan-job") {
    api::ScanJobEnv env;
    env.signature_db = [db] { return db; };
    const auto state = std::make_shared<api::ScanState>();
    const Clock::time_point start = Clock::now();
    api::run_scan_job(*app, state, 1, options.dir.string(), env);
    const std::uint64_t ms = elapsed_ms(start);
    const auto done = app->events_named("scan-complete");
    if (done.empty()) {
      std::cerr << "korvanel-bench: the scan job failed\n";
      return 1;
    }
    const Json& result = done.back().payload;
    print_line(result["files_scanned"].get<std::uint64_t>(), result["threats"].size(), ms);
    return 0;
  }

  std::optional<yara::RuleSet> own_rules;
  if (options.rules) own_rules.emplace(yara::compile_rules_from(*options.rules, std::cerr));
  const yara::RuleSet* rules = own_rules ? &*own_rules : &yara::compiled_rules();
  const Clock::time_point start = Clock::now();
  const scanner::ScanResult result = scanner::scan_path_with(options.dir, *db, rules);
  print_line(result.files_scanned, result.threats.size(), elapsed_ms(start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && korvanel::bench::is_web_protection_mode(argv[1])) {
    return korvanel::bench::run_web_protection_mode(argc, argv);
  }
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    return run(*options);
  } catch (const std::exception& e) {
    std::cerr << "korvanel-bench: " << e.what() << "\n";
    return 1;
  }
}
