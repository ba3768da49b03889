// A store on a fresh SQLite file in a temporary folder, with a clock the test sets.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "records/db.h"
#include "support/test_support.h"
#include "util/clock.h"

namespace korvanel::testing {

class StoreFile {
 public:
  StoreFile(std::span<const db::Migration> steps, std::int64_t now_ms)
      : clock(now_ms), db(db::open_store(dir / "store.db", steps)) {}

  // Runs SQL straight on the store's connection (fixture rows, sabotage).
  void sql(const std::string& text) { db->lock()->execute_batch(text); }

  TempDir dir;
  ManualClock clock;
  std::unique_ptr<db::Database> db;
};

}  // namespace korvanel::testing
