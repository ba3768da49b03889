// Key wrapping: keeps a small secret (the quarantine key) unreadable to anyone but the current
// user, the way the desktop's own key store allows.
//
// A wrapped secret says which key-encryption key (KEK) wrapped it, and only that one unwraps it:
// on Linux the KEK lives in the Secret Service (libsecret) when one answers, else in a 0600 file
// ".qkek" in the 0700 application-data folder. Nothing here ever shows a prompt: a locked keyring
// or an unreachable service is an error, never a reason to make a new KEK, because a new KEK
// would leave every secret wrapped under the old one unreadable.
//
// Threading: a wrapper is used by one thread at a time; several wrappers may work on one folder
// at once (the KEK file is created once, whoever wins).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace korvanel::key_wrap {

// Which KEK wrapped a secret; stored beside the wrapped bytes.
enum class KekSource : std::uint8_t { SecretService = 1, KeyFile = 2 };

struct WrappedKey {
  KekSource source;
  std::string bytes;
};

class KeyWrapper {
 public:
  virtual ~KeyWrapper() = default;
  // Wraps `secret`. Throws Error with a short text when no KEK can be had.
  virtual WrappedKey wrap(std::string_view secret) = 0;
  // The secret again, using only the KEK `source` names. The caller wipes the result. Throws
  // Error with a short text when that KEK is unreachable, locked or missing, or the bytes do not
  // authenticate under it.
  virtual std::string unwrap(KekSource source, std::string_view wrapped) = 0;
};

// The Secret Service when a session bus names one, else the KEK file in `app_data`.
std::unique_ptr<KeyWrapper> system_key_wrapper(const std::filesystem::path& app_data);

// The KEK file in `app_data` alone; a Secret Service tag cannot be unwrapped by it.
std::unique_ptr<KeyWrapper> file_key_wrapper(const std::filesystem::path& app_data);

// The name of the KEK file inside the application-data folder.
inline constexpr std::string_view kKekFileName = ".qkek";

}  // namespace korvanel::key_wrap
