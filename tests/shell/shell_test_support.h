// Helpers for the shell's tests: brotli asset tables and reading the scripts the channel sends.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/assets.h"

namespace korvanel::shell::testing {

// Owns the compressed bytes of a table of assets made in a test.
class AssetTable {
 public:
  explicit AssetTable(std::initializer_list<std::pair<std::string, std::string>> files);
  std::span<const Asset> assets() const { return assets_; }

 private:
  std::vector<std::string> paths_;
  std::vector<std::string> packed_;
  std::vector<Asset> assets_;
};

std::string brotli(std::string_view data);

// A minisign key pair made with OpenSSL, and the files minisign writes with it.
class Signer {
 public:
  Signer();
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  std::string public_key_file() const;
  std::string signature_file(std::string_view data, bool prehashed,
                             std::string trusted = "timestamp:1700000000\tfile:korvanel") const;

 private:
  std::string sign(std::string_view message) const;
  void* key_ = nullptr;  // EVP_PKEY
  unsigned char key_id_[8] = {};
};

// The parts of an answer script: document, id, ok and the text, as the page would receive them.
struct Answer {
  std::string document;
  std::uint64_t id = 0;
  bool ok = false;
  std::string text;
};
std::optional<Answer> read_answer(std::string_view script);

// The parts of an event script: the event name and the payload's JSON text.
struct DeliveredEvent {
  std::string event;
  std::string payload_json;
};
std::optional<DeliveredEvent> read_event(std::string_view script);

}  // namespace korvanel::shell::testing
