// The quarantine commands: quarantine a file, list, restore, delete and empty. Each opens its own
// store on the application-data folder and destroys it (wiping the key) before it answers.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <string>
#include <vector>

#include "api/command_table.h"
#include "platform/private_files.h"
#include "quarantine/quarantine_store.h"
#include "records/exclusions.h"
#include "util/text.h"

namespace korvanel::api {
namespace {

using quarantine::QuarantineStore;

std::filesystem::path data_folder(const AppHandle& app) {
  try {
    return app.app_data_path();
  } catch (const std::exception& e) {
    throw Error(fmt::format("app_data_dir: {}", e.what()));
  }
}

QuarantineStore open_store(const AppHandle& app) { return QuarantineStore::open(data_folder(app)); }

// The file a scan result names: the bytes it carried ("pathBytes") when its path is not UTF-8,
// and only while they are the very path its text shows, so no other file can be reached this way.
std::string threat_path(const Args& args) {
  const std::string shown = args.path("path");
  if (!args.has("pathBytes")) return shown;
  const auto bytes = args.record<std::optional<std::string>>(
      "pathBytes", [](const json::Value& value) -> std::optional<std::string> {
        if (value.is_null()) return std::nullopt;
        if (!value.is_array()) throw json::invalid_type(value, "a sequence");
        std::string out;
        out.reserve(value.items.size());
        for (const auto& item : value.items) {
          if (item.kind != json::Value::Kind::UInt || item.uint > 255) {
            throw json::invalid_value(item, "a byte");
          }
          out += static_cast<char>(item.uint);
        }
        return out;
      });
  if (!bytes) return shown;
  if (bytes->empty() || bytes->find('\0') != std::string::npos ||
      text::lossy_utf8(*bytes) != shown) {
    throw args.invalid("pathBytes", "the bytes are not the path that `path` shows");
  }
  return *bytes;
}

Json quarantine_threat(const CommandContext& c) {
  const std::string path = threat_path(c.args);
  const std::string signature_name = c.args.text("signatureName");
  const std::string severity = c.args.text("severity");
  const std::string file_hash = c.args.text("fileHash");
  // A policy moving a hit nobody asked about ("automatic"): never a file the user excluded, nor
  // any while what is excluded is not known. The user's own choice is theirs.
  if (c.args.optional_boolean("automatic").value_or(false)) {
    exclusions::check_automatic_quarantine(c.app, path, file_hash);
  }
  auto store = open_store(c.app);
  return store.quarantine_file(path, signature_name, severity, file_hash).id;
}

Json list_quarantined(const CommandContext& c) {
  const std::filesystem::path base = data_folder(c.app);
  // A read-only folder cannot be given a store, and one that has none has never held a file:
  // nothing is quarantined there.
  bool no_store = false;
  try {
    no_store = !platform::identity_of(base / "quarantine.db");
  } catch (const std::exception&) {
    // Not known to be absent: the store's open says why it cannot be read.
  }
  if (no_store && platform::on_read_only_file_system(base)) return Json::array();
  auto store = QuarantineStore::open(base);
  Json list = Json::array();
  for (const auto& entry : store.list()) list.push_back(quarantine::entry_to_json(entry));
  return list;
}

// The file's last write as the window passes it back: decimal nanoseconds as text, which a
// JavaScript number could not hold exactly.
std::int64_t modified_ns_of(const CommandContext& c) {
  const std::string text = c.args.text("replace_modified_ns");
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw Error(
        fmt::format("invalid args `replace_modified_ns` for command `restore_quarantined`: "
                    "not a whole number: {}",
                    text));
  }
  return value;
}

// The consents: `force` for a Critical threat; `replace_size` and `replace_modified_ns` naming
// the file at the destination the user agreed to replace, as restore_destination gave them; or
// `beside` to restore under a free name next to it (answered with the path it took).
Json restore_quarantined(const CommandContext& c) {
  const std::int64_t id = c.args.i64("id");
  const auto target = c.args.optional_text("target");
  quarantine::RestoreConsent consent;
  consent.critical = c.args.optional_boolean("force").value_or(false);
  consent.beside = c.args.optional_boolean("beside").value_or(false);
  if (c.args.has("replace_size")) {
    const std::int64_t size = c.args.i64("replace_size");
    consent.replace = quarantine::ExistingFile{static_cast<std::uint64_t>(size < 0 ? 0 : size),
                                               modified_ns_of(c)};
  }
  auto store = open_store(c.app);
  const std::string restored = store.restore(id, target, consent);
  // The free name a restore beside another file took; null otherwise, as ever.
  return consent.beside ? Json(restored) : Json(nullptr);
}

// What is at the place a restore would write: null, or {path, size, modified_ns (text)}.
Json restore_destination(const CommandContext& c) {
  const std::int64_t id = c.args.i64("id");
  const auto target = c.args.optional_text("target");
  auto store = open_store(c.app);
  const std::optional<quarantine::ExistingFile> existing = store.restore_destination(id, target);
  if (!existing) return nullptr;
  Json out = Json::object();
  out["path"] = target ? *target : store.get(id).original_path;
  out["size"] = existing->size;
  out["modified_ns"] = std::to_string(existing->modified_ns);
  return out;
}

Json delete_quarantined(const CommandContext& c) {
  const std::int64_t id = c.args.i64("id");
  auto store = open_store(c.app);
  store.delete_entry(id);
  return nullptr;
}

Json empty_quarantine(const CommandContext& c) {
  auto store = open_store(c.app);
  std::int64_t deleted = 0;
  std::vector<std::string> failures;
  for (const auto& entry : store.list()) {
    try {
      store.delete_entry(entry.id);
      ++deleted;
    } catch (const Error& e) {
      // One entry that cannot go does not stop the others, but it is never passed over in
      // silence: it would stay "quarantined" for good.
      failures.push_back(fmt::format("{} ({})", entry.original_path, e.what()));
    }
  }
  if (failures.empty()) return deleted;
  throw Error(fmt::format("{} {} could not be emptied, {} deleted: {}", failures.size(),
                          failures.size() == 1 ? "entry" : "entries", deleted,
                          fmt::join(failures, "; ")));
}

constexpr Command kCommands[] = {
    {"quarantine_threat", Mode::Inline, quarantine_threat},
    {"list_quarantined", Mode::Inline, list_quarantined},
    {"restore_quarantined", Mode::Inline, restore_quarantined},
    {"restore_destination", Mode::Inline, restore_destination},
    {"delete_quarantined", Mode::Inline, delete_quarantined},
    {"empty_quarantine", Mode::Inline, empty_quarantine},
};

}  // namespace

std::span<const Command> quarantine_commands() { return kCommands; }

}  // namespace korvanel::api
