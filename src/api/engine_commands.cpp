// Commands that keep the engine current and show it is sound: signature updates, cloud
// reputation, the self-test and the scan schedule.
#include "api/command_table.h"
#include "api/reputation.h"
#include "api/self_test.h"
#include "api/signature_status.h"
#include "scheduler/scheduler.h"
#include "signatures/updater.h"

namespace korvanel::api {

// Both keys appear in every reply: load_error is JSON null when the database reports no error, so
// a client tests for null and not for a missing key.
Json signature_status_json(const signatures::SignatureDb& db) {
  Json out = Json::object();
  out["entry_count"] = db.entry_count();
  out["load_error"] = db.load_error() ? Json(*db.load_error()) : Json(nullptr);
  return out;
}

namespace {

Json update_signatures_now(const CommandContext& c) {
  return signatures::updater::update(c.app).to_json();
}

Json get_signature_meta(const CommandContext& c) {
  // Without installed metadata the reply is JSON null, not an error.
  const auto meta = signatures::updater::read_installed_meta(c.app);
  return meta ? signatures::updater::meta_to_json(*meta) : Json(nullptr);
}

Json get_signature_status(const CommandContext&) {
  return signature_status_json(*signatures::current_db());
}

Json check_file_reputation(const CommandContext& c) {
  // The client sends the hash itself; no path is taken here.
  return reputation::check_file_reputation(c.args.text("hash")).to_json();
}

Json clear_reputation_cache(const CommandContext&) {
  reputation::clear_reputation_cache();
  return nullptr;
}

Json run_self_test_now(const CommandContext&) { return self_test::run_self_test().to_json(); }

Json get_next_scheduled_run(const CommandContext& c) {
  return scheduler::get_next_scheduled_run(scheduler::program_context(c.app_ref));
}

Json trigger_scheduled_scan_now(const CommandContext& c) {
  // The null reply says only that the call returned: nothing about the scan or its outcome is
  // passed back.
  scheduler::trigger_scheduled_scan_now(scheduler::program_context(c.app_ref));
  return nullptr;
}

// Each row ties the name a client sends to its run mode and handler. The handlers share one
// signature, so those that need no arguments still accept the context.
constexpr Command kCommands[] = {
    {"update_signatures_now", Mode::Task, update_signatures_now},
    {"get_signature_meta", Mode::Inline, get_signature_meta},
    {"get_signature_status", Mode::Inline, get_signature_status},
    {"check_file_reputation", Mode::Task, check_file_reputation},
    {"clear_reputation_cache", Mode::Inline, clear_reputation_cache},
    {"run_self_test_now", Mode::Task, run_self_test_now},
    {"get_next_scheduled_run", Mode::Inline, get_next_scheduled_run},
    {"trigger_scheduled_scan_now", Mode::Inline, trigger_scheduled_scan_now},
};

}  // namespace

// The table has static storage, so the span stays valid for the life of the process, and a new row
// in it is exported without any change here.
std::span<const Command> engine_commands() { return kCommands; }

}  // namespace korvanel::api
