/*
 * Seals a secret under a key-encryption key (KEK) and opens it again, with the KEK kept either in
 * a file under the application data directory or as an item in the Secret Service. Wrapping
 * returns the KekSource along with the sealed bytes, and unwrapping needs that same source back to
 * find the KEK. The Secret Service wrapper holds a file wrapper and turns to it when wrapping
 * finds no service or no default keyring; when unwrapping, the source alone decides. A KEK is
 * created on the first wrap, not on unwrap, since a new one could not open old data.
 */
#include "platform/key_wrap.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/private_files.h"
#include "util/aes_gcm.h"
#include "util/error.h"

namespace korvanel::key_wrap {
namespace {

using aes_gcm::SecretKey;

// The wrapped bytes authenticate the KEK's tag too, so a tag byte changed on disk cannot make the
// secret unwrap under another KEK.
std::string wrap_aad(KekSource source) { return std::string("KVDP") + static_cast<char>(source); }

// Callers get one message whatever open() rejected. SecretServiceWrapper::unwrap relies on the
// Error type to move on to its next KEK.
std::string unwrap_with(const SecretKey& kek, KekSource source, std::string_view wrapped) {
  try {
    return aes_gcm::open(kek, wrapped, wrap_aad(source));
  } catch (const Error&) {
    throw Error("the key does not unwrap under its key-encryption key");
  }
}

// ---- the KEK file ----

// One creator at a time in this process; other processes are held off by publish_new_file.
std::mutex& kek_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

// An empty result lets file_kek create a KEK, so it is kept for a file without an identity. A file
// of the wrong length throws instead, which keeps an existing KEK from being taken for a missing
// one.
std::optional<SecretKey> read_kek_file(const std::filesystem::path& file) {
  const auto identity = platform::identity_of(file);
  if (!identity) return std::nullopt;
  auto source = platform::SourceFile::open(file);
  if (!source.is_open() || identity->size != aes_gcm::kKeySize) {
    throw Error("key-encryption key file has wrong length");
  }
  // The spare byte exposes a file that is longer than a key by the time it is read: got then ends
  // at kKeySize + 1 and fails the check below. The loop is needed because one read may return
  // fewer bytes than asked for.
  std::string bytes(aes_gcm::kKeySize + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const std::size_t n = source.read(bytes.data() + got, bytes.size() - got);
    if (n == 0) break;
    got += n;
  }
  if (got != aes_gcm::kKeySize) {
    aes_gcm::wipe(bytes);
    throw Error("key-encryption key file has wrong length");
  }
  SecretKey kek(std::string_view(bytes).substr(0, aes_gcm::kKeySize));
  aes_gcm::wipe(bytes);
  return kek;
}

// The first look takes no lock, so the mutex is held only when a KEK may have to be created.
SecretKey file_kek(const std::filesystem::path& app_data, bool create) {
  const auto file = app_data / kKekFileName;
  if (auto kek = read_kek_file(file)) return *kek;
  if (!create) throw Error("key-encryption key file is missing");
  std::lock_guard lock(kek_file_mutex());
  // Another thread may have created the file while this one waited for the lock.
  if (auto kek = read_kek_file(file)) return *kek;
  platform::make_private_dir(app_data);
  const SecretKey fresh = SecretKey::random();
  // The fresh key is used only once it is published. Data sealed under a key that lost the race
  // could not be opened with the one on disk.
  if (platform::publish_new_file(file, fresh.view())) return fresh;
  if (auto kek = read_kek_file(file)) return *kek;  // another process won the race
  throw Error("key-encryption key file is missing");
}

class FileWrapper final : public KeyWrapper {
 public:
  explicit FileWrapper(std::filesystem::path app_data) : app_data_(std::move(app_data)) {}

  WrappedKey wrap(std::string_view secret) override {
    const SecretKey kek = file_kek(app_data_, true);
    return {KekSource::KeyFile, aes_gcm::seal(kek, secret, wrap_aad(KekSource::KeyFile))};
  }

  std::string unwrap(KekSource source, std::string_view wrapped) override {
    if (source != KekSource::KeyFile) {
      throw Error("the key was wrapped by the Secret Service, which is not in use here");
    }
    return unwrap_with(file_kek(app_data_, false), source, wrapped);
  }

 private:
  std::filesystem::path app_data_;
};

// ---- the Secret Service ----

constexpr const char* kPurposeAttribute = "purpose";
constexpr const char* kPurposeValue = "korvanel-quarantine-kek";

// The zeroed remainder of the attribute array ends the list for libsecret. Stored items are
// matched by schema name and attribute, so changing either hides the KEKs already stored.
const SecretSchema* kek_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.korvanel.app.QuarantineKek";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = kPurposeAttribute;
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// Takes over one reference and drops it on scope exit; null is allowed. Don't copy it, as both
// copies would drop the same reference.
template <typename T>
struct GObjectRef {
  T* ptr = nullptr;
  ~GObjectRef() {
    if (ptr != nullptr) g_object_unref(ptr);
  }
};

// Consumes the error: the text is copied before the error is freed, so the caller must not use it
// afterwards.
std::string take_message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown";
  if (error != nullptr) g_error_free(error);
  return text;
}

// The KEK is stored as a C string, which a zero byte in the raw key would cut short. The byte 0xaf
// gives index 10, then 15, hence "af"; unsigned char keeps the indexes from going negative.
std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Accepts just what to_hex writes: exact length, lowercase digits. "7f" becomes 7 * 16 + 15 = 127.
std::optional<SecretKey> from_hex(std::string_view text) {
  if (text.size() != 2 * aes_gcm::kKeySize) return std::nullopt;
  std::string bytes;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      aes_gcm::wipe(bytes);
      return std::nullopt;
    }
    bytes += static_cast<char>(hi * 16 + lo);
  }
  SecretKey key(bytes);
  aes_gcm::wipe(bytes);
  return key;
}

// A session bus is only used when the session names one; without it GLib would try to start a
// bus of its own, which is not ours to do.
bool session_bus_named() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

// What the Secret Service holds for us. Nothing when no service answers.
struct ServiceKeks {
  std::vector<SecretKey> keks;  // the unlocked ones
  bool any_locked = false;
};

class SecretServiceWrapper final : public KeyWrapper {
 public:
  explicit SecretServiceWrapper(std::filesystem::path app_data) : files_(std::move(app_data)) {}

  // An existing KEK is preferred, even if other matching items are locked. With none readable, a
  // locked item stops the wrap, as it may be the KEK and a second one should not be stored beside
  // it.
  WrappedKey wrap(std::string_view secret) override {
    GObjectRef<SecretService> service{connect()};
    if (service.ptr == nullptr) return files_.wrap(secret);
    const ServiceKeks found = search(service.ptr);
    if (!found.keks.empty()) return seal_with(found.keks.front(), secret);
    if (found.any_locked) throw Error("the Secret Service keyring is locked");
    GError* error = nullptr;
    GObjectRef<SecretCollection> collection{secret_collection_for_alias_sync(
        service.ptr, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error)};
    if (error != nullptr) throw Error("Secret Service: " + take_message(error));
    // No default keyring: making one would prompt, so the key file serves instead.
    if (collection.ptr == nullptr) return files_.wrap(secret);
    // Storing into a locked keyring could prompt for its password.
    if (secret_collection_get_locked(collection.ptr)) {
      throw Error("the Secret Service keyring is locked");
    }
    const SecretKey kek = SecretKey::random();
    std::string hex = to_hex(kek.view());
    const gboolean stored = secret_password_store_sync(
        kek_schema(), SECRET_COLLECTION_DEFAULT, "Korvanel quarantine key", hex.c_str(), nullptr,
        &error, kPurposeAttribute, kPurposeValue, nullptr);
    // Wiped before the result is checked, so a failed store clears it too. Sealing waits for the
    // store to succeed, or the secret would depend on a KEK nobody kept.
    aes_gcm::wipe(hex);
    if (!stored) throw Error("Secret Service: " + take_message(error));
    return seal_with(kek, secret);
  }

  std::string unwrap(KekSource source, std::string_view wrapped) override {
    if (source == KekSource::KeyFile) return files_.unwrap(source, wrapped);
    if (source != KekSource::SecretService) throw Error("unknown key-encryption key");
    GObjectRef<SecretService> service{connect()};
    if (service.ptr == nullptr) throw Error("the Secret Service is not reachable");
    const ServiceKeks found = search(service.ptr);
    // Two programs creating a KEK at the same moment may both have stored one; the wrap's
    // authentication tells which one is ours.
    for (const SecretKey& kek : found.keks) {
      try {
        return unwrap_with(kek, source, wrapped);
      } catch (const Error&) {
      }
    }
    // A keyring that is locked may show none of its items, so any locked one means the KEK may
    // well be there: that is the error to name, not a missing KEK.
    if (found.any_locked || (found.keks.empty() && any_collection_locked(service.ptr))) {
      throw Error("the Secret Service keyring is locked");
    }
    if (found.keks.empty()) throw Error("the Secret Service holds no key-encryption key");
    throw Error("the key does not unwrap under its key-encryption key");
  }

 private:
  static WrappedKey seal_with(const SecretKey& kek, std::string_view secret) {
    return {KekSource::SecretService,
            aes_gcm::seal(kek, secret, wrap_aad(KekSource::SecretService))};
  }

  // Every failure becomes null, which wrap answers with the key file and unwrap with an error.
  static SecretService* connect() {
    if (!session_bus_named()) return nullptr;
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    return service;
  }

  // The collections must be loaded before they can be listed. If loading fails the answer is
  // false, and unwrap then reports a missing KEK.
  static bool any_collection_locked(SecretService* service) {
    GError* error = nullptr;
    if (!secret_service_load_collections_sync(service, nullptr, &error)) {
      take_message(error);
      return false;
    }
    GList* collections = secret_service_get_collections(service);
    bool locked = false;
    for (GList* node = collections; node != nullptr; node = node->next) {
      locked = locked || secret_collection_get_locked(static_cast<SecretCollection*>(node->data));
    }
    g_list_free_full(collections, g_object_unref);
    return locked;
  }

  // Asks for all matches, since libsecret otherwise returns just one and unwrap may need another.
  // Locked items are only noted, and values that from_hex rejects are skipped.
  static ServiceKeks search(SecretService* service) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>(kPurposeAttribute),
                        const_cast<char*>(kPurposeValue));
    GError* error = nullptr;
    // No SECRET_SEARCH_UNLOCK: unlocking is what would prompt.
    GList* items = secret_service_search_sync(
        service, kek_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    g_hash_table_unref(attributes);
    if (error != nullptr) throw Error("Secret Service: " + take_message(error));
    ServiceKeks found;
    for (GList* node = items; node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (secret_item_get_locked(item)) {
        found.any_locked = true;
        continue;
      }
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr) continue;
      gsize length = 0;
      const gchar* text = secret_value_get(value, &length);
      if (auto kek = from_hex(std::string_view(text, length))) found.keks.push_back(*kek);
      // text points into value, so the release has to follow from_hex.
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return found;
  }

  FileWrapper files_;
};

}  // namespace

// No connection is made here; each wrap, and each unwrap of a service-held KEK, looks for the
// service anew.
std::unique_ptr<KeyWrapper> system_key_wrapper(const std::filesystem::path& app_data) {
  return std::make_unique<SecretServiceWrapper>(app_data);
}

// Refuses to unwrap anything whose source is not the key file.
std::unique_ptr<KeyWrapper> file_key_wrapper(const std::filesystem::path& app_data) {
  return std::make_unique<FileWrapper>(app_data);
}

}  // namespace korvanel::key_wrap
